// Times the scheduler loop: a run of N queue keys (default 10,000) in a
// temporary area, tests in waiton chains and tests iterated over items (a
// pattern drops some item paths), scheduled by the real loop on the real run
// database through the in-process remote path. Launches go to a stand-in
// that records the test COMPLETED/PASS at once, and the fake clock stands in
// for every pause. The baseline is one remote call of the kind the loop
// makes most (the count of the run's running tests), timed in this process.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/runs.hpp"
#include "db/state.hpp"
#include "platform/clock.hpp"
#include "platform/sqlite.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/wiring.hpp"
#include "runs/limits.hpp"
#include "runs/run_tests.hpp"
#include "runs/state.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long n_keys = argc > 1 ? std::max(10L, std::atol(argv[1])) : 10000;
  // [setup] journal wal when asked: the figures for both journal modes.
  const bool wal = argc > 2 && std::string(argv[2]) == "wal";
  wiring::wire_remote_call_path();
  debug::set_verbosity(0);
  char tmpl[] = "/tmp/zvbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const fs::path here = fs::current_path();
  {
    zelvar::area area;
    area.path = root + "/area";
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", root + "/links");
    area.configdat->set("setup", "max_concurrent_jobs", "1000");
    area.configdat->set("fields", "SYSTEM", "TEXT");
    area.configdat->set("fields", "RELEASE", "TEXT");
    area.configdat->set("disks", "disk1", root + "/disk");
    if (wal) area.configdat->set("setup", "journal", "wal");
    fs::create_directories(area.path + "/tests");
    fs::create_directories(root + "/disk");
    auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
    const int run_id = static_cast<int>(
        db::register_run(*h, area, {{"SYSTEM", "a"}, {"RELEASE", "b"}}, "r1", "new", "n/a", "me")
            .value_or(0));
    db::close_all(*h, area);

    // A fifth of the keys are items: tests of 10 items, 8 of which match.
    const long item_tests = std::max(1L, n_keys / 5 / 8);
    const long chain_tests = std::max(1L, n_keys - item_tests * 8);
    tests::TestRecords records;
    tests::Registry all_tests;
    auto add = [&](const std::string& name, const std::vector<std::string>& waitons,
                   bool with_items) {
      tests::testqueue rec;
      rec.name = name;
      rec.config = std::make_shared<configf::ConfigTable>();
      rec.config->set("ezsteps", "s1", "true");
      if (with_items) {
        rec.config->set("items", "V", "a1 a2 a3 a4 a5 a6 a7 a8 b1 b2");
        rec.items = tests::HaveProcedure{};
      }
      rec.waitons = waitons;
      if (!waitons.empty()) {
        std::string w;
        for (const auto& x : waitons) w += (w.empty() ? "" : " ") + x;
        rec.config->set("requirements", "waiton", w);
      }
      all_tests[name] = area.path + "/tests/" + name;
      fs::create_directories(all_tests[name]);
      records.emplace(name, std::move(rec));
    };
    // Chains of ten: each test waits on the one before it.
    for (long i = 0; i < chain_tests; ++i) {
      const std::string name = fmt::format("c{:06}", i);
      if (i % 10 == 0)
        add(name, {}, false);
      else
        add(name, {fmt::format("c{:06}", i - 1)}, false);
    }
    for (long i = 0; i < item_tests; ++i) add(fmt::format("it{:05}", i), {}, true);
    std::vector<std::string> required;

    // The launch stand-in: the test passes at once.
    std::atomic<long> launched{0};
    runs::launch_test_hook.set([&](const runs::LaunchRequest& r, const zelvar::area& a) {
      ++launched;
      rmt::test_set_state_status_by_id(r.run_id, static_cast<int>(r.test_id),
                                       zv::Value("COMPLETED"), zv::Value("PASS"), zv::Value(false),
                                       a);
      return true;
    });
    // Every remote request counted and timed.
    long calls = 0;
    double call_us = 0;
    std::map<std::string, std::pair<long, double>> by_command;
    const rmt::Sender inner = rmt::sender();
    rmt::ScopedSender counting([&](std::string_view cmd, std::optional<int> target,
                                   const zv::Value& params, const zelvar::area& a) {
      ++calls;
      const auto t0 = Clock::now();
      zv::Value v =
          inner ? inner(cmd, target, params, a) : rmt::send_receive_value(cmd, target, params, a);
      const double took = us_since(t0);
      call_us += took;
      auto& c = by_command[std::string(cmd)];
      ++c.first;
      c.second += took;
      return v;
    });
    zv::clock::ScopedFake fake;
    runs::reset_limits_state();

    // The baseline of the disk: a bare SQLite insert and commit, beside it.
    double commit_us = 0;
    {
      auto raw = zv::sqlite::Connection::open(root + "/bare.db");
      if (wal) raw->exec("PRAGMA journal_mode = WAL;");
      raw->exec("PRAGMA synchronous = 1; CREATE TABLE t (x INTEGER);");
      const int reps = 200;
      const auto c0 = Clock::now();
      for (int i = 0; i < reps; ++i) raw->run("INSERT INTO t VALUES (?);", {std::int64_t{i}});
      commit_us = us_since(c0) / reps;
    }
    // The baseline: the loop's most frequent call, alone.
    const int base_n = 2000;
    auto b0 = Clock::now();
    for (int i = 0; i < base_n; ++i) rmt::get_count_tests_running_for_run_id(run_id, area);
    const double base_us = us_since(b0) / base_n;
    calls = 0;
    call_us = 0;
    by_command.clear();

    const args::ArgTable flags;
    const keys::KeyValList keyvals{{"SYSTEM", "a"}, {"RELEASE", "b"}};
    const auto t0 = Clock::now();
    runs::run_tests_queue(run_id, "r1", records, keyvals, flags,
                          std::optional<std::string>("c%,it%/a%"), required, 100, all_tests, area);
    const double loop_us = us_since(t0);
    const runs::QueueStats st = runs::last_queue_stats();
    const double per_decision = st.decisions ? loop_us / st.decisions : 0;
    fmt::print("scheduler loop over {} queue keys ({} chained tests, {} tests of 10 items)\n",
               chain_tests + item_tests * 8, chain_tests, item_tests);
    fmt::print("  decisions:                 {}\n", st.decisions);
    fmt::print("  tests launched:            {}\n", launched.load());
    fmt::print("  loop wall time:            {:.2f} s\n", loop_us / 1e6);
    fmt::print("  journal:                   {}\n", wal ? "write-ahead log" : "rollback");
    fmt::print("  us per decision:           {:.1f} (goal: at most 250)\n", per_decision);
    fmt::print("  bare SQLite insert+commit: {:.1f} us; a decision costs {:.1f} of them\n",
               commit_us, commit_us > 0 ? per_decision / commit_us : 0.0);
    fmt::print("  decisions per launch:      {:.2f}\n",
               launched ? static_cast<double>(st.decisions) / launched.load() : 0.0);
    fmt::print("  remote calls per decision: {:.2f}\n",
               st.decisions ? static_cast<double>(calls) / st.decisions : 0.0);
    fmt::print("  us per decision in calls:  {:.1f}\n",
               st.decisions ? call_us / st.decisions : 0.0);
    fmt::print("  baseline, one count call:  {:.1f} us; a decision costs {:.1f} of them\n", base_us,
               base_us > 0 ? per_decision / base_us : 0.0);
    std::vector<std::pair<std::string, std::pair<long, double>>> heavy(by_command.begin(),
                                                                       by_command.end());
    std::sort(heavy.begin(), heavy.end(),
              [](const auto& x, const auto& y) { return x.second.second > y.second.second; });
    fmt::print("  remote time by command (calls, us per call):\n");
    for (std::size_t i = 0; i < heavy.size() && i < 16; ++i)
      fmt::print("    {:<40} {:>7} {:>9.1f}\n", heavy[i].first, heavy[i].second.first,
                 heavy[i].second.second / std::max(1L, heavy[i].second.first));
    runs::launch_test_hook.set(nullptr);
  }
  fs::current_path(here);
  fs::remove_all(root);
  return 0;
}
