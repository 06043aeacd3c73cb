// The test queries on the largest run an id range holds: 29999 tests
// (parents with their items, each with two steps), read from the run's file
// through a local handle set and from the in-memory copy of a server-style
// one. Nothing is stale, as in a healthy run. Prints milliseconds per call and the rows (or the
// count) returned.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/zelvar.hpp"
#include "db/files.hpp"
#include "db/incomplete.hpp"
#include "db/rundb.hpp"
#include "db/test_queries.hpp"
#include "db/test_state.hpp"

namespace fs = std::filesystem;
using Cell = zv::sqlite::Cell;
using zv::Value;

namespace {

constexpr int run_id = 1;
// Ids are run_id * 30000 + i, so run 1 takes 30001 to 59999; one more row would get 60000, where
// the ids of run 2 begin.
constexpr int ntests = 29999;
constexpr int items_per_test = 29;  // with its parent, 30 rows per test name

// fill_run picks entries with i % 5 here and i % 4 below, so a changed list length needs a changed
// modulus there. As 5 and 4 share no factor, the 20 pairs of state and status each occur once in
// every 20 rows.
const char* const states[] = {"COMPLETED", "RUNNING", "NOT_STARTED", "LAUNCHED", "KILLED"};
const char* const statuses[] = {"PASS", "FAIL", "n/a", "WARN"};

void fill_run(db::Connection& c) {
  zv::sqlite::Transaction tx(c);
  // The tests get the time of filling as event_time, which keeps the RUNNING rows recent; the
  // steps carry a fixed time.
  auto t = c.prepare(
      "INSERT INTO tests (id, run_id, testname, item_path, state, status, uname, host, rundir, "
      "event_time) VALUES (?, ?, ?, ?, ?, ?, ?, 'host1', ?, strftime('%s','now'));");
  auto s = c.prepare(
      "INSERT INTO test_steps (test_id, stepname, state, status, event_time, logfile) "
      "VALUES (?, 'step1', ?, 'PASS', 1700000000, 'step.log');");
  for (int i = 1; i <= ntests; ++i) {
    const std::int64_t id = std::int64_t{run_id} * 30000 + i;
    // Position within a group of 30: i = 1 is the parent of test0000, i = 2 to 30 are its item01
    // to item29, and i = 31 is the parent of test0001. The last group, test0999, ends at item28
    // because ntests is 29999. A parent has an empty item path.
    const int k = (i - 1) % (items_per_test + 1);
    const bool parent = k == 0;
    t.reset();
    t.bind_all({Cell(id), Cell(std::int64_t{run_id}),
                Cell(fmt::format("test{:04}", (i - 1) / (items_per_test + 1))),
                Cell(parent ? std::string() : fmt::format("item{:02}", k)),
                Cell(std::string(states[i % 5])), Cell(std::string(statuses[i % 4])),
                Cell(std::string(parent ? "n/a" : "Linux")),
                Cell(fmt::format("/work/run/test{}/item{}", i / 30, k))});
    t.step();
    // A start and an end row per test make 59998 step rows, the 2 * ntests that main prints.
    for (const char* st : {"start", "end"}) {
      s.reset();
      s.bind_all({Cell(id), Cell(std::string(st))});
      s.step();
    }
  }
  tx.commit();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs f `reps` times; prints the mean time and what the last call gave.
void time_call(const char* name, int reps, const std::function<std::int64_t()>& f) {
  std::int64_t result = 0;
  auto t0 = std::chrono::steady_clock::now();
  // The first call counts towards the mean, so a one-off cost is spread over the calls: 50 ms
  // extra at 5 repetitions adds 10 ms to the figure.
  for (int i = 0; i < reps; ++i) result = f();
  fmt::print("  {:<50} {:9.3f} ms/call  {:>6}\n", name, ms_since(t0) / reps, result);
}

// Called once for each handle set with the same queries, so the two blocks of output compare line
// by line. Both hold the same rows, so the result column should agree as well.
void run_queries(const char* label, db::dbstruct& h, const zelvar::area& area) {
  fmt::print("{}:\n", label);
  const Value rid(run_id);
  auto size = [](const zv::ValueList& l) { return static_cast<std::int64_t>(l.size()); };
  time_call("get-tests-for-run, full rows", 5,
            [&] { return size(db::get_tests_for_run(h, area, rid)); });
  time_call("get-tests-for-run, shortlist", 5, [&] {
    return size(db::get_tests_for_run(h, area, rid, false, {}, {}, false, false, false, false,
                                      false, Value::symbol("shortlist")));
  });
  // The offset comes before the limit in this call. The page lies near the end of the run, but
  // 29000 + 100 is still within 29999 rows, so a full page can be returned.
  time_call("get-tests-for-run, limit 100 offset 29000 by name", 20, [&] {
    return size(db::get_tests_for_run(h, area, rid, false, {}, {}, Value(29000), Value(100), false,
                                      Value::symbol("testname")));
  });
  // RUNNING falls on i % 5 == 1, which is 6000 of the rows.
  time_call("get-tests-for-run, state RUNNING", 10,
            [&] { return size(db::get_tests_for_run(h, area, rid, false, {"RUNNING"})); });
  time_call("get-tests-for-run-mindata", 5,
            [&] { return size(db::get_tests_for_run_mindata(h, area, rid)); });
  // The count functions return an optional; -1 in the output marks a missing answer and keeps it
  // apart from a count of 0.
  time_call("get-count-tests-running", 50,
            [&] { return db::get_count_tests_running(h, area, run_id).value_or(-1); });
  time_call("get-count-tests-running-for-run-id", 50,
            [&] { return db::get_count_tests_running_for_run_id(h, area, run_id).value_or(-1); });
  // The names run from test0000 to test0999, so test0500 exists, with a parent and 29 items.
  time_call("get-count-tests-running-for-testname", 50, [&] {
    return db::get_count_tests_running_for_testname(h, area, run_id, "test0500").value_or(-1);
  });
  time_call("get-count-tests-actually-running", 50,
            [&] { return db::get_count_tests_actually_running(h, area, run_id).value_or(-1); });
  time_call("estimated-tests-remaining", 50,
            [&] { return db::estimated_tests_remaining(h, area, run_id).value_or(-1); });
  time_call("have-incompletes?", 20,
            [&] { return std::int64_t{db::have_incompletes(h, area, run_id)}; });
}

}  // namespace

int main() {
  debug::set_verbosity(0);
  std::string tmpl = (fs::temp_directory_path() / "zvbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  zelvar::area area;
  area.path = dir.string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", (dir / "lt").string());
  area.configdat->set("fields", "release", "TEXT");

  {
    // This block writes the run's file and closes its handles at the end; the block after it opens
    // the same run and depends on the file being complete.
    auto local = db::make_dbstruct(std::nullopt, true);
    auto f = db::open_rundb(*local, area, run_id);
    auto t0 = std::chrono::steady_clock::now();
    fill_run(*f.db);
    fmt::print("filled the run: {} tests, {} steps in {:.0f} ms\n", ntests, 2 * ntests,
               ms_since(t0));
    run_queries("run file (local handle set)", *local, area);
    db::close_all(*local, area);
  }
  {
    auto h = db::setup(std::nullopt, area);
    auto t0 = std::chrono::steady_clock::now();
    // The result is dropped because the call is made for its effect: opening the run here, under
    // its own timer, keeps that cost out of the first query's mean.
    db::open_rundb(*h, area, run_id);
    fmt::print("opened into memory copies in {:.0f} ms\n", ms_since(t0));
    run_queries("in-memory copy (server-style handle set)", *h, area);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
