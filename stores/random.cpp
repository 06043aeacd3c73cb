/*
 * Draws uniform integers from one engine, seeded on the first draw above 1, under a mutex because
 * each draw changes its state.
 */
#include "stores/random.hpp"

#include <mutex>
#include <random>

namespace stores {

std::int64_t random_below(std::int64_t below_n) {
  if (below_n <= 1) return 0;
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard g(mu);
  return std::uniform_int_distribution<std::int64_t>(0, below_n - 1)(gen);
}

}  // namespace stores
