// Times the test queue: ordering 5000 records with waitons, and filling the
// records of a generated area of 1000 tests whose waitons fan in.
#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "launch/queue.hpp"

namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string name(int i) { return fmt::format("t{:04}", i); }

// Test i waits on up to three earlier tests, so many tests share waitons.
std::string waitons(int i) {
  std::string w;
  for (int d : {1, 7, 50})
    if (i - d >= 0) w += (w.empty() ? "" : " ") + name((i - d) / 3);
  return w;
}

void sort_records() {
  tests::TestRecords records;
  for (int i = 0; i < 5000; ++i) {
    tests::testqueue rec;
    rec.name = name(i);
    rec.config = std::make_shared<configf::ConfigTable>();
    rec.config->set("requirements", "priority", std::to_string(i % 13));
    std::string w = waitons(i);
    for (std::size_t p = 0; p < w.size();) {
      std::size_t e = std::min(w.find(' ', p), w.size());
      rec.waitons.push_back(w.substr(p, e - p));
      p = e + 1;
    }
    records.emplace(rec.name, std::move(rec));
  }
  auto start = std::chrono::steady_clock::now();
  auto order = tests::sort_by_priority_and_waiton(records);
  fmt::print("sort 5000 queue records with waitons: {:.1f} ms ({} names)\n", ms_since(start),
             order.size());
}

void full_data() {
  char tmpl[] = "/tmp/zvbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  zelvar::area area;
  area.path = tmpl;
  area.configdat = std::make_shared<configf::ConfigTable>();
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    fs::create_directories(area.path + "/tests/" + name(i));
    std::ofstream(area.path + "/tests/" + name(i) + "/testconfig")
        << "[requirements]\nwaiton " << waitons(i) << "\npriority " << i % 5
        << "\n[items]\nX a b c\n";
    names.push_back(name(i));
  }
  auto start = std::chrono::steady_clock::now();
  tests::Registry registry = tests::get_all(area);
  tests::TestRecords records;
  tests::get_full_data(names, records, {}, registry, area);
  double walk = ms_since(start);
  fmt::print("get_full_data over 1000 tests with fan-in: {:.1f} ms ({} records)\n", walk,
             records.size());
  fs::remove_all(tmpl);
}

}  // namespace

int main() {
  debug::set_verbosity(0);
  sort_records();
  full_data();
  return 0;
}
