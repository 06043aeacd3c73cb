// Run listings over an area of 500 runs, each with a run file of 50 tests:
// milliseconds per call of the listings and the statistics, and the file
// descriptors the process holds before and after.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/runlist.hpp"
#include "db/runs.hpp"

namespace fs = std::filesystem;
using Cell = zv::sqlite::Cell;
using zv::Value;

namespace {

// Builds an area with one main database and a file per run, then times the listing calls through a
// second, newly made handle. build_area closes everything it opened, so the timed part starts
// without its descriptors. Descriptor counts are taken before the listings, after them and after
// the final close. Row counts from two of the listings are checked, and a wrong one throws and
// ends the program with exit code 1.
constexpr int nruns = 500;
constexpr int tests_per_run = 50;

// The iterator holds a descriptor on the directory while it walks it, so each count includes that
// one as well. Differences between two counts are not affected. It needs Linux's /proc.
int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void time_calls(const std::string& what, int calls, const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{:<36} {:>9.3f} ms/call ({} calls)\n", what, ms / calls, calls);
}

void build_area(const zelvar::area& area) {
  auto h = db::make_dbstruct(std::nullopt, true);
  const char* releases[] = {"alpha", "beta", "gamma", "delta"};
  for (int r = 1; r <= nruns; ++r) {
    // Odd runs are x86 and even ones arm, and the release follows r % 4: run 1 is x86/beta, run 2
    // arm/gamma, run 3 x86/delta and run 4 arm/alpha. That gives four targets with 125 runs each.
    const db::keyval_list kvs{{"SYSTEM", r % 2 ? "x86" : "arm"}, {"RELEASE", releases[r % 4]}};
    auto id = db::register_run(*h, area, kvs, fmt::format("run{}", r), "new", "n/a", "bench");
    if (!id) throw std::runtime_error("registration failed");
    auto d = db::open_rundb(*h, area, static_cast<int>(*id));
    // One transaction per run file spares a commit for each of the 50 rows; it is committed before
    // the file is closed.
    zv::sqlite::Transaction tx(*d.db);
    auto st = d.db->prepare(
        "INSERT INTO tests (id, run_id, testname, item_path, state, status) VALUES "
        "(?,?,?,'',?,?);");
    for (int t = 1; t <= tests_per_run; ++t) {
      st.reset();
      // Ids are the run id times 30000 plus t, so run 2's third test is 60003 and no two runs
      // overlap. In each run the 10 tests divisible by 5 are RUNNING, and the 16 divisible by 3
      // are FAIL.
      st.bind_all({Cell(*id * 30000 + t), Cell(*id), Cell(fmt::format("test{}", t)),
                   Cell(t % 5 ? "COMPLETED" : "RUNNING"), Cell(t % 3 ? "PASS" : "FAIL")});
      st.step();
    }
    tx.commit();
    // Closing each run's file here keeps descriptors from piling up over 500 runs.
    db::close_run_db(*h, area, static_cast<int>(*id));
  }
  // Replaces the registration times with values one second apart, so each run has its own time and
  // the order follows the ids.
  db::get_db(*h, area, 0).db->exec("UPDATE runs SET event_time = 1700000000 + id;");
  db::close_all(*h, area);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zv-bench-runlist-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir(tmpl);
  zelvar::area area;
  area.path = dir.string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", (dir / "lt").string());
  area.configdat->set("fields", "SYSTEM", "TEXT");
  area.configdat->set("fields", "RELEASE", "TEXT");

  int rc = 0;
  try {
    const auto t0 = std::chrono::steady_clock::now();
    build_area(area);
    fmt::print(
        "area of {} runs x {} tests built in {:.0f} ms\n", nruns, tests_per_run,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    auto h = db::make_dbstruct(std::nullopt, true);
    db::open_main(*h, area);
    // Counted after open_main, so the main database is already part of the starting figure.
    const int fds_before = open_fds();
    const Value no(false);
    std::size_t n = 0;
    time_calls("db::get_runs first page of 10", 200,
               [&] { n = db::get_runs(*h, area, "%", 10, 0, {}).rows.size(); });
    // Shows that the timed call really returned a page; a fast figure for an empty result would
    // mean nothing.
    if (n != 10) throw std::runtime_error("first page has no 10 rows");
    // Here false stands in the two places where the call above passes 10 and 0, and the check
    // below expects all 500 runs back.
    time_calls("db::get_runs all runs", 50, [&] {
      n = db::get_runs(*h, area, "%", no, no, {{"RELEASE", "%"}}).rows.size();
    });
    if (n != nruns) throw std::runtime_error("not every run listed");
    // The pattern x86/% selects the odd-numbered runs, half of the area.
    time_calls("db::get_runs_by_patt x86/%", 50, [&] {
      db::get_runs_by_patt(*h, area, {"SYSTEM", "RELEASE"}, "run%", "x86/%", no, no);
    });
    time_calls("db::get_targets", 200, [&] { db::get_targets(*h, area); });
    // Made once and ahead of the next line, so that the cost of opening the run files shows by
    // itself and is not averaged into the repeated calls.
    time_calls("db::get_run_stats (opens the files)", 1, [&] { db::get_run_stats(*h, area); });
    time_calls("db::get_run_stats (files open)", 5, [&] { db::get_run_stats(*h, area); });
    // Taken while h is still open, so it shows what the handle holds after the listings; the count
    // after close_all shows what remains.
    const int fds_after = open_fds();
    fmt::print("open file descriptors: {} before, {} after\n", fds_before, fds_after);
    db::close_all(*h, area);
    fmt::print("open file descriptors after closing all: {}\n", open_fds());
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
