// Result deltas of the minimal test listing over a run of 10000 tests held
// in a server's in-memory copy: the first request, a repeat with nothing
// changed and a repeat with 1% of the rows changed. Prints milliseconds per
// request, the sizes of the deltas and the time a client takes to apply each.
#include "stores/synchash.hpp"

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

namespace fs = std::filesystem;
using Cell = zv::sqlite::Cell;
using zv::Value;

namespace {

constexpr int run_id = 1;
constexpr int ntests = 10000;

// Row i gets id 30000 + i, so run 1 holds ids 30001 to 40000. The names come from i / 20 and i %
// 20: i = 45 becomes test002 with item05.
void fill_run(db::Connection& c) {
  // One transaction spans the inserts; without it SQLite would commit every row on its own.
  zv::sqlite::Transaction tx(c);
  auto t = c.prepare(
      "INSERT INTO tests (id, run_id, testname, item_path, state, status, event_time) "
      "VALUES (?, ?, ?, ?, 'COMPLETED', 'PASS', 1700000000);");
  for (int i = 1; i <= ntests; ++i) {
    // A statement that has been stepped must be reset before it takes new bindings. On the first
    // turn the reset changes nothing.
    t.reset();
    t.bind_all({Cell(std::int64_t{run_id} * 30000 + i), Cell(std::int64_t{run_id}),
                Cell(fmt::format("test{:03}", i / 20)), Cell(fmt::format("item{:02}", i % 20))});
    t.step();
  }
  tx.commit();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  debug::set_verbosity(0);
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir can be set
  // only after the call.
  std::string tmpl = (fs::temp_directory_path() / "zvbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  zelvar::area area;
  area.path = dir.string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", (dir / "lt").string());
  area.configdat->set("fields", "release", "TEXT");
  {
    // The rows are written through a local handle set that is closed before the server-style set
    // below opens the run.
    auto local = db::make_dbstruct(std::nullopt, true);
    fill_run(*db::open_rundb(*local, area, run_id).db);
    db::close_all(*local, area);
  }
  auto h = db::setup(std::nullopt, area);
  db::dbdat work = db::open_rundb(*h, area, run_id);

  const Value proc = Value::symbol("db:get-tests-for-run-mindata");
  const Value key = Value::list({"bench", run_id});
  const Value params =
      Value::list({Value(run_id), Value(false), Value::list(), Value::list(), Value(false)});
  // The client's state outlives the loop: each delta is applied on top of what the earlier ones
  // left, so the order of the cases matters.
  synchash::Synchash client;
  struct Case {
    const char* name;
    int every;  // change every n-th row first; 0: nothing
  };
  int round = 0;
  for (const Case& c :
       {Case{"first request", 0}, Case{"nothing changed", 0}, Case{"1% changed", 100}}) {
    ++round;
    // The update runs before the timer starts. With every = 100 it hits ids 30100, 30200 and so on
    // to 40000, which is 100 of 10000 rows, and adds round 3 to their event_time.
    if (c.every > 0)
      work.db->run("UPDATE tests SET status='FAIL', event_time=event_time+? WHERE id % ? = 0;",
                   {Cell(std::int64_t{round}), Cell(std::int64_t{c.every})});
    auto t0 = std::chrono::steady_clock::now();
    Value delta = synchash::server_get(*h, area, Value(run_id), proc, key, Value(0), params);
    const double server_ms = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    synchash::apply_delta(delta, client);
    const double client_ms = ms_since(t0);
    fmt::print(
        "{:<16} server {:8.2f} ms, {:6} changed, {:4} removed; client applies in {:6.2f} ms\n",
        c.name, server_ms, delta[0].size(), delta[1].size(), client_ms);
  }
  // The handles are let go before the directory is removed. The error code keeps a failed removal
  // from throwing.
  h.reset();
  work = {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
