/*
 * Checks the three clean-up functions on small database files: which runs and tests are removed,
 * which record counts are printed, and that free pages are given back. CleanFile builds a file
 * with the sqlite3 command, open hands the function under test a connection to it, and q reads the
 * outcome from the file. DebugLines has to be in place before a clean-up runs, because the printed
 * counts are read from it.
 */
#include "db/cleanup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tests/debug_lines.hpp"
#include "db/tests/fixture.hpp"
#include "platform/sqlite.hpp"

namespace {

using dbtest::sqlite3_cmd;

// A small file with runs and tests (the columns the clean-up reads), and
// free pages left by a dropped table, so that a VACUUM shows.
struct CleanFile {
  // Declared before path, whose initializer reads a.dir; members are initialized in the order of
  // declaration.
  dbtest::ScratchArea a;
  std::string path = (a.dir / "clean.db").string();
  // The 200 filler rows of 400 hex characters come to about 80,000 bytes, whose pages become free
  // when the table is dropped. The caller's rows run last, so they can also change the tables, as
  // the last test does.
  explicit CleanFile(const std::string& rows) {
    sqlite3_cmd(path,
                "CREATE TABLE runs (id INTEGER PRIMARY KEY, state TEXT);"
                "CREATE TABLE tests (id INTEGER PRIMARY KEY, run_id INTEGER, state TEXT);"
                "CREATE TABLE filler (x TEXT);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                "INSERT INTO filler SELECT hex(randomblob(200)) FROM n;"
                "DROP TABLE filler;" +
                    rows);
  }
  db::dbdat open() const { return db::dbdat(zv::sqlite::Connection::open(path), path); }
  std::string q(const std::string& sql) const { return sqlite3_cmd(path, sql); }
};

TEST(CleanUp, NothingToDeleteStillCountsAndVacuums) {
  CleanFile f("INSERT INTO runs VALUES (1,'new');INSERT INTO tests VALUES (10,1,'COMPLETED');");
  // Without free pages at the start, the 0 checked after the clean-up would prove nothing.
  ASSERT_NE(f.q("PRAGMA freelist_count;"), "0");
  DebugLines out(0);
  db::clean_up(f.open(), f.a.area);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"INFO: (0) Records count before clean: 2",
                                                 "INFO: (0) Records count after  clean: 2"}));
  EXPECT_EQ(f.q("PRAGMA freelist_count;"), "0");
}

// The marks differ in case: a run goes on 'deleted', a test on 'DELETED', so run 4 and test 12
// stay. A test also goes when its run_id names no run (90) or is NULL (91).
TEST(CleanUp, WholeFileRemovesMarkedOrphanAndEmptyRows) {
  CleanFile f(
      // run 1 kept; run 2 has no test; run 3 deleted with three tests; run 4
      // upper case stays.
      "INSERT INTO runs VALUES (1,'new'),(2,'new'),(3,'deleted'),(4,'DELETED');"
      "INSERT INTO tests VALUES (10,1,'COMPLETED'),(11,1,'DELETED'),(12,1,'deleted'),"
      "(30,3,'COMPLETED'),(31,3,'RUNNING'),(32,3,'DELETED'),(40,4,'COMPLETED'),"
      "(90,99,'RUNNING'),(91,NULL,'COMPLETED');");
  DebugLines out(0);
  db::clean_up(f.open(), f.a.area);
  // 4 runs + 9 tests; gone: run 2, run 3 and its 3 tests, test 11, the two
  // orphans.
  EXPECT_EQ(out.lines, (std::vector<std::string>{"INFO: (0) Records count before clean: 13",
                                                 "INFO: (0) Records count after  clean: 5"}));
  EXPECT_EQ(f.q("SELECT id FROM runs ORDER BY id;"), "1\n4");
  EXPECT_EQ(f.q("SELECT id FROM tests ORDER BY id;"), "10\n12\n40");
}

TEST(CleanUp, DeletedRunWithTestsLowersTheCountByItsTestsAndItself) {
  CleanFile f(
      "INSERT INTO runs VALUES (1,'new'),(5,'deleted');"
      "INSERT INTO tests VALUES (10,1,'COMPLETED'),(50,5,'COMPLETED'),(51,5,'COMPLETED');");
  DebugLines out(0);
  db::clean_up(f.open(), f.a.area);
  // Two runs and three tests make 5. Run 5 takes tests 50 and 51 with it, which leaves run 1 and
  // test 10.
  EXPECT_EQ(out.lines.at(0), "INFO: (0) Records count before clean: 5");
  EXPECT_EQ(out.lines.at(1), "INFO: (0) Records count after  clean: 2");
}

TEST(CleanUp, MainDbReturnsTheDeletedRunsLastReadFirst) {
  CleanFile f("INSERT INTO runs VALUES (1,'new'),(3,'deleted'),(5,'DELETED'),(7,'deleted');");
  DebugLines out(0);
  // Runs 3 and 7 carry the lower-case mark and come back in reverse of read order. Run 1 has no
  // tests and still stays, unlike in clean_up.
  EXPECT_EQ(db::clean_up_maindb(f.open(), f.a.area), (std::vector<int>{7, 3}));
  EXPECT_EQ(f.q("SELECT id FROM runs ORDER BY id;"), "1\n5");
  EXPECT_EQ(out.lines.back(), "INFO: (0) Records count after  clean: 2");
  EXPECT_EQ(db::clean_up_maindb(f.open(), f.a.area), std::vector<int>{});
}

// The runs table is empty here, yet tests 2 and 3 survive: this clean-up does not remove tests for
// lacking a run.
TEST(CleanUp, RunDbRemovesOnlyUpperCaseDeletedTests) {
  CleanFile f("INSERT INTO tests VALUES (1,1,'DELETED'),(2,1,'deleted'),(3,1,'RUNNING');");
  DebugLines out(0);
  db::clean_up_rundb(f.open(), f.a.area);
  EXPECT_EQ(f.q("SELECT id FROM tests ORDER BY id;"), "2\n3");
  EXPECT_EQ(f.q("PRAGMA freelist_count;"), "0");
}

TEST(CleanUp, AFileWithoutTheTablesIsLeftUnchanged) {
  CleanFile f("DROP TABLE tests;INSERT INTO runs VALUES (1,'deleted');");
  DebugLines out(0);
  // The handle is kept in a variable because the same one must serve again after the exception.
  auto d = f.open();
  EXPECT_THROW(db::clean_up(d, f.a.area), zv::sqlite::Error);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(f.q("SELECT id FROM runs;"), "1");
  // Nothing was left prepared or open on the handle: another clean-up works.
  EXPECT_EQ(db::clean_up_maindb(d, f.a.area), std::vector<int>{1});
}

}  // namespace
