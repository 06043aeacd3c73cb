// One re-reading pass of the test window on the recording backend: the test
// row, the compressed steps of 50 steps, every label updater, the state and
// status buttons and the Test Data view of 10,000 data rows. Beside it, the
// same reads done with plain SQLite statements. Prints milliseconds per pass,
// the ratio pass / plain reads, and the pass as a share of the 300 ms tick
// that an idle window pays on every tick.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/config_table.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/examine_test.hpp"
#include "db/files.hpp"
#include "db/runs.hpp"
#include "gui/gui.hpp"
#include "gui/testing.hpp"
#include "platform/clock.hpp"
#include "platform/sqlite.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/wiring.hpp"
#include "runs/wiring.hpp"
#include "stores/testdb.hpp"

namespace {

namespace fs = std::filesystem;
using zv::Value;
using zv::sqlite::Cell;

constexpr int steps = 50;
constexpr int data_rows = 10000;
constexpr int passes = 20;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "zvbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  {
    // Writes run in this process; no server is started.
    rmt::Seams seams;
    seams.kind_run = [](int, const zelvar::area&) {};
    // The guard stays in force until the end of the enclosing block, so the seams cover the set-up
    // writes as well as the timed passes.
    rmt::ScopedSeams scoped(seams);
    wiring::wire_remote_call_path();
    wiring::wire_runs_layer();
    zelvar::area area;
    area.path = (dir / "area").string();
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", (dir / "links").string());
    area.configdat->ensure_section("fields");
    area.configdat->set("fields", "arch", "TEXT");
    fs::create_directories(area.path);
    auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
    // A run that could not be registered shows up as run 0 here.
    const int run = static_cast<int>(
        db::register_run(*h, area, {{"arch", "x86"}}, "r1", "new", "n/a", "me").value_or(0));
    db::close_all(*h, area);
    const std::string rundir = (dir / "runs" / "t1").string();
    fs::create_directories(rundir);
    // The test must be registered before its id can be looked up on the next line. The empty
    // string is the item path, in both calls.
    rmt::general_call(Value::symbol("register-test"), run, area, {run, "t1", ""});
    const int test = static_cast<int>(rmt::get_test_id(run, "t1", "", area).as_integer());
    rmt::test_set_status_state(run, test, "PASS", "COMPLETED", "", area);
    // Stores in the test's row the directory whose test data file is filled further down.
    rmt::general_call(Value::symbol("test-set-rundir-shortdir"), run, area,
                      {rundir, rundir, "t1", ""});
    // Each step is reported twice, at its start and at its end, which makes 100 calls for 50
    // steps. Only the end carries an exit value of 0 and a log name, such as step07.log.
    for (int i = 0; i < steps; ++i) {
      const std::string s = fmt::format("step{:02}", i);
      rmt::teststep_set_status(run, test, s, "start", "-", Value(false), Value(false), area);
      rmt::teststep_set_status(run, test, s, "end", "0", Value(false), s + ".log", area);
    }
    {
      tdb::handle t = tdb::open_test_db(rundir, area);
      // The 10,000 inserts share one transaction; otherwise SQLite would commit each of them
      // separately.
      t.db->exec("BEGIN;");
      // Row i = 1234 becomes category cat4, variable var01234, with 617.0 as both value and
      // expected. The ten categories thus hold 1000 rows each.
      for (int i = 0; i < data_rows; ++i)
        t.db->run(
            "INSERT INTO test_data (test_id,category,variable,value,expected,tol,status,units,"
            "type,comment) VALUES (?,?,?,?,?,?,?,?,?,?);",
            {Cell(std::int64_t{test}), Cell(fmt::format("cat{}", i % 10)),
             Cell(fmt::format("var{:05}", i)), Cell(i * 0.5), Cell(i * 0.5), Cell(0.1),
             Cell("PASS"), Cell("ms"), Cell("t"), Cell("")});
      t.db->exec("COMMIT;");
      t.db->close();
    }

    double pass_ms = 0;
    {
      // The recorder and the fake clock are in place before the window is built, and both last
      // until the passes are done.
      gui::testing::Recorder rec;
      zv::clock::ScopedFake clock;
      dashboard::tim = gui::timer();
      dtests::examine_test(run, test, area);
      dtests::refreshdat();  // the first, requested re-read fills the view
      // The timer starts after the window is built and first filled, so the figure covers repeated
      // passes alone. It reads the real steady clock, which the fake one does not touch.
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < passes; ++i) {
        // Moves the fake clock on by one 300 ms tick before each pass, 6 s over the 20 passes.
        clock.advance(0.3);
        dtests::refreshdat();
      }
      pass_ms = ms_since(t0) / passes;
    }

    double plain_ms = 0;
    {
      // Opens the run's file and the test data file directly, ahead of the timer, so that the
      // plain figure holds the statements but not the cost of opening.
      auto rdb = zv::sqlite::Connection::open(db::dbfile_path(run, area));
      auto tdb = zv::sqlite::Connection::open(rundir + "/testdat.db");
      // Adds up the rows of the three queries over the passes. Zero at the end means that no query
      // matched and that the plain time measured empty reads.
      std::size_t seen = 0;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < passes; ++i) {
        seen += rdb->query("SELECT * FROM tests WHERE id=?;", {Cell(std::int64_t{test})}).size();
        seen += rdb->query("SELECT * FROM test_steps WHERE test_id=? ORDER BY id;",
                           {Cell(std::int64_t{test})})
                    .size();
        // LIKE '%' matches every category that is not null, so the filter drops none of the rows
        // written above.
        seen += tdb->query(
                       "SELECT id,test_id,category,variable,value,expected,tol,units,comment,"
                       "status,type FROM test_data WHERE test_id=? AND category LIKE '%' "
                       "ORDER BY category,variable;",
                       {Cell(std::int64_t{test})})
                    .size();
      }
      plain_ms = ms_since(t0) / passes;
      if (seen == 0) fmt::print("no rows read\n");
    }
    fmt::print("test window re-reading pass ({} steps, {} data rows): {:.2f} ms per pass\n", steps,
               data_rows, pass_ms);
    fmt::print("plain SQLite reads of the same rows:                  {:.2f} ms per pass\n",
               plain_ms);
    // A ratio of 1 would mean that the window adds nothing to its reads; 3 means that two thirds
    // of a pass go elsewhere.
    fmt::print("ratio pass / plain reads: {:.2f}\n", pass_ms / plain_ms);
    // A pass of 15 ms would be 5.0% of the tick.
    fmt::print("share of the 300 ms tick: {:.1f}%\n", pass_ms / 300.0 * 100.0);
  }
  // The block above has ended, so its connections and guards are gone before the files are
  // removed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
