// Step records, CSV test data with its pass/fail decision, the roll-up into
// the test and the test's log file, on a scratch area's run file checked with
// the sqlite3 command.
#include "db/steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/debug.hpp"
#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "fixture.hpp"

using dbtest::KeyArea;
using dbtest::sqlite3_cmd;
using zv::Value;

namespace {

// The callable must not throw, as that would leave the capture running, and it must not start a
// capture of its own.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Run 1 with tests t1 (30001), t2 (30002) and t3 (30003).
struct RunWithTests {
  // The members are initialised in this order and each needs the one before: the handle needs the
  // area, the run database needs the handle. Destruction runs backwards, so the area goes last.
  // Reordering them would use members before they exist.
  KeyArea a;
  std::shared_ptr<db::dbstruct> h = a.local();
  db::dbdat d = db::open_rundb(*h, a.area, 1);
  std::string file = a.file("1.db");
  // Registration order fixes the ids, because each test gets the next free one after the
  // placeholder 30000.
  RunWithTests() {
    for (const char* t : {"t1", "t2", "t3"})
      db::general_call(d, "register-test", {1, t, ""}, a.area);
  }
  std::string q(const std::string& sql) { return sqlite3_cmd(file, sql); }
};

}  // namespace

TEST(Steps, RecordedPerStateAndListedInIdOrder) {
  RunWithTests r;
  KeyArea& a = r.a;
  auto& h = r.h;
  auto& d = r.d;
  db::teststep_set_status(*h, a.area, 1, 30001, "compile", "start", "-", std::nullopt, "c.log");
  // A step has one row per state, so the start and the end of "compile" are two rows.
  db::teststep_set_status(*h, a.area, 1, 30001, "compile", "end", "FAIL", "bad", "c.log");
  EXPECT_EQ(r.q("SELECT count(*) FROM test_steps;"), "2");
  // Reporting the same state again replaces the row instead of updating it: the id moves from 2 to
  // 3, and the comment and log file left out here become empty rather than keeping "bad" and
  // "c.log".
  db::teststep_set_status(*h, a.area, 1, 30001, "compile", "end", "PASS", std::nullopt,
                          std::nullopt);
  EXPECT_EQ(r.q("SELECT id, state, status, comment, logfile FROM test_steps ORDER BY id;"),
            "1|start|-||c.log\n3|end|PASS||");
  // Of these three rows only "link" belongs in the list for test 30001: "gone" has the status
  // DELETED and "other" is a step of test 30002.
  d.db->exec(
      "INSERT INTO test_steps (test_id,stepname,state,status,logfile) "
      "VALUES (30001,'link','start','-',NULL), (30001,'gone','end','DELETED','g.log'),"
      "(30002,'other','end','PASS','o.log');");
  const auto steps = db::get_steps_for_test(*h, a.area, 1, 30001);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].state, "start");
  EXPECT_EQ(steps[1].state, "end");
  EXPECT_EQ(steps[1].status, "PASS");
  EXPECT_EQ(steps[2].stepname, "link");
  // A NULL log file is read as an empty text.
  EXPECT_EQ(steps[2].logfile, "");
  EXPECT_EQ(db::get_steps_data(*h, a.area, 1, 30001).size(), 3u);
}

TEST(TestData, CsvRecordsAndTheirStatus) {
  struct Case {
    std::string line;
    std::string status;  // as quote() shows it
  };
  // Fields are category, variable, value, expected, tolerance, units, comment, status, type. A
  // numeric tolerance is an inclusive limit: 9.5 against 10.5 differs by exactly 1 and passes, 12
  // differs by 1.5 and fails. A comparator is read as value, operator, expected, so "5,3,>"
  // passes. A blank or lower-case "n/a" status is worked out from the numbers, while any other
  // status, "N/A" included, is kept as given. A value that is not a number, or a missing expected
  // value, leaves the status NULL.
  const std::vector<Case> cases{
      {"c,v,10,10.5,1,ms", "'pass'"},
      {"c,v,12,10.5,1,ms", "'fail'"},
      {"c,v,9.5,10.5,1,ms", "'pass'"},
      {"c,v,5,3,>", "'pass'"},
      {"c,v,3,3,>", "'fail'"},
      {"c,v,3,3,>=", "'pass'"},
      {"c,v,2,3,<", "'pass'"},
      {"c,v,4,3,<=", "'fail'"},
      {"c,v,5,3,=", "'ERROR: bad tol comparator ='"},
      {"c,v,5,3,,ms", "'ERROR: bad tol comparator '"},
      {"c,v,5,3", "'ERROR: bad tol comparator '"},
      {"c,v,10,10.5,1,ms,,n/a", "'pass'"},
      {"c,v,10,10.5,1,ms,,   ", "'pass'"},
      {"c,v,12,10.5,1,ms,,N/A", "'N/A'"},
      {"c,v,12,10.5,1,ms,,PASS", "'PASS'"},
      {"c,v,abc,3,1", "NULL"},
      {"c,v,10", "NULL"},
      {" c , v , 10 , 10 , 0 ", "'pass'"},
  };
  RunWithTests r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case writes the same category and variable and so replaces the row before it; the query
    // returns one row.
    db::csv_to_test_data(*r.h, r.a.area, 1, 30001, c.line);
    EXPECT_EQ(r.q("SELECT quote(status) FROM test_data WHERE category='c' AND variable='v';"),
              c.status);
  }
  // Numbers are stored as reals; absent fields as NULL, an absent comment as "".
  EXPECT_EQ(r.q("SELECT quote(value), quote(expected), quote(tol), quote(units), quote(comment), "
                "quote(type) FROM test_data;"),
            "10.0|10.0|0.0|NULL|''|NULL");
  // The first line stops after the value, so expected, tolerance and status stay NULL. In the
  // second the text value is kept as it is, and no status can be worked out from it.
  db::csv_to_test_data(*r.h, r.a.area, 1, 30001, "c,v,10\nc,w,abc,3,1,s,note,,num");
  EXPECT_EQ(r.q("SELECT variable, quote(value), quote(expected), quote(tol), quote(units), "
                "comment, quote(status), type FROM test_data ORDER BY variable;"),
            "v|10.0|NULL|NULL|NULL||NULL|\nw|'abc'|3.0|1.0|'s'|note|NULL|num");
}

TEST(TestData, ImportReplacesQuotesAndSkipsBrokenLines) {
  RunWithTests r;
  // Both lines have the same category and variable, so the later one wins: 2 against 1 with
  // tolerance 0 fails. The final newline adds no record.
  db::csv_to_test_data(*r.h, r.a.area, 1, 30001, "c,v,1,1,0\nc,v,2,1,0\n");
  EXPECT_EQ(r.q("SELECT value, status FROM test_data;"), "2.0|fail");
  const std::string err = stderr_of([&] {
    // Inside quotes a comma is data and a doubled quote stands for one, giving the variable a, "b"
    // and the comment x,y. The open quote in the second line ends with that line, so the last
    // record is still read; the blank line is passed over.
    db::csv_to_test_data(*r.h, r.a.area, 1, 30002,
                         "q,\"a, \"\"b\"\"\",1,1,0,ms,\"x,y\"\nq,\"broken,1,1\n\nq,w,3,3,0");
  });
  EXPECT_NE(err.find("ERROR: test data line with an unterminated quote skipped: q,\"broken,1,1"),
            std::string::npos)
      << err;
  EXPECT_EQ(r.q("SELECT variable, comment, status FROM test_data WHERE test_id=30002 ORDER BY "
                "variable;"),
            "a, \"b\"|x,y|pass\nw||pass");
}

TEST(TestData, RollUpIntoTheTest) {
  RunWithTests r;
  KeyArea& a = r.a;
  auto& h = r.h;
  auto& d = r.d;
  // Gives t2 a status of its own before any data arrives, to show that the roll-up leaves it alone
  // when nothing failed.
  d.db->exec("UPDATE tests SET status='WARN' WHERE id=30002;");
  // The statuses are given outright and in mixed case. They are counted without regard to case:
  // one fail and two passes, though the numbers alone would pass all three.
  db::csv_to_test_data(*h, a.area, 1, 30001,
                       "c,a,1,1,0,,,FAIL\nc,b,1,1,0,,,pass\nc,c,1,1,0,,,Pass");
  db::csv_to_test_data(*h, a.area, 1, 30002, "c,a,1,1,0");
  for (std::int64_t id : {30001, 30002, 30003})
    EXPECT_TRUE(db::test_data_rollup(*h, a.area, 1, id, Value("ignored")));
  // The condition leaves out the placeholder row 30000. One failure sets the test to FAIL; t2 has
  // only a pass and keeps WARN, and t3 has no data, so its counts are 0 and its status stays
  // "n/a".
  EXPECT_EQ(
      r.q("SELECT id, fail_count, pass_count, status FROM tests WHERE id > 30000 ORDER BY id;"),
      "30001|1|2|FAIL\n30002|0|1|WARN\n30003|0|0|n/a");
}

TEST(TestData, LogFileOfTheTopRecord) {
  RunWithTests r;
  KeyArea& a = r.a;
  auto& h = r.h;
  auto& d = r.d;
  const std::string dir = (a.dir / "work").string();
  std::filesystem::create_directories(dir);
  d.db->run("UPDATE tests SET rundir=?, final_logf='final.log' WHERE testname='t1';",
            {zv::sqlite::Cell(dir)});
  // A path of this test's own that is not there (the table's placeholder
  // under /tmp may be made meanwhile by a test of another program).
  const std::string missing = (a.dir / "not-there").string();
  d.db->run("UPDATE tests SET rundir=? WHERE testname='t2';", {zv::sqlite::Cell(missing)});
  // An unknown test name gives an empty result, not an error.
  EXPECT_FALSE(db::test_get_logfile_info(*h, a.area, 1, "nosuch"));
  const debug::Level saved = debug::verbosity();
  debug::set_verbosity(2);
  std::optional<std::pair<std::string, std::string>> info;
  EXPECT_NE(stderr_of([&] {
              info = db::test_get_logfile_info(*h, a.area, 1, "t1");
            }).find("Found path: " + dir),
            std::string::npos);
  ASSERT_TRUE(info);
  // The pair holds the run directory and the log name as stored, not joined into one path.
  EXPECT_EQ(*info, std::make_pair(dir, std::string("final.log")));
  EXPECT_NE(stderr_of([&] {
              db::test_get_logfile_info(*h, a.area, 1, "t2");
            }).find("No such path: " + missing),
            std::string::npos);
  debug::set_verbosity(saved);
}
