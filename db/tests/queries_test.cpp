// Named statements run on a real run database.
#include "db/queries.hpp"

#include <gtest/gtest.h>

#include "db/files.hpp"
#include "db/rundb.hpp"
#include "fixture.hpp"

using dbtest::ScratchArea;
using dbtest::sqlite3_cmd;
using zv::Value;

namespace {
// Members are initialised in the order they are declared: the area must exist before the handle,
// and the handle before run 1 is opened through it.
struct RunFile {
  ScratchArea a;
  std::shared_ptr<db::dbstruct> h = db::make_dbstruct(std::nullopt, true);
  db::dbdat d = db::open_rundb(*h, a.area, 1);
  // Goes through the sqlite3 command and not through d, so it sees only what a named statement has
  // committed to the file.
  std::string q(const std::string& sql) { return sqlite3_cmd(a.file("1.db"), sql); }
  void call(const std::string& name, const zv::ValueList& params) {
    db::general_call(d, name, params, a.area);
  }
};
}  // namespace

TEST(NamedStatements, TableHasEveryStatementAndNoSpecialOnes) {
  // An exact count, so adding or removing a statement means changing this number too.
  EXPECT_EQ(db::queries().size(), 26u);
  EXPECT_EQ(db::lookup_query("set-test-status"), "UPDATE tests SET status=? WHERE id=?;");
  EXPECT_FALSE(db::lookup_query("login"));
  // Special queries are known by name but have no SQL text in the table, so a lookup must come
  // back empty for each.
  for (const auto& s : db::special_queries()) EXPECT_FALSE(db::lookup_query(s)) << s;
}

TEST(NamedStatements, RegisterAndSetStateStatus) {
  RunFile r;
  r.call("register-test", {1, "t1", ""});
  r.call("register-test", {1, "t1", ""});
  // Registering the same test twice leaves one row. Its id is the first after 30000, the start of
  // the range of run 1.
  EXPECT_EQ(r.q("SELECT id, state, status FROM tests WHERE testname='t1';"),
            "30001|NOT_STARTED|n/a");
  r.call("state-status", {"RUNNING", "PASS", 30001});
  EXPECT_EQ(r.q("SELECT state, status FROM tests WHERE id=30001;"), "RUNNING|PASS");
  r.call("set-test-status", {"FAIL", 30001});
  r.call("set-test-state", {"COMPLETED", 30001});
  EXPECT_EQ(r.q("SELECT state, status FROM tests WHERE id=30001;"), "COMPLETED|FAIL");
  // A value is bound, never part of the statement.
  r.call("state-status-msg", {"KILLED", "ABORT", "x'); DROP TABLE tests; --", 30001});
  EXPECT_EQ(r.q("SELECT comment FROM tests WHERE id=30001;"), "x'); DROP TABLE tests; --");
  // An unknown name and a parameter list that is too short both throw. The state checked
  // afterwards is still KILLED, so the short call changed nothing.
  EXPECT_THROW(r.call("no-such-statement", {1}), std::exception);
  EXPECT_THROW(r.call("state-status", {"RUNNING"}), std::exception);
  EXPECT_EQ(r.q("SELECT state FROM tests WHERE id=30001;"), "KILLED");
}

TEST(NamedStatements, RollUpOfIteratedTests) {
  RunFile r;
  for (const char* item : {"", "a", "b"}) r.call("register-test", {1, "it", item});
  r.call("register-test", {1, "plain", ""});
  // A test without items gets counts of 0.
  r.call("update-pass-fail-counts", {"plain", "plain", "plain"});
  EXPECT_EQ(r.q("SELECT pass_count, fail_count FROM tests WHERE testname='plain';"), "0|0");

  r.q("UPDATE tests SET state='COMPLETED', status='PASS' WHERE testname='it' AND item_path='a';"
      "UPDATE tests SET state='COMPLETED', status='PASS' WHERE testname='it' AND item_path='b';");
  // The counts have to be brought up to date first, because the roll-up of the parent works from
  // them. Two passed items give pass_count 2 and COMPLETED|PASS.
  r.call("update-pass-fail-counts", {"it", "it", "it"});
  r.call("top-test-set-per-pf-counts", {"it", 1, "it", "it", "it"});
  EXPECT_EQ(
      r.q("SELECT state, status, pass_count FROM tests WHERE testname='it' AND item_path='';"),
      "COMPLETED|PASS|2");

  // Putting one item back to NOT_STARTED shows that a finished parent is opened again: the next
  // roll-up moves it from COMPLETED to RUNNING.
  r.q("UPDATE tests SET state='NOT_STARTED', status='n/a' WHERE testname='it' AND item_path='b';");
  r.call("update-pass-fail-counts", {"it", "it", "it"});
  r.call("top-test-set-per-pf-counts", {"it", 1, "it", "it", "it"});
  EXPECT_EQ(r.q("SELECT state, status FROM tests WHERE testname='it' AND item_path='';"),
            "RUNNING|FAIL");

  // update-test-state leaves the parent row of an iterated test alone.
  r.call("update-test-state", {"KILLREQ", "RUNNING", 1, "it", "it"});
  // The KILLREQ sent for the whole test does not reach this row, whose state is derived from its
  // items.
  EXPECT_EQ(r.q("SELECT state FROM tests WHERE testname='it' AND item_path='';"), "RUNNING");
}

TEST(NamedStatements, TestDataRollupKeepsWarn) {
  RunFile r;
  r.call("register-test", {1, "t", ""});
  r.call("set-test-status", {"WARN", 30001});
  // Three passes and no failure would give PASS, but a WARN already set is kept.
  r.call("pass-fail-counts", {3, 0, 30001});
  r.call("test_data-pf-rollup", {30001, 30001, 30001, 30001});
  EXPECT_EQ(r.q("SELECT status FROM tests WHERE id=30001;"), "WARN");
  // The counts stay at 3 and 0; only the starting status changes, and now the same roll-up gives
  // PASS.
  r.call("set-test-status", {"n/a", 30001});
  r.call("test_data-pf-rollup", {30001, 30001, 30001, 30001});
  EXPECT_EQ(r.q("SELECT status FROM tests WHERE id=30001;"), "PASS");
  // A single failure outweighs the three passes.
  r.call("pass-fail-counts", {3, 1, 30001});
  r.call("test_data-pf-rollup", {30001, 30001, 30001, 30001});
  EXPECT_EQ(r.q("SELECT status FROM tests WHERE id=30001;"), "FAIL");
}

TEST(NamedStatements, TestIdPastTheRunsRangeIsReported) {
  RunFile r;
  // Takes the last id that belongs to run 1, so the next registration gets 59999+1 = 60000, where
  // the range of run 2 begins.
  r.q("INSERT INTO tests (id, run_id, testname) VALUES (59999, 1, 'last');");
  testing::internal::CaptureStderr();
  r.call("register-test", {1, "one-too-many", ""});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: test id 60000 of run 1"), std::string::npos) << err;
}
