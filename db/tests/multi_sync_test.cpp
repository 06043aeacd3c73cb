/*
 * Runs the migration steps of multi_db_sync, and the filling of a new main.db, on scratch areas,
 * then checks the outcome through the sqlite3 command, the files on disk and the captured debug
 * lines. The fixture makes zelvar.db, main.db and run files on demand, and the order of those
 * calls matters: main.db has to be made before zelvar.db gets runs when a test wants it empty.
 * Server handling is replaced by callbacks that record what they are asked to do. Those callbacks
 * and the handle cache are process-wide, so the fixture resets them after each test.
 */
#include "db/multi_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "db/tests/fixture.hpp"

namespace fs = std::filesystem;

namespace {

using dbtest::sqlite3_cmd;

// A search with rfind from position 0 can match only at the start of the line, so a prefix found
// further along does not count. Lines keep their printed order, which lets tests compare sequences
// as well as counts.
std::vector<std::string> starting(const DebugLines& out, const std::string& prefix) {
  std::vector<std::string> r;
  for (const auto& l : out.lines)
    if (l.rfind(prefix, 0) == 0) r.push_back(l);
  return r;
}

// A scratch area whose zelvar.db and database directory are made on demand;
// the process-wide handles and installed needs are put back afterwards.
struct Migration : ::testing::Test {
  // Made anew for each test, since the framework builds a new fixture object every time.
  dbtest::ScratchArea a;
  void TearDown() override {
    // Callbacks installed by a test capture its local variables by reference, and those are gone
    // once the test body returns. Installing empty needs keeps a later test from calling them.
    db::set_migration_needs({});
    db::zelvar_db.with([&](auto& t) { t.erase(common::area_key(a.area)); });
  }
  // zelvar.db (created when missing) with these statements run on it.
  void zelvar(const std::string& sql) {
    // The connection lives only as long as this helper, so the statements are run before the code
    // under test opens the file.
    auto z = db::open_zelvar_db(a.area);
    z.db->exec(sql);
  }
  // main.db made while zelvar.db has no runs, so that it starts empty.
  void empty_main() {
    // Run id 0 selects main.db. Call this before zelvar() inserts runs: opening a new main.db
    // copies the runs found there, and a test of a single sync step would then find its work
    // already done.
    auto h = db::make_dbstruct(a.dbdir(), true);
    db::get_db(*h, a.area, 0);
    db::close_main(*h, a.area);
  }
  // Both the run file and main.db are closed again, so that the sync under test starts without
  // handles left open here. An empty statement text still creates the file.
  void run_file(int run_id, const std::string& sql) {
    auto h = db::make_dbstruct(a.dbdir(), true);
    db::get_db(*h, a.area, run_id).db->exec(sql);
    db::close_run_db(*h, a.area, run_id);
    db::close_main(*h, a.area);
  }
};

// Test ids lie in a range of 30000 per run: 1*30000+1 = 30001 for run 1 and 2*30000+1 = 60001 for
// run 2. Test 30002 is DELETED, and run 2 has the later event_time, so both the filter and the
// order of the copy can be seen.
const char* const two_runs =
    "INSERT INTO runs (id,release,platform,runname,state,event_time) VALUES "
    "(1,'r1','p','a','','100'),(2,'r1','p','b','','200');"
    "INSERT INTO tests (id,run_id,testname,state,status) VALUES "
    "(30001,1,'t1','COMPLETED','PASS'),(30002,1,'t2','DELETED','n/a'),"
    "(30003,1,'t3','RUNNING','n/a'),(60001,2,'t1','COMPLETED','FAIL');";

// Nothing calls multi_db_sync here: opening a main.db that does not exist yet is enough to start
// the copy.
TEST_F(Migration, OpeningANewMainDbFillsItAndTheRunFilesFromZelvarDb) {
  zelvar(two_runs);
  ASSERT_FALSE(fs::exists(a.dbdir()));
  DebugLines out(0);
  auto h = db::setup(std::nullopt, a.area, true);
  db::open_main(*h, a.area);
  EXPECT_EQ(sqlite3_cmd(a.file("main.db"), "SELECT id,runname FROM runs ORDER BY id;"), "1|a\n2|b");
  // Each run file holds its placeholder and the run's tests not DELETED.
  EXPECT_EQ(sqlite3_cmd(a.file("1.db"), "SELECT id,state FROM tests WHERE id>30000 ORDER BY id;"),
            "30001|COMPLETED\n30003|RUNNING");
  // The id condition leaves out the placeholder row, so that only copied tests are compared.
  EXPECT_EQ(sqlite3_cmd(a.file("2.db"), "SELECT id FROM tests WHERE id>60000;"), "60001");
  // Newest run first.
  EXPECT_EQ(
      starting(out, "INFO: Propagating"),
      (std::vector<std::string>{"INFO: Propagating 1 records for run-id=2 to run specific db",
                                "INFO: Propagating 2 records for run-id=1 to run specific db"}));
}

TEST_F(Migration, Old2NewWithRunIdsWritesOnlyThoseRunFiles) {
  // Without this, opening main.db during the sync would fill the files of all three runs, and the
  // check that 5.db is absent could not hold.
  empty_main();
  zelvar(
      "INSERT INTO runs (id,release,platform,runname) VALUES (3,'r','p','c'),(5,'r','p','e'),"
      "(7,'r','p','g');"
      "INSERT INTO tests (id,run_id,testname,state) VALUES (90001,3,'t','COMPLETED'),"
      "(150001,5,'t','COMPLETED'),(210001,7,'t','COMPLETED');");
  DebugLines out(0);
  // The run ids limit which run files are written, not which rows reach main.db: runs 3, 5 and 7
  // all arrive there, while only 3.db and 7.db appear.
  db::multi_db_sync(std::vector<int>{3, 7}, a.area, {"old2new"});
  EXPECT_EQ(sqlite3_cmd(a.file("main.db"), "SELECT id FROM runs ORDER BY id;"), "3\n5\n7");
  EXPECT_TRUE(fs::exists(a.file("3.db")));
  EXPECT_FALSE(fs::exists(a.file("5.db")));
  EXPECT_EQ(sqlite3_cmd(a.file("7.db"), "SELECT id FROM tests WHERE id>210000;"), "210001");
  EXPECT_EQ(starting(out, "INFO: Propagating").size(), 2u);
}

TEST_F(Migration, New2OldCopiesBackCleansUpAndRemovesDeletedRunFiles) {
  empty_main();
  sqlite3_cmd(a.file("main.db"),
              "INSERT INTO runs (id,release,platform,runname,state) VALUES "
              "(2,'r','p','b','new'),(5,'r','p','e','deleted'),(6,'r','p','f','deleted');");
  // Test 60002 is DELETED but still present in 2.db when the sync begins, which shows later
  // whether the copy or the cleanup came first.
  run_file(2,
           "INSERT INTO tests (id,run_id,testname,state) VALUES (60001,2,'t','COMPLETED'),"
           "(60002,2,'u','DELETED');");
  run_file(5, "");
  // A leftover journal has to go together with its database, or SQLite could apply it to a new
  // file of the same name.
  zvtest::write_file(a.file("5.db-journal"), "");
  DebugLines out(0);
  db::multi_db_sync(std::vector<int>{4}, a.area, {"new2old"});  // the ids do not matter here
  // The total is 2 because main.db counts as one and only run 2 is left to process; deleted runs 5
  // and 6 are not counted.
  EXPECT_EQ(
      starting(out, "Processing run"),
      (std::vector<std::string>{"Processing run  main.db , 1 of 2", "Processing run 2, 2 of 2"}));
  // Run 6 had no file: passed over silently.
  EXPECT_EQ(starting(out, "Removing"),
            std::vector<std::string>{"Removing database file for deleted run " + a.file("5.db")});
  EXPECT_FALSE(fs::exists(a.file("5.db")));
  EXPECT_FALSE(fs::exists(a.file("5.db-journal")));
  EXPECT_EQ(sqlite3_cmd(a.file("main.db"), "SELECT id FROM runs;"), "2");
  // Test 60002 reaches zelvar.db although 2.db no longer has it afterwards, so the copy comes
  // before the cleanup of the run file.
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT id FROM tests WHERE id>60000 ORDER BY id;"),
            "60001\n60002");
  EXPECT_EQ(sqlite3_cmd(a.file("2.db"), "SELECT id FROM tests WHERE id>60000;"), "60001");
}

TEST_F(Migration, KillServersRetiresAndKillsEveryRowOnceBeforeTheCopyBack) {
  struct Case {
    std::vector<db::server_entry> rows;
  };
  // One case has two servers, the other none.
  for (const Case& c : {Case{{{1, 100, "hostA"}, {2, 200, "hostB"}}}, Case{{}}}) {
    dbtest::ScratchArea area;
    std::vector<std::string> calls;
    db::MigrationNeeds needs;
    needs.setup_for_run = [&](zelvar::area& x) {
      calls.push_back("setup");
      return x.path;
    };
    const std::string monitor = (area.dir / "monitor.db").string();
    // The task database is a scratch file, opened anew on each call, so the test never touches a
    // real server table.
    needs.open_task_db = [&](const zelvar::area&) {
      return db::dbdat(zv::sqlite::Connection::open(monitor), monitor);
    };
    needs.get_all_servers = [&](db::Connection&) { return c.rows; };
    needs.server_delete_record = [&](db::Connection&, std::int64_t id, const std::string& tag) {
      calls.push_back("retire " + std::to_string(id) + " " + tag);
    };
    needs.kill_server = [&](const std::string& host, std::int64_t pid) {
      calls.push_back("kill " + host + " " + std::to_string(pid));
    };
    // These callbacks refer to locals of this pass through the loop; the next pass replaces them
    // before it syncs again.
    db::set_migration_needs(needs);
    DebugLines out(0);
    db::multi_db_sync(std::nullopt, area.area, {"killservers"});
    // With no servers the setup still runs, but nothing is retired, killed or printed.
    if (c.rows.empty()) {
      EXPECT_EQ(calls, std::vector<std::string>{"setup"});
      EXPECT_TRUE(out.lines.empty()) << out.all();
    } else {
      // Rows are handled one at a time, each record retired before its process is killed, instead
      // of all retirements first.
      EXPECT_EQ(calls, (std::vector<std::string>{"setup", "retire 1 dbmigration", "kill hostA 100",
                                                 "retire 2 dbmigration", "kill hostB 200"}));
    }
  }
}

TEST_F(Migration, StepsRunInTheirOwnOrderWhateverTheOptionsOrder) {
  empty_main();
  std::vector<std::string> calls;
  DebugLines out(0);
  db::MigrationNeeds needs;
  const std::string monitor = (a.dir / "monitor.db").string();
  needs.open_task_db = [&](const zelvar::area&) {
    return db::dbdat(zv::sqlite::Connection::open(monitor), monitor);
  };
  needs.get_all_servers = [](db::Connection&) {
    return std::vector<db::server_entry>{{1, 100, "h"}};
  };
  needs.kill_server = [&](const std::string&, std::int64_t) {
    // Looks at the output so far to tell the order: a "Processing run" line already printed would
    // mean that the copy back had started before the kill.
    calls.push_back(starting(out, "Processing run").empty() ? "kill first" : "kill late");
  };
  db::set_migration_needs(needs);
  // The copy back is named first and twice, with an unknown option in between. The kill must still
  // come first, the copy must run once and the unknown name must change nothing.
  db::multi_db_sync(std::nullopt, a.area, {"new2old", "bogus", "killservers", "new2old"});
  EXPECT_EQ(calls, std::vector<std::string>{"kill first"});
  EXPECT_EQ(starting(out, "Processing run").size(), 1u);  // main.db only, once
}

TEST_F(Migration, WithoutOptionsOnlyThePreparationRuns) {
  ASSERT_FALSE(fs::exists(a.zelvar_db()));
  DebugLines out(0);
  db::multi_db_sync(std::nullopt, a.area, {});
  // Preparation creates zelvar.db but leaves main.db alone, and it prints nothing at verbosity 0.
  EXPECT_TRUE(fs::exists(a.zelvar_db()));
  EXPECT_FALSE(fs::exists(a.file("main.db")));
  EXPECT_TRUE(out.lines.empty()) << out.all();
}

TEST_F(Migration, DejunkCleansUpZelvarDb) {
  zelvar(two_runs);
  zelvar("UPDATE runs SET state='deleted' WHERE id=2;");
  DebugLines out(0);
  db::multi_db_sync(std::nullopt, a.area, {"dejunk"});
  // Run 2 is removed because it is marked deleted. Its test 60001 goes with it, and 30002 goes
  // because its own state is DELETED.
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT id FROM runs;"), "1");
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT id FROM tests ORDER BY id;"), "30001\n30003");
}

TEST_F(Migration, AdjTestIdsMovesZelvarDbTestsIntoTheirRunsRanges) {
  zelvar(
      "INSERT INTO runs (id,release,platform,runname) VALUES (2,'r','p','b');"
      "INSERT INTO tests (id,run_id,testname,state) VALUES (5,2,'t','COMPLETED');");
  DebugLines out(0);
  db::multi_db_sync(std::nullopt, a.area, {"adj-testids"});
  const std::string id = sqlite3_cmd(a.zelvar_db(), "SELECT id FROM tests WHERE testname='t';");
  // Only the range is checked, not the exact id: test 5 of run 2 must land from 2*30000 = 60000 up
  // to, but not including, 3*30000 = 90000.
  EXPECT_GE(std::stoll(id), 60000) << id;
  EXPECT_LT(std::stoll(id), 90000) << id;
}

}  // namespace
