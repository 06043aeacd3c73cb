// Times the test queue: ordering 5000 records with waitons, and filling the
// records of a generated area of 1000 tests whose waitons fan in, and
// filtering 1000 tests with 5 waitons each against a run's database.
#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "launch/queue.hpp"
#include "launch/rundb_calls.hpp"

namespace fs = std::filesystem;

namespace {

// Runs three independent benchmarks in turn: sorting in memory, reading testconfig files from a
// temporary tree, and filtering against a temporary database. Each builds its input first and
// starts the clock only afterwards. All test names come from name(), so the names in a waiton list
// match the keys of the records. The sorting and file benchmarks share the waiton pattern of
// waitons(), while the filter makes its own.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string name(int i) { return fmt::format("t{:04}", i); }

// Test i waits on up to three earlier tests, so many tests share waitons.
std::string waitons(int i) {
  // Test 60 gets (59 / 3), (53 / 3) and (10 / 3), that is "t0019 t0017 t0003"; test 0 gets an
  // empty string. The index (i - d) / 3 is always below i, so the graph has no cycles and no test
  // waits on itself.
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
    // Splits at single spaces. For the last word find returns npos, which min cuts to the string's
    // size, and p = e + 1 then lies past the end and stops the loop. An empty string never enters
    // it.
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
  // Without a temporary directory this benchmark prints nothing, and main goes on to the next one.
  if (!::mkdtemp(tmpl)) return;
  zelvar::area area;
  area.path = tmpl;
  area.configdat = std::make_shared<configf::ConfigTable>();
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    fs::create_directories(area.path + "/tests/" + name(i));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the clock starts.
    std::ofstream(area.path + "/tests/" + name(i) + "/testconfig")
        << "[requirements]\nwaiton " << waitons(i) << "\npriority " << i % 5
        << "\n[items]\nX a b c\n";
    names.push_back(name(i));
  }
  // The figure covers building the registry with get_all as well as filling the records.
  auto start = std::chrono::steady_clock::now();
  tests::Registry registry = tests::get_all(area);
  tests::TestRecords records;
  tests::get_full_data(names, records, {}, registry, area);
  double walk = ms_since(start);
  fmt::print("get_full_data over 1000 tests with fan-in: {:.1f} ms ({} records)\n", walk,
             records.size());
  fs::remove_all(tmpl);
}

// The run's database holds every test, a third of them passed.
void filter() {
  char tmpl[] = "/tmp/zvbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  zelvar::area area;
  area.path = tmpl;
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", std::string(tmpl) + "/links");
  area.configdat->set("setup", "sychronous", "0");
  area.configdat->set("fields", "SYSTEM", "TEXT");
  tests::TestRecords records;
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    // The test has to be registered before its id is looked up, as the result is dereferenced for
    // the state change that follows. Indexes divisible by 3 become COMPLETED/PASS, which makes 334
    // of the 1000.
    launch::rundb::general_call("register-test", 1, area, {1, name(i), ""});
    auto id = *launch::rundb::get_test_id(1, name(i), "", area);
    launch::rundb::general_call("state-status", 1, area,
                                {i % 3 ? "NOT_STARTED" : "COMPLETED", i % 3 ? "n/a" : "PASS", id});
    tests::testqueue rec;
    rec.name = name(i);
    // The indexes wrap at 1000: test 0 waits on 97, 194, 291, 388 and 485, and test 950 on 47,
    // 144, 241, 338 and 435. Unlike the pattern of waitons(), this graph has cycles, since 1000
    // steps of 97 lead back to the start.
    for (int w = 1; w <= 5; ++w) rec.waitons.push_back(name((i + w * 97) % 1000));
    records.emplace(rec.name, std::move(rec));
    names.push_back(name(i));
  }
  auto start = std::chrono::steady_clock::now();
  auto runnable = tests::filter_non_runnable(1, names, records, area);
  fmt::print("filter_non_runnable of 1000 tests with 5 waitons each: {:.1f} ms ({} runnable)\n",
             ms_since(start), runnable.size());
  fs::remove_all(tmpl);
}

}  // namespace

int main() {
  debug::set_verbosity(0);
  sort_records();
  full_data();
  filter();
  return 0;
}
