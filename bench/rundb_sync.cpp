// Write-back of a server's in-memory copy of a large run: 30000 tests with
// their steps and data, with 0%, 1% and 100% of the rows changed. Prints the
// time of each write-back and the rows it wrote (over the reference copy,
// the run's file and zelvar.db).
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/zelvar.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "platform/fatal.hpp"

namespace fs = std::filesystem;
using Cell = zv::sqlite::Cell;

namespace {

constexpr int run_id = 1;
constexpr int ntests = 30000;
constexpr int steps_per_test = 3;
constexpr int data_per_test = 2;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void fill_run(db::Connection& c) {
  zv::sqlite::Transaction tx(c);
  auto t = c.prepare(
      "INSERT INTO tests (id, run_id, testname, item_path, state, status, host, rundir) "
      "VALUES (?, ?, ?, ?, 'COMPLETED', 'PASS', 'host1', ?);");
  auto s = c.prepare(
      "INSERT INTO test_steps (test_id, stepname, state, status, event_time, logfile) "
      "VALUES (?, ?, 'end', 'PASS', 1700000000, 'step.log');");
  auto d = c.prepare(
      "INSERT INTO test_data (test_id, category, variable, value, expected, tol, units) "
      "VALUES (?, 'perf', ?, ?, 10.0, 1.0, 's');");
  for (int i = 1; i <= ntests; ++i) {
    const std::int64_t id = std::int64_t{run_id} * 30000 + i;
    t.reset();
    t.bind_all({Cell(id), Cell(std::int64_t{run_id}), Cell(fmt::format("test{}", i % 500)),
                Cell(fmt::format("item{}", i)), Cell(fmt::format("/work/run/test{}", i))});
    t.step();
    for (int k = 0; k < steps_per_test; ++k) {
      s.reset();
      s.bind_all({Cell(id), Cell(fmt::format("step{}", k))});
      s.step();
    }
    for (int k = 0; k < data_per_test; ++k) {
      d.reset();
      d.bind_all({Cell(id), Cell(fmt::format("v{}", k)), Cell(10.0 + k)});
      d.step();
    }
  }
  tx.commit();
}

// Changes every n-th row of the three tables of the working copy.
void change_rows(db::Connection& c, int every, int round) {
  const Cell n(std::int64_t{every});
  const Cell r(std::int64_t{round});
  c.run("UPDATE tests SET comment='changed ' || ? WHERE id % ? = 0;", {r, n});
  c.run("UPDATE test_steps SET status='FAIL' || ? WHERE id % ? = 0;", {r, n});
  c.run("UPDATE test_data SET value=value + 1 WHERE id % ? = 0;", {n});
}

}  // namespace

// Usage: bench_rundb_sync [batchsize]   (the [sync] batchsize; default 10)
int run(int argc, char** argv) {
  debug::set_verbosity(0);
  std::string tmpl = (fs::temp_directory_path() / "zvbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  zelvar::area area;
  area.path = dir.string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", (dir / "lt").string());
  area.configdat->set("fields", "release", "TEXT");
  if (argc > 1) area.configdat->set("sync", "batchsize", argv[1]);
  fmt::print("[sync] batchsize {}\n", argc > 1 ? argv[1] : "10 (default)");

  {
    auto local = db::make_dbstruct(std::nullopt, true);
    auto f = db::open_rundb(*local, area, run_id);
    auto t0 = std::chrono::steady_clock::now();
    fill_run(*f.db);
    fmt::print("filled the run: {} tests, {} steps, {} data rows in {:.0f} ms\n", ntests,
               ntests * steps_per_test, ntests * data_per_test, ms_since(t0));
    db::close_all(*local, area);
  }

  auto h = db::setup(std::nullopt, area);
  auto t0 = std::chrono::steady_clock::now();
  auto work = db::open_rundb(*h, area, run_id);
  fmt::print("opened into memory copies in {:.0f} ms\n", ms_since(t0));

  struct Case {
    const char* name;
    int every;  // 0: nothing changed
  };
  int round = 0;
  for (const Case& c : {Case{"0%", 0}, Case{"1%", 100}, Case{"100%", 1}}) {
    ++round;
    if (c.every > 0) {
      db::with_db(*h, area, run_id, db::rw::mod,
                  [&](db::Connection& conn) { change_rows(conn, c.every, round); });
    }
    t0 = std::chrono::steady_clock::now();
    auto n = db::sync_touched(*h, area, run_id, true);
    fmt::print("{:>5} changed: {:8.0f} ms, {:7} rows written\n", c.name, ms_since(t0),
               n.value_or(0));
  }
  h.reset();
  work = {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

int main(int argc, char** argv) {
  return zv::run_main([&] { return run(argc, argv); });
}
