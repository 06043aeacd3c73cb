// Moving an area of 100 runs with 300 tests each between zelvar.db and the
// split files: old2new into an empty database directory (as opening a new
// main.db does it), new2old back, and the clean-up of zelvar.db with its
// VACUUM. Prints the milliseconds of each and the number of file descriptors
// the process holds after new2old.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/zelvar.hpp"
#include "db/cleanup.hpp"
#include "db/files.hpp"
#include "db/multi_sync.hpp"
#include "db/rundb.hpp"

namespace fs = std::filesystem;
using Cell = zv::sqlite::Cell;

namespace {

constexpr int nruns = 100;
constexpr int tests_per_run = 300;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void fill_zelvar_db(db::Connection& c) {
  zv::sqlite::Transaction tx(c);
  auto r = c.prepare(
      "INSERT INTO runs (id, release, platform, runname, state, status, event_time) "
      "VALUES (?, 'v1', 'linux', ?, ?, 'n/a', ?);");
  auto t = c.prepare(
      "INSERT INTO tests (id, run_id, testname, item_path, state, status, host, rundir) "
      "VALUES (?, ?, ?, ?, ?, 'PASS', 'host1', ?);");
  for (int run = 1; run <= nruns; ++run) {
    r.reset();
    // Every tenth run was removed, so that new2old also deletes files.
    r.bind_all({Cell(std::int64_t{run}), Cell(fmt::format("run{}", run)),
                Cell(std::string(run % 10 == 0 ? "deleted" : "new")),
                Cell(std::int64_t{1700000000 + run})});
    r.step();
    for (int i = 1; i <= tests_per_run; ++i) {
      t.reset();
      t.bind_all({Cell(std::int64_t{run} * 30000 + i), Cell(std::int64_t{run}),
                  Cell(fmt::format("test{}", i % 50)), Cell(fmt::format("item{}", i)),
                  Cell(std::string(i % 100 == 0 ? "DELETED" : "COMPLETED")),
                  Cell(fmt::format("/work/run{}/test{}", run, i))});
      t.step();
    }
  }
  tx.commit();
}

int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the listing's own
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "zv-bench-migration-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  debug::set_verbosity(-1);  // progress lines are not what is measured

  zelvar::area area;
  area.path = dir.string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", (dir / "lt").string());
  area.configdat->set("fields", "release", "TEXT");
  area.configdat->set("fields", "platform", "TEXT");
  {
    auto z = db::open_zelvar_db(area);
    fill_zelvar_db(*z.db);
  }

  auto t0 = std::chrono::steady_clock::now();
  {
    auto h = db::setup(std::nullopt, area, true);
    db::open_main(*h, area);
    db::close_main(*h, area);
  }
  const double old2new_ms = ms_since(t0);

  t0 = std::chrono::steady_clock::now();
  db::multi_db_sync(std::nullopt, area, {"new2old"});
  const double new2old_ms = ms_since(t0);
  const int fds = open_fds();

  t0 = std::chrono::steady_clock::now();
  db::clean_up(db::open_zelvar_db(area), area);
  const double clean_ms = ms_since(t0);

  fmt::print("area of {} runs x {} tests\n", nruns, tests_per_run);
  fmt::print("old2new (new main.db and run files):  {:9.1f} ms\n", old2new_ms);
  fmt::print("new2old (back into zelvar.db):        {:9.1f} ms\n", new2old_ms);
  fmt::print("clean-up of zelvar.db with VACUUM:    {:9.1f} ms\n", clean_ms);
  fmt::print("open file descriptors after new2old:  {:9d}\n", fds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
