// The registries' random draws (ports, priorities, pauses), from one
// generator shared by the threads of the process.
#pragma once

#include <cstdint>

namespace stores {

// A uniformly drawn integer from 0 to below_n - 1 (0 when below_n <= 1).
std::int64_t random_below(std::int64_t below_n);

}  // namespace stores
