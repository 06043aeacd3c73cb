// The roll-up run built from two earlier runs' databases.
#include "runs/rollup.hpp"

#include <gtest/gtest.h>

#include "remove_area.hpp"

using runstest::RemoveArea;

namespace {

// The base is constructed first, so run_id already holds its run when early takes it and late is
// registered as a second run beside it. Both are initialized in the order declared.
struct Rollup : RemoveArea {
  int early = run_id;
  int late = register_run("r2");

  // A test row with its own event time, host and comment, and n steps and
  // data rows named after tag.
  std::int64_t put(int run, const std::string& name, const std::string& item,
                   const std::string& status, int event_time, const std::string& tag, int n) {
    const std::int64_t id = add(name, item, "COMPLETED", status, item.empty() ? "n/a" : "u", run);
    q("UPDATE tests SET event_time=" + std::to_string(event_time) + ",host='h-" + tag +
          "',comment='c-" + tag + "' WHERE id=" + std::to_string(id) + ";",
      run);
    // The names carry the source row: tag "new" with n 3 gives new0, new1 and new2 in both tables,
    // so a copy taken from the wrong run or the wrong test shows in its name as well as in its
    // count.
    for (int i = 0; i < n; ++i) {
      const std::string s = tag + std::to_string(i);
      q("INSERT INTO test_steps (test_id,stepname,state,status,event_time,comment) VALUES (" +
            std::to_string(id) + ",'" + s + "','end','0',1,'" + s + "');",
        run);
      q("INSERT INTO test_data (test_id,category,variable,value,expected,tol,units,comment) "
        "VALUES (" +
            std::to_string(id) + ",'cat','" + s + "',1,1,0,'u','" + s + "');",
        run);
    }
    return id;
  }
  void roll() {
    runs::rollup_run({"release", "platform"}, "rollup", "me", {{"release", "1"}, {"platform", "x"}},
                     a.area);
  }
  // With no such row the query prints nothing and std::stoi throws, so this, and rq() with it, may
  // be called only after a roll() that made the run.
  int rollup_id() const {
    return std::stoi(dbtest::sqlite3_cmd(a.file("main.db"),
                                         "SELECT id FROM runs WHERE runname='rollup';"));
  }
  std::string rq(const std::string& sql) const { return q(sql, rollup_id()); }
  // name/item: state,status,host,comment
  std::string row_of(const std::string& name, const std::string& item = "") const {
    // A test that is not there gives an empty string, which is how the absence of a test is
    // checked. In SQL a NULL in one column makes the whole concatenation NULL.
    return rq("SELECT state||','||status||','||host||','||comment FROM tests WHERE testname='" +
              name + "' AND item_path='" + item + "';");
  }
  std::string steps_of(const std::string& name, const std::string& item = "") const {
    // The inner select sorts the names so that the joined text has a fixed order. With no steps
    // group_concat gives NULL, which reads as an empty string.
    return rq(
        "SELECT group_concat(stepname,' ') FROM (SELECT stepname FROM test_steps WHERE test_id="
        "(SELECT id FROM tests WHERE testname='" +
        name + "' AND item_path='" + item + "') ORDER BY stepname);");
  }
  std::string data_of(const std::string& name, const std::string& item = "") const {
    return rq(
        "SELECT group_concat(variable,' ') FROM (SELECT variable FROM test_data WHERE test_id="
        "(SELECT id FROM tests WHERE testname='" +
        name + "' AND item_path='" + item + "') ORDER BY variable);");
  }
  // Counts steps and data rows whose test_id names no row in tests, which is what a removal of
  // tests alone would leave behind.
  int orphans() const {
    return std::stoi(rq(
        "SELECT (SELECT count(*) FROM test_steps WHERE test_id NOT IN (SELECT id FROM tests))"
        "+(SELECT count(*) FROM test_data WHERE test_id NOT IN (SELECT id FROM tests));"));
  }
};

}  // namespace

TEST(RollupRun, TheLatestRecordOfEachTestWithItsStepsAndData) {
  Rollup t;
  // A is in both runs: the row with event time 200 must win over the one with 100, and its three
  // steps must replace the older two rather than join them.
  t.put(t.early, "A", "", "FAIL", 100, "old", 2);
  t.put(t.late, "A", "", "PASS", 200, "new", 3);
  t.put(t.late, "it", "", "PASS", 200, "top", 0);
  t.put(t.late, "it", "i1", "PASS", 200, "one", 1);
  t.put(t.late, "it", "i2", "FAIL", 200, "two", 2);
  t.put(t.early, "bare", "", "PASS", 100, "bare", 0);
  // Names that one pattern would both match.
  t.put(t.late, "a_b", "", "PASS", 200, "under", 1);
  // In an SQL LIKE pattern the underscore stands for one character, so a_b would match axb too.
  // The differing counts, 1 and 2, show it if their rows are mixed.
  t.put(t.late, "axb", "", "PASS", 200, "ex", 2);
  // Another target is not rolled up.
  const int other = t.register_run("r3", "2");
  // Its time, 300, is the newest here, so its release alone keeps it out.
  t.put(other, "elsewhere", "", "PASS", 300, "x", 1);

  t.roll();
  EXPECT_EQ(t.row_of("A"), "COMPLETED,PASS,h-new,c-new");
  EXPECT_EQ(t.steps_of("A"), "new0 new1 new2");
  EXPECT_EQ(t.data_of("A"), "new0 new1 new2");
  EXPECT_EQ(t.steps_of("it", "i1"), "one0");
  EXPECT_EQ(t.steps_of("it", "i2"), "two0 two1");
  EXPECT_EQ(t.row_of("it", "i2"), "COMPLETED,FAIL,h-two,c-two");
  EXPECT_EQ(t.row_of("bare"), "COMPLETED,PASS,h-bare,c-bare");
  EXPECT_EQ(t.steps_of("bare"), "");
  EXPECT_EQ(t.steps_of("a_b"), "under0");
  EXPECT_EQ(t.steps_of("axb"), "ex0 ex1");
  EXPECT_EQ(t.row_of("elsewhere"), "");
  // Seven rows: A, it, it/i1, it/i2, bare, a_b and axb.
  EXPECT_EQ(t.rq("SELECT count(*) FROM tests WHERE state!='DELETED';"), "7");
  EXPECT_EQ(dbtest::sqlite3_cmd(t.a.file("main.db"),
                                "SELECT state||','||status FROM runs WHERE runname='rollup';"),
            "new,n/a");

  // Again: the same run, new ids for the copied rows, nothing left behind.
  const int first_run = t.rollup_id();
  const std::string ids_before = t.rq("SELECT group_concat(id) FROM tests WHERE state!='DELETED';");
  t.roll();
  EXPECT_EQ(t.rollup_id(), first_run);
  const std::string ids_after = t.rq("SELECT group_concat(id) FROM tests WHERE state!='DELETED';");
  // New ids mean that the rows were replaced, so steps and data must follow the new ids. The
  // checks below look for rows left under the old ones.
  EXPECT_NE(ids_after, ids_before);
  EXPECT_EQ(t.rq("SELECT count(*) FROM tests WHERE state!='DELETED';"), "7");
  EXPECT_EQ(t.orphans(), 0);
  EXPECT_EQ(t.steps_of("A"), "new0 new1 new2");
  // 3 for A, 1 and 2 for the items, 1 for a_b and 2 for axb make 9. Copies kept from the first
  // roll-up would raise the sum.
  EXPECT_EQ(t.rq("SELECT count(*) FROM test_steps;"), "9");
  EXPECT_EQ(t.rq("SELECT count(*) FROM test_data;"), "9");
}

TEST(RollupRun, NoRunIdCopiesNothing) {
  Rollup t;
  t.put(t.late, "A", "", "PASS", 200, "new", 1);
  DebugLines log(0);
  // A key of the area without a value: the registration gives no id.
  runs::rollup_run({"release", "platform"}, "rollup", "me", {{"release", "1"}}, t.a.area);
  EXPECT_EQ(dbtest::sqlite3_cmd(t.a.file("main.db"), "SELECT count(*) FROM runs WHERE runname="
                                                     "'rollup';"),
            "0");
  // With start position 0, rfind matches the prefix at the beginning of the line and nowhere else.
  for (const auto& l : log.lines) EXPECT_EQ(l.rfind("ERROR", 0), 0u) << log.all();
}
