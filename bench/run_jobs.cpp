// Times the run stage of a launched test in this process, its database
// reached through the in-process path: launch::execute of a no-op run
// script and of ten no-op steps, each beside a baseline that starts and
// waits for the same children directly; and one monitor heartbeat, split
// into its free-space read and its database calls, beside one process
// start. The waits are the real ones: each ends when what it waits for
// happens (a child's end, the steps' end), so the figures show what a
// launched test adds to its processes (goal: at most 20 ms). With "wal" the
// area sets [setup] journal wal.
#include <fmt/core.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/config_write.hpp"
#include "common/debug.hpp"
#include "common/hostinfo.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "db/runs.hpp"
#include "db/state.hpp"
#include "launch/cmdinfo.hpp"
#include "launch/execute.hpp"
#include "launch/meta_info.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/wiring.hpp"

namespace fs = std::filesystem;
using zv::Value;

namespace {

using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// The best of `reps` runs, in milliseconds.
double best_ms(int reps, const std::function<void()>& body) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Steady::now();
    body();
    best = std::min(best, ms_since(t0));
  }
  return best;
}

void line(const std::string& label, double ms, double base_ms, const std::string& base) {
  fmt::print("{:<34} {:9.2f} ms   {:<30} {:8.2f} ms   ratio {:7.1f}   +{:.2f} ms\n", label, ms,
             base, base_ms, ms / base_ms, ms - base_ms);
}

struct Area {
  std::string root;
  zelvar::area area;
  std::string links = root + "/links";
  std::string work = root + "/work";
  int run = 0;
  int id = 0;

  Area(std::string dir, bool wal) : root(std::move(dir)) {
    area.path = root + "/area";
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", links);
    if (wal) area.configdat->set("setup", "journal", "wal");
    area.configdat->set("fields", "SYSTEM", "TEXT");
    area.configdat->set("fields", "RELEASE", "TEXT");
    fs::create_directories(area.path);
    fs::create_directories(work);
    fs::create_directories(links + "/a/b/r1");
    auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
    run = static_cast<int>(
        db::register_run(*h, area, {{"SYSTEM", "a"}, {"RELEASE", "b"}}, "r1", "new", "n/a", "me")
            .value_or(0));
    db::close_all(*h, area);
    rmt::general_call(Value::symbol("register-test"), run, area, {run, "t1", ""});
    id = static_cast<int>(rmt::get_test_id(run, "t1", "", area).as_integer());
    // The summary pages are written into the test's run directory.
    rmt::general_call(Value::symbol("test-set-rundir-shortdir"), run, area, {work, work, "t1", ""});
    configf::write_alist(*area.configdat, links + "/a/b/r1/.zelvar.cfg");
    zv::env::set("ZV_LINKTREE", links);
    zv::env::set("ZV_TARGET", "a/b");
    zv::env::set("ZV_RUNNAME", "r1");
    zv::env::set("ZV_RUN_AREA_HOME", area.path);
  }
  launch::CmdInfo info() const {
    launch::CmdInfo c;
    c.testpath = area.path + "/tests/t1";
    c.transport = "http";
    c.toppath = area.path;
    c.work_area = work;
    c.test_name = "t1";
    c.run_id = run;
    c.test_id = id;
    c.zelvar = "zelvar";
    c.target = "a/b";
    c.runname = "r1";
    return c;
  }
  // One launched test, from LAUNCHED to the end of its run stage.
  void execute(const launch::CmdInfo& c) {
    rmt::test_set_status_state(run, id, "n/a", "LAUNCHED", "", area);
    zelvar::area fresh;
    fresh.name = "default";
    launch::execute(launch::encode_cmdinfo(c), fresh);
  }
};

void spawn_and_wait(const std::vector<std::string>& argv, const std::string& log = "") {
  common::SpawnRequest req;
  req.argv = argv;
  if (!log.empty()) {
    req.out = req.err = common::Stream::file;
    req.out_file = req.err_file = log;
    req.replace = true;
  }
  common::wait_status(common::spawn(req).pid);
}

}  // namespace

int main(int argc, char** argv) {
  const bool wal = argc > 1 && std::string(argv[1]) == "wal";
  wiring::wire_remote_call_path();
  debug::set_verbosity(-1);
  char tmpl[] = "/tmp/zvbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path here = fs::current_path();
  int status = 0;
  {
    Area a(tmpl, wal);
    fmt::print("run stage of a launched test, in-process database path (best of runs), {}\n",
               wal ? "write-ahead log journal" : "rollback journal");

    launch::CmdInfo script = a.info();
    script.runscript = "true";
    a.execute(script);  // warms the caches and the database files
    const double script_ms = best_ms(5, [&] { a.execute(script); });
    const double script_base = best_ms(5, [&] { spawn_and_wait(common::shell_argv("true")); });
    line("launched no-op script", script_ms, script_base, "sh -c true, started and waited");

    std::string steps = "[ezsteps]\n";
    for (int i = 0; i < 10; ++i) steps += fmt::format("s{} true\n", i);
    std::ofstream(a.work + "/testconfig") << steps;
    launch::CmdInfo stepped = a.info();
    stepped.ezsteps = true;
    const double steps_ms = best_ms(3, [&] { a.execute(stepped); });
    const double steps_base = best_ms(3, [&] {
      for (int i = 0; i < 10; ++i)
        spawn_and_wait({"/bin/bash", "-c", "exec true"}, fmt::format("{}/b{}.log", a.work, i));
    });
    line("launched ten no-op steps", steps_ms, steps_base, "ten bash -c, started and waited");
    const db::test row = db::test::from_value(rmt::get_test_info_by_id(a.run, a.id, a.area));
    if (row.state != "COMPLETED" || row.status != "PASS") {
      fmt::print("ERROR: the steps ended {}/{}, not COMPLETED/PASS\n", row.state, row.status);
      status = 1;
    }

    // One heartbeat of the monitor: the kill-request read, the load, the
    // free space and its one write; the set-up's full write beside them.
    const int reps = 50;
    const Value id(static_cast<long long>(a.id));
    double df = 0, read = 0, load = 0, w_load = 0, w_host = 0;
    for (int i = 0; i < reps; ++i) {
      auto t0 = Steady::now();
      tests::test_get_kill_request(Value(a.run), id, a.area);
      read += ms_since(t0);
      t0 = Steady::now();
      const double cpu = common::get_cpu_load_1min();
      load += ms_since(t0);
      t0 = Steady::now();
      const auto free = common::get_df(a.work);
      df += ms_since(t0);
      t0 = Steady::now();
      tests::update_central_meta_info(a.run, a.id, cpu, free, i, std::nullopt, std::nullopt,
                                      a.area);
      w_load += ms_since(t0);
      t0 = Steady::now();
      tests::update_central_meta_info(a.run, a.id, cpu, free, i, std::string("Linux"),
                                      std::string("benchhost"), a.area);
      w_host += ms_since(t0);
    }
    const double start_base = best_ms(reps, [] { spawn_and_wait({"true"}); });
    const double beat = (read + load + df + w_load) / reps;
    line("one heartbeat (mean)", beat, start_base, "one process start (true)");
    line("  free space read", df / reps, start_base, "one process start (true)");
    line("  kill-request read", read / reps, start_base, "one process start (true)");
    line("  load read", load / reps, start_base, "one process start (true)");
    line("  write load, space, duration", w_load / reps, start_base, "one process start (true)");
    line("  write all meta (set-up only)", w_host / reps, start_base, "one process start (true)");
  }
  fs::current_path(here);
  fs::remove_all(tmpl);
  return status;
}
