// The orderly exit with the run database's steps installed, on real files.
#include "common/exit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "db/files.hpp"
#include "db/multi_sync.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "db/tests/fixture.hpp"
#include "db/wiring.hpp"
#include "platform/clock.hpp"

namespace {

using dbtest::sqlite3_cmd;

// An area whose main.db holds run 3 and whose 3.db holds a test, neither
// yet in zelvar.db; the process holds an in-process handle set, zelvar.db
// and a monitor database, all open.
struct OrderlyExit : ::testing::Test {
  dbtest::ScratchArea a;
  // Sleeps made through this clock are recorded instead of waited out, which lets the tests assert
  // that the exit adds no pause.
  zv::clock::ScopedFake clock;
  // Held here as well as in the process table, so the tests can check after the exit that the
  // table still has this very object.
  std::shared_ptr<db::dbstruct> in_process;
  std::string key() const { return common::area_key(a.area); }

  void SetUp() override {
    wiring::wire_db_layer();
    common::time_to_exit = false;
    {
      // This handle set exists only to put the rows on disk. Both files are closed before the
      // block ends, so the in-process set below starts from the files and not from shared
      // connections.
      auto h = db::make_dbstruct(a.dbdir(), true);
      db::get_db(*h, a.area, 0)
          .db->exec("INSERT INTO runs (id,release,platform,runname) VALUES (3,'r','p','c');");
      db::get_db(*h, a.area, 3)
          .db->exec("INSERT INTO tests (id,run_id,testname,state) VALUES (90001,3,'t','RUNNING');");
      db::close_run_db(*h, a.area, 3);
      db::close_main(*h, a.area);
    }
    in_process = db::make_dbstruct(a.dbdir(), true);
    // Only main.db is opened on the in-process set, so the write-back of run 3 has to reach 3.db
    // without a connection prepared here.
    db::get_db(*in_process, a.area, 0);
    db::dbstruct_db.with([&](auto& t) { t[key()] = in_process; });
    db::zelvar_db.with([&](auto& t) { t[key()] = db::open_zelvar_db(a.area); });
    const std::string monitor = (a.dir / "monitor.db").string();
    db::task_db.with(
        [&](auto& t) { t[key()] = db::dbdat(zv::sqlite::Connection::open(monitor), monitor); });
    // The mutex guards db_local_sync. Key 0 stands for main.db and key 3 for 3.db, so both files
    // are marked as having changes to write back.
    std::lock_guard lock(common::db_multi_sync_mutex);
    common::db_local_sync = {{0, zv::Value(true)}, {3, zv::Value(true)}};
  }
  // These tables and flags belong to the process and outlive the fixture, so whatever a test
  // leaves there would leak into the next one.
  void TearDown() override {
    common::set_exit_steps({});
    common::time_to_exit = false;
    db::dbstruct_db.with([&](auto& t) { t.erase(key()); });
    db::zelvar_db.with([&](auto& t) { t.erase(key()); });
    db::task_db.with([&](auto& t) { t.erase(key()); });
    std::lock_guard lock(common::db_multi_sync_mutex);
    common::db_local_sync.clear();
  }
  // The run file's rows in zelvar.db. (The main tables reach it also when
  // the in-process handle set is closed.)
  std::string written_back() {
    // Test 90001 is the only row above 90000. The result is an empty string when it has not been
    // copied.
    return sqlite3_cmd(a.zelvar_db(), "SELECT id FROM tests WHERE id>90000;");
  }
  void expect_closed() {
    EXPECT_EQ(db::zelvar_db.get().count(key()), 0u);
    EXPECT_EQ(db::task_db.get().count(key()), 0u);
    EXPECT_EQ(db::dbstruct_db.get().at(key()), in_process);  // kept, its connections closed
    EXPECT_FALSE(in_process->main());
  }
};

TEST_F(OrderlyExit, FirstCallWritesTheRunsBackAndClosesEverything) {
  a.area.configdat->set("setup", "zelvar-db", "yes");
  DebugLines out(1);
  common::std_exit_procedure(a.area);
  EXPECT_EQ(written_back(), "90001");
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT id FROM runs;"), "3");
  expect_closed();
  EXPECT_TRUE(clock.sleeps().empty()) << "no pause of its own";
  EXPECT_TRUE(out.has("       Done."));
}

TEST_F(OrderlyExit, NothingIsWrittenBackWithoutTheSetting) {
  DebugLines out(1);
  common::std_exit_procedure(a.area);
  EXPECT_EQ(written_back(), "");
  expect_closed();
}

TEST_F(OrderlyExit, AWriteBackHeldUpByAnotherWriterStillCompletes) {
  a.area.configdat->set("setup", "zelvar-db", "yes");
  auto other = zv::sqlite::Connection::open(a.zelvar_db());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so the write-back cannot get into zelvar.db
  // until the COMMIT about 300 ms of real time later.
  other->exec("BEGIN IMMEDIATE;");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other->exec("COMMIT;");
  });
  DebugLines out(1);
  common::std_exit_procedure(a.area);  // waits for the write-back
  release.join();
  EXPECT_EQ(written_back(), "90001");
  expect_closed();
}

TEST_F(OrderlyExit, AHurriedCallOnlyCloses) {
  a.area.configdat->set("setup", "zelvar-db", "yes");
  // With the write-back setting on, an empty result can only come from this flag being set before
  // the call.
  common::time_to_exit = true;
  DebugLines out(1);
  common::std_exit_procedure(a.area);
  EXPECT_EQ(written_back(), "");
  expect_closed();
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
