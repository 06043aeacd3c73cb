// The schema of the files a scratch area gets, checked with the sqlite3
// command on the real files.
#include "db/schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/state.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "fixture.hpp"

using dbtest::ScratchArea;
using dbtest::sqlite3_cmd;
namespace fs = std::filesystem;

namespace {
// Sorted by name, so the expected lists do not depend on the order in which the tables are
// created.
const char* tables_sql = "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;";
// Names starting with sqlite_ are left out because SQLite makes such indexes itself for UNIQUE
// constraints; only the indexes created by name remain.
const char* indexes_sql =
    "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name;";
}  // namespace

TEST(Schema, ScratchAreaGetsMainRunAndCombinedFiles) {
  ScratchArea a;
  // The area's default keys are release and platform. Opening the main database and then run 3 is
  // enough to create all the files checked below.
  auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, a.area), true);
  db::open_main(*h, a.area);
  db::open_rundb(*h, a.area, 3);

  const std::string main = a.file("main.db");
  EXPECT_EQ(sqlite3_cmd(main, tables_sql),
            "access_log\narchive_allocations\narchive_blocks\narchive_disks\nextradat\nkeys\n"
            "metadat\nruns\ntasks_queue\ntest_meta");
  EXPECT_EQ(sqlite3_cmd(main, indexes_sql), "runs_index");
  // The key columns stand between id and the fixed columns, in key order. Code that reads runs by
  // position depends on this.
  EXPECT_EQ(sqlite3_cmd(main, "SELECT group_concat(name, ',') FROM pragma_table_info('runs');"),
            "id,release,platform,runname,state,status,owner,event_time,comment,fail_count,"
            "pass_count");
  EXPECT_EQ(
      sqlite3_cmd(main, "SELECT group_concat(name, ',') FROM pragma_index_info('runs_index');"),
      "runname,release,platform");
  // The unique constraint covers runname and the keys in order.
  EXPECT_EQ(sqlite3_cmd(main,
                        "SELECT group_concat(ii.name, ',') FROM pragma_index_list('runs') il, "
                        "pragma_index_info(il.name) ii WHERE il.origin='u';"),
            "runname,release,platform");
  EXPECT_EQ(sqlite3_cmd(main, "SELECT id, fieldname, fieldtype FROM keys ORDER BY id;"),
            "1|release|TEXT\n2|platform|TEXT");
  // typeof shows that the version is stored as text, so it compares equal to the version text
  // without any number formatting.
  EXPECT_EQ(sqlite3_cmd(main, "SELECT var, val, typeof(val) FROM metadat;"),
            "ZELVAR_VERSION|" + common::zelvar_version_text() + "|text");
  // The first insert succeeds and the second repeats its name and key values. The error message
  // arrives in the returned text, which is why it is searched for there.
  EXPECT_NE(sqlite3_cmd(main,
                        "INSERT INTO runs (runname, release, platform) VALUES ('r','1','x');"
                        "INSERT INTO runs (runname, release, platform) VALUES ('r','1','x');")
                .find("UNIQUE constraint failed: runs.runname, runs.release, runs.platform"),
            std::string::npos);

  const std::string run = a.file("3.db");
  EXPECT_EQ(sqlite3_cmd(run, tables_sql), "archives\ntest_data\ntest_rundat\ntest_steps\ntests");
  EXPECT_EQ(sqlite3_cmd(run, indexes_sql), "tests_index\ntests_name_index\ntests_state_index");
  // A test found by its name alone is a seek, not a read of every row.
  EXPECT_NE(sqlite3_cmd(run,
                        "EXPLAIN QUERY PLAN UPDATE tests SET rundir='/x' WHERE testname='a' AND "
                        "item_path='';")
                .find("tests_name_index"),
            std::string::npos);
  // A new run file holds one placeholder test, already marked DELETED. Its id is the run id times
  // 30000, here 3 * 30000 = 90000.
  EXPECT_EQ(sqlite3_cmd(run, "SELECT id, run_id, testname, item_path, state, status FROM tests;"),
            "90000|3|bogustest|nowherepath|DELETED|n/a");
  // SQLite gives a new row the highest id plus one, so the placeholder makes the real tests of run
  // 3 start at 90001. Without it they would start at 1 and clash with those of other runs in the
  // combined file.
  EXPECT_EQ(sqlite3_cmd(run,
                        "INSERT INTO tests (run_id, testname) VALUES (3, 'a');"
                        "SELECT id FROM tests WHERE testname='a';"),
            "90001");

  const std::string all = a.zelvar_db();
  // The combined file has the ten main tables and the five run tables together, and the indexes of
  // both.
  EXPECT_EQ(sqlite3_cmd(all, "SELECT count(*) FROM sqlite_master WHERE type='table';"), "15");
  EXPECT_EQ(sqlite3_cmd(all, indexes_sql),
            "runs_index\ntests_index\ntests_name_index\ntests_state_index");
  // No temporary or lock file is left beside the databases.
  for (const auto& e : fs::directory_iterator(a.dbdir())) {
    auto n = e.path().filename().string();
    EXPECT_TRUE(n == "main.db" || n == "3.db") << n;
  }
}

TEST(Schema, ColumnDefaultsOfNewRows) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  db::open_main(*h, a.area);
  db::open_rundb(*h, a.area, 1);
  // Only the id is given, so every other column shows its default. The event time depends on the
  // clock, so only its type is checked.
  EXPECT_EQ(sqlite3_cmd(a.file("1.db"),
                        "INSERT INTO tests (id) VALUES (5);"
                        "SELECT status, state, rundir, shortdir, final_logf, run_id, host, "
                        "cpuload, archived, typeof(event_time) FROM tests WHERE id=5;"),
            "FAIL|NOT_STARTED|/tmp/badname|/tmp/badname|logs/final.log|-1|n/a|-1.0|0|integer");
  // The two times default to the current second. The margin of 5 seconds allows for the clock
  // moving on between insert and check.
  EXPECT_EQ(sqlite3_cmd(a.file("main.db"),
                        "INSERT INTO archive_blocks (archive_disk_id, disk_path) VALUES (1,'/d');"
                        "SELECT last_du, last_du_time >= strftime('%s','now')-5, "
                        "creation_time >= strftime('%s','now')-5 FROM archive_blocks;"),
            "-1|1|1");
  // The state of the run and the author have no visible default: the sqlite3 command prints NULL
  // and an empty text alike as nothing between the separators.
  EXPECT_EQ(sqlite3_cmd(a.file("main.db"),
                        "INSERT INTO runs (id) VALUES (1); INSERT INTO test_meta (id) VALUES (1);"
                        "SELECT runname, state, fail_count FROM runs;"
                        "SELECT jobgroup, author FROM test_meta;"),
            "norun||0\ndefault|");
}

TEST(Schema, NoFieldsSectionGivesRunsWithoutKeyColumns) {
  // An empty key list is allowed. The runs table then has only its fixed columns, and its index
  // shrinks to the run name alone.
  ScratchArea a(std::vector<std::string>{});
  auto h = db::make_dbstruct(std::nullopt, true);
  db::open_main(*h, a.area);
  const std::string main = a.file("main.db");
  EXPECT_EQ(sqlite3_cmd(main, "SELECT count(*) FROM keys;"), "0");
  EXPECT_EQ(sqlite3_cmd(main, "SELECT group_concat(name, ',') FROM pragma_table_info('runs');"),
            "id,runname,state,status,owner,event_time,comment,fail_count,pass_count");
  EXPECT_EQ(
      sqlite3_cmd(main, "SELECT group_concat(name, ',') FROM pragma_index_info('runs_index');"),
      "runname");
}

TEST(Schema, SecondInitialisationReplacesRowsAndDropsOldFinishedTasks) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  // 90000 seconds are 25 hours and 3600 are one hour. Task 1 is finished and old, task 2 finished
  // but recent, task 3 old but not finished, so only task 1 meets both conditions for removal. The
  // changed metadat value lets the next step show that the version is written afresh.
  m.db->exec(
      "INSERT INTO tasks_queue (id, state, creation_time) VALUES "
      "(1, 'done', strftime('%s','now') - 90000),"
      "(2, 'done', strftime('%s','now') - 3600),"
      "(3, 'new', strftime('%s','now') - 90000);"
      "UPDATE metadat SET val='0.5';");
  // Runs on a database that opening has already initialised. The key and version rows must be
  // replaced, not added a second time, which the key list and the count of 1 below confirm.
  db::initialize_main_db(*m.db, a.area);
  const std::string main = a.file("main.db");
  EXPECT_EQ(sqlite3_cmd(main, "SELECT fieldname FROM keys ORDER BY id;"), "release\nplatform");
  EXPECT_EQ(sqlite3_cmd(main, "SELECT val FROM metadat WHERE var='ZELVAR_VERSION';"),
            common::zelvar_version_text());
  EXPECT_EQ(sqlite3_cmd(main, "SELECT count(*) FROM metadat;"), "1");
  EXPECT_EQ(sqlite3_cmd(main, "SELECT id FROM tasks_queue ORDER BY id;"), "2\n3");
}

// Each bad key ends the process with the error line and status 1 before any
// database file exists.
TEST(Schema, BadKeyNamesEndTheProcessWithoutMakingFiles) {
  // The first four clash with fixed columns of runs, whatever their case; the others are not plain
  // identifiers because of a space, a hyphen, a leading digit or a quote.
  const std::vector<std::string> bad{"state",  "Status", "RUNNAME", "id",
                                     "my key", "my-key", "1st",     "x\"y"};
  for (const auto& key : bad) {
    // The good key comes first, so the check has to look beyond the first entry.
    ScratchArea a({"release", key});
    auto h = db::make_dbstruct(std::nullopt, true);
    auto r = zvtest::catch_fatal([&] { db::open_main(*h, a.area); });
    EXPECT_TRUE(r.thrown) << key;
    EXPECT_EQ(r.status, 1) << key;
    const std::string printed = r.out + r.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test: nothing
    // may be printed before the error line.
    EXPECT_EQ(printed.rfind("ERROR: your key cannot be named ", 0), 0u) << printed;
    EXPECT_NE(printed.find(key), std::string::npos) << printed;
    EXPECT_FALSE(fs::exists(a.zelvar_db())) << key;
    std::error_code ec;
    // The directory may be absent or present but empty; either way no database file was made.
    bool empty = !fs::exists(a.dbdir()) || fs::is_empty(a.dbdir(), ec);
    EXPECT_TRUE(empty) << key;
  }
}

// The same rule without ending the process: the first key refused and why.
TEST(Schema, KeyNamesProblemNamesTheFirstRefusedKey) {
  using F = db::KeyNameFault;
  struct Case {
    std::vector<std::string> keys;
    const char* key;  // nullptr: accepted
    // Not looked at when key is null; the accepted cases fill it with an arbitrary value.
    F fault;
  };
  // Keys are judged in list order: with "A-B" before "id", both unusable, "A-B" is reported. Of
  // two keys that differ only in case the later one is refused, since SQLite column names ignore
  // case and both would name the same column.
  const Case cases[] = {
      {{}, nullptr, F::fixed_column},
      {{"RELEASE", "PLATFORM", "os_2"}, nullptr, F::fixed_column},
      {{"A", "Event_Time"}, "Event_Time", F::fixed_column},
      {{"A-B", "id"}, "A-B", F::not_identifier},
      {{"2nd"}, "2nd", F::not_identifier},
      {{"os", "OS"}, "OS", F::case_duplicate},
  };
  for (const auto& c : cases) {
    const auto p = db::key_names_problem(c.keys);
    if (!c.key) {
      // The streamed part is evaluated only if the check fails, and p then holds a value.
      EXPECT_FALSE(p) << p->key;
      continue;
    }
    ASSERT_TRUE(p) << c.key;
    EXPECT_EQ(p->key, c.key);
    EXPECT_EQ(p->fault, c.fault) << c.key;
    EXPECT_FALSE(p->reason.empty()) << c.key;
    // The fatal form refuses exactly these.
    auto r = zvtest::catch_fatal([&] { db::check_key_names(c.keys); });
    EXPECT_TRUE(r.thrown) << c.key;
    // The message puts a quote in front of a name that is not an identifier and prints the other
    // refused names bare, so the text searched for depends on the fault.
    EXPECT_NE(r.out.find(std::string("cannot be named ") +
                         (c.fault == F::not_identifier ? "\"" : "") + c.key),
              std::string::npos)
        << r.out;
  }
}
