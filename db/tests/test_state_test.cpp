// Setting test state and status, the roll-up into parent records, the
// running counts and the housekeeping of test rows, on real run databases.
#include "db/test_state.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/state.hpp"
#include "db/runlist.hpp"
#include "db/schema.hpp"
#include "db/test_housekeeping.hpp"
#include "db/test_queries.hpp"
#include "platform/clock.hpp"
#include "run_fixture.hpp"

using dbtest::TestRun;
using zv::Value;

namespace {

// The three columns are joined inside SQL, so a NULL in one of them would make the whole text
// NULL. The status "n/a" has a slash of its own: "RUNNING/n/a/hello" reads as state RUNNING,
// status n/a, comment hello, and an empty comment leaves a trailing slash.
std::string state_of(TestRun& r, std::int64_t id) {
  return r.value(
      "SELECT state||'/'||status||'/'||comment FROM tests WHERE id=" + std::to_string(id) + ";");
}

// Only the id is filled in. That is enough for the renumbering test below, which passes such
// records as the list of a run's tests.
db::test test_with_id(std::int64_t id) {
  db::test t;
  t.id = id;
  return t;
}

// SQLite counts each row inserted, updated or deleted on this connection since it was opened, even
// when an update writes the values already there. Two equal readings therefore prove that no row
// was written in between.
long long total_changes(TestRun& r) { return sqlite3_total_changes64(r.d.db->raw()); }

// Installs a process-wide callback that records how often it ran and what it was last given. The
// callback holds the address of this object, so the object must stay where it was built until the
// destructor has removed the callback.
struct Trigger {
  int calls = 0;
  int run_id = 0;
  std::int64_t test_id = 0;
  // Kept optional so that a change that was not asked for can be told from one that was.
  std::optional<std::string> state, status;
  Trigger() {
    db::set_process_triggers_fn(
        [this](const db::test& rec, const std::optional<std::string>& st,
               const std::optional<std::string>& stat, const zelvar::area&) {
          ++calls;
          run_id = rec.run_id;
          test_id = rec.id;
          state = st;
          status = stat;
        });
  }
  // Clears whatever callback is installed by then, including one that a test put in place of this
  // object's own, so later tests start without a trigger.
  ~Trigger() { db::set_process_triggers_fn(nullptr); }
};

}  // namespace

TEST(TestState, SetByIdChangesOnlyWhatIsGiven) {
  TestRun r;
  Trigger trig;
  const auto id = r.add("t", "", "RUNNING", "n/a");
  // A comment alone: state and status keep the values the row was added with.
  db::test_set_state_status_by_id(*r.h, r.a.area, 1, id, std::nullopt, std::nullopt, "hello");
  EXPECT_EQ(state_of(r, id), "RUNNING/n/a/hello");
  db::test_set_state_status_by_id(*r.h, r.a.area, 1, id, "COMPLETED", "PASS", std::nullopt);
  EXPECT_EQ(state_of(r, id), "COMPLETED/PASS/hello");
  db::test_set_state_status_by_id(*r.h, r.a.area, 1, id, std::nullopt, "FAIL", std::nullopt);
  EXPECT_EQ(state_of(r, id), "COMPLETED/FAIL/hello");
  db::test_set_state_status_by_id(*r.h, r.a.area, 1, id, "KILLED", "ABORT", "bye");
  EXPECT_EQ(state_of(r, id), "KILLED/ABORT/bye");
  // One call per update, counting the first, which changed only the comment.
  EXPECT_EQ(trig.calls, 4);
  EXPECT_EQ(trig.state, "KILLED");

  // With nothing given no row may be written, yet the trigger still runs once.
  const long long before = total_changes(r);
  db::test_set_state_status_by_id(*r.h, r.a.area, 1, id, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(total_changes(r), before);
  EXPECT_EQ(trig.calls, 5);
  EXPECT_EQ(trig.run_id, 1);
  EXPECT_EQ(trig.test_id, id);
  // The trigger is handed the arguments of the call and not the row's contents: the row still says
  // KILLED/ABORT, and both values arrive empty.
  EXPECT_FALSE(trig.state);
  EXPECT_FALSE(trig.status);

  // A failing trigger is reported and leaves the update in place.
  db::set_process_triggers_fn(
      [](const db::test&, const std::optional<std::string>&, const std::optional<std::string>&,
         const zelvar::area&) { throw std::runtime_error("no such command"); });
  testing::internal::CaptureStderr();
  db::test_set_state_status_by_id(*r.h, r.a.area, 1, id, "COMPLETED", "PASS", std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no such command"), std::string::npos) << err;
  // "bye" comes from the earlier KILLED call, since this one gives no comment.
  EXPECT_EQ(state_of(r, id), "COMPLETED/PASS/bye");
}

TEST(TestState, SetByNamePatternAndCurrentState) {
  TestRun r;
  const auto p = r.add("it", "", "RUNNING", "n/a");
  const auto a = r.add("it", "a", "RUNNING", "PASS");
  const auto b = r.add("it", "b", "COMPLETED", "FAIL");
  const auto o = r.add("other", "", "RUNNING", "n/a");
  // The first state and status select rows by their current values, the last two are what gets
  // written. An empty current status does not filter, so the parent with n/a and item a with PASS
  // both change. Item b fails the state test and "other" fails the name test.
  db::set_tests_state_status(*r.h, r.a.area, 1, {"it"}, "RUNNING", std::nullopt, "KILLREQ", "n/a");
  EXPECT_EQ(state_of(r, p), "KILLREQ/n/a/");
  EXPECT_EQ(state_of(r, a), "KILLREQ/n/a/");
  EXPECT_EQ(state_of(r, b), "COMPLETED/FAIL/");
  EXPECT_EQ(state_of(r, o), "RUNNING/n/a/");
  db::set_tests_state_status(*r.h, r.a.area, 1, {"%"}, std::nullopt, std::nullopt, "NOT_STARTED",
                             "n/a");
  // Rows in COMPLETED, KILLREQ and RUNNING must all have moved, as "%" takes every name and no
  // current value is asked for. A row whose state is NULL would not show up here, because != is
  // never true for NULL.
  EXPECT_EQ(r.q("SELECT count(*) FROM tests WHERE state != 'NOT_STARTED';"), "0");
}

TEST(TestState, StatusStateStampsStartTimes) {
  TestRun r;
  const auto id = r.add("t", "", "NOT_STARTED", "n/a");
  // A start time far in the past makes a fresh stamp easy to tell from an untouched one.
  r.q("UPDATE tests SET event_time=1000 WHERE id=" + std::to_string(id) + ";");
  // Status comes before state in this call, the reverse of test_set_state_status_by_id. COMPLETED
  // must leave the start time at 1000.
  db::test_set_status_state(*r.h, r.a.area, 1, id, "n/a", "COMPLETED", std::nullopt);
  EXPECT_EQ(r.q("SELECT event_time, state FROM tests WHERE testname='t';"), "1000|COMPLETED");
  db::test_set_status_state(*r.h, r.a.area, 1, id, "n/a", "REMOTEHOSTSTART", "on host1");
  // The real clock is in use here, so the check can only ask for a later time than 1000, not for
  // an exact one.
  EXPECT_GT(std::stoll(r.q("SELECT event_time FROM tests WHERE testname='t';")), 1000);
  EXPECT_EQ(state_of(r, id), "REMOTEHOSTSTART/n/a/on host1");
}

TEST(TestState, RollUpIntoTheParentRecord) {
  TestRun r;
  const auto p = r.add("it", "", "NOT_STARTED", "n/a");
  const auto a = r.add("it", "a", "COMPLETED", "FAIL");
  const auto b = r.add("it", "b", "NOT_STARTED", "n/a");
  // Reads state, status, pass count and fail count of the parent row in one text, for example
  // "RUNNING/FAIL/0/1" for no passes and one failure.
  auto parent = [&] {
    return r.value(
        "SELECT state||'/'||status||'/'||pass_count||'/'||fail_count FROM tests WHERE "
        "id=" +
        std::to_string(p) + ";");
  };
  // Neither call may touch the parent: the first has an empty item path, which is the parent
  // itself, and the second gives a status that is not rolled up. The return value proves little,
  // as it is false for a roll-up that works too; the parent's row is what counts.
  EXPECT_FALSE(db::roll_up_pass_fail_counts(*r.h, r.a.area, 1, "it", "", "FAIL"));
  EXPECT_FALSE(db::roll_up_pass_fail_counts(*r.h, r.a.area, 1, "it", "a", "KILLED"));
  EXPECT_EQ(parent(), "NOT_STARTED/n/a/0/0");

  // Item a has failed while b has not started, so the parent shows the failure already but stays
  // RUNNING.
  EXPECT_FALSE(db::roll_up_pass_fail_counts(*r.h, r.a.area, 1, "it", "a", "FAIL"));
  EXPECT_EQ(parent(), "RUNNING/FAIL/0/1");

  // The item's own row has to be written before the roll-up, which counts from the item rows. With
  // a at FAIL and b at PASS the counts become 1 and 1, both items are finished, and the failure
  // decides the parent's status.
  r.call("state-status", {"COMPLETED", "PASS", Value(static_cast<long long>(b))});
  db::roll_up_pass_fail_counts(*r.h, r.a.area, 1, "it", "b", "PASS");
  EXPECT_EQ(parent(), "COMPLETED/FAIL/1/1");

  // LAUNCHED and RUNNING, given in the place of a status, move only the parent's state. The item
  // rows are unchanged, so the counts and FAIL stay.
  db::roll_up_pass_fail_counts(*r.h, r.a.area, 1, "it", "b", "LAUNCHED");
  EXPECT_EQ(parent(), "LAUNCHED/FAIL/1/1");
  db::roll_up_pass_fail_counts(*r.h, r.a.area, 1, "it", "b", "RUNNING");
  EXPECT_EQ(parent(), "RUNNING/FAIL/1/1");

  // Both items change to SKIP, and one roll-up brings the counts from 1/1 back to 0/0. They are
  // worked out afresh each time and not added to.
  for (auto id : {a, b})
    r.call("state-status", {"COMPLETED", "SKIP", Value(static_cast<long long>(id))});
  db::roll_up_pass_fail_counts(*r.h, r.a.area, 1, "it", "a", "SKIP");
  EXPECT_EQ(parent(), "COMPLETED/SKIP/0/0");
}

TEST(TestState, RunningCounts) {
  // The same rows must give the same counts whichever way the fixture is opened.
  for (bool local : {true, false}) {
    TestRun r(1, local);
    r.add("it", "", "RUNNING", "n/a");  // parent record, never on a host
    r.add("it", "a", "RUNNING", "n/a", "Linux");
    r.add("it", "b", "LAUNCHED", "n/a", "Linux");
    r.add("solo", "", "REMOTEHOSTSTART", "n/a", "Linux");
    r.add("done", "", "COMPLETED", "PASS", "Linux");
    r.add("wait", "", "NOT_STARTED", "n/a");
    auto& h = *r.h;
    const auto& area = r.a.area;
    // The three are it/a (RUNNING), it/b (LAUNCHED) and solo (REMOTEHOSTSTART). The parent of "it"
    // is RUNNING as well but must not be counted on top of its items.
    EXPECT_EQ(db::get_count_tests_running(h, area, 1), 3);
    EXPECT_EQ(db::get_count_tests_running_for_run_id(h, area, 1), 3);
    EXPECT_EQ(db::get_count_tests_running_for_testname(h, area, 1, "it"), 2);
    EXPECT_EQ(db::get_count_tests_actually_running(h, area, 1), 3);
    // Six rows were added and one of them, done, is finished, which leaves five.
    EXPECT_EQ(db::estimated_tests_remaining(h, area, 1), 5);

    // Job groups are stored by test name in test_meta, apart from the run's test rows, so the
    // count has to bring the two together. Group g1 gives the two active items of "it"; g2 gives 0
    // because its only test has finished. An unknown group and no group also give 0.
    db::get_db(h, area, 0)
        .db->exec("INSERT INTO test_meta (testname, jobgroup) VALUES ('it','g1'),('done','g2');");
    EXPECT_EQ(db::get_count_tests_running_in_jobgroup(h, area, 1, "g1"), 2);
    EXPECT_EQ(db::get_count_tests_running_in_jobgroup(h, area, 1, "g2"), 0);
    EXPECT_EQ(db::get_count_tests_running_in_jobgroup(h, area, 1, "nosuch"), 0);
    EXPECT_EQ(db::get_count_tests_running_in_jobgroup(h, area, 1, std::nullopt), 0);

    // The id is a literal, so this depends on the ids that the rows above were given. For 99,
    // which has no row, the getter returns nothing and not 0.
    db::test_set_top_process_pid(h, area, 1, 30002, 4242);
    EXPECT_EQ(db::test_get_top_process_pid(h, area, 1, 30002), 4242);
    EXPECT_FALSE(db::test_get_top_process_pid(h, area, 1, 99));

    // A test without items, launched and not yet started on its host, counts
    // from its launch on; the parent record of "it" still does not.
    r.add("fresh", "", "LAUNCHED", "n/a");
    // The three from before and "fresh".
    EXPECT_EQ(db::get_count_tests_running_for_run_id(h, area, 1), 4);
    EXPECT_EQ(db::get_count_tests_running(h, area, 1), 4);
  }
}

// Deletion has two stages: delete_test_records only marks rows, and
// delete_old_deleted_test_records later removes marked rows once they are old enough.
TEST(TestHousekeeping, DeleteAndPurge) {
  TestRun r;
  const auto old_id = r.add("old", "", "COMPLETED", "PASS");
  const auto young = r.add("young", "", "COMPLETED", "PASS");
  const auto kept = r.add("kept", "", "COMPLETED", "PASS");
  for (auto id : {old_id, young}) {
    r.d.db->run("INSERT INTO test_steps (test_id, stepname, state) VALUES (?, 's', 'start');",
                {zv::sqlite::Cell(id)});
    r.d.db->run("INSERT INTO test_data (test_id, category, variable) VALUES (?, 'c', 'v');",
                {zv::sqlite::Cell(id)});
    db::delete_test_records(*r.h, r.a.area, 1, id);
  }
  // The row is still there with its state set to DELETED and its status reset to n/a, while its
  // steps and data are marked in their status column.
  EXPECT_EQ(state_of(r, old_id), "DELETED/n/a/");
  EXPECT_EQ(r.q("SELECT DISTINCT status FROM test_steps;"), "DELETED");
  EXPECT_EQ(r.q("SELECT DISTINCT status FROM test_data;"), "DELETED");

  // The clock is frozen before the ages are computed, so that the purge measures from the same
  // moment as the test.
  zv::clock::ScopedFake clock(2e9);
  const std::int64_t now = zv::clock::now_seconds();
  auto age = [&](std::int64_t id, std::int64_t days) {
    r.q("UPDATE tests SET event_time=" + std::to_string(now - days * 86400) +
        " WHERE id=" + std::to_string(id) + ";");
  };
  // The limit lies between 29 and 31 days: at a clock of 2000000000, old starts at 1997321600 and
  // goes, young at 1997494400 and stays. The kept row and the placeholder are older still but were
  // never marked, so age alone must not remove them.
  age(old_id, 31);
  age(young, 29);
  age(kept, 40);
  age(30000, 40);  // the placeholder row
  // The purge is given no run id, so run 1 is listed in the runs table first.
  db::get_db(*r.h, r.a.area, 0)
      .db->exec("INSERT INTO runs (id, runname, state) VALUES (1, 'r1', 'new');");
  db::delete_old_deleted_test_records(*r.h, r.a.area);
  EXPECT_EQ(r.q("SELECT id FROM tests ORDER BY id;"),
            std::to_string(30000) + "\n" + std::to_string(young) + "\n" + std::to_string(kept));
  // Steps and data leave together with their test; those of young remain although they are marked
  // too.
  EXPECT_EQ(r.q("SELECT DISTINCT test_id FROM test_steps;"), std::to_string(young));
  EXPECT_EQ(r.q("SELECT DISTINCT test_id FROM test_data;"), std::to_string(young));
}

TEST(TestHousekeeping, AdjustTestIdsMovesTheirRows) {
  auto c = zv::sqlite::Connection::open(":memory:");
  db::initialize_run_id_db(*c);
  // Run 2 numbers its tests from 60000. Ids 5 and 6 lie below that and have to move, while 60000
  // and 60001 are already taken. Test 5 has one row in each of four tables that refer to it.
  c->exec(
      "INSERT INTO tests (id, run_id, testname) VALUES (5,2,'a'),(6,2,'b'),(60000,2,'x'),"
      "(60001,2,'y');"
      "INSERT INTO test_steps (test_id, stepname) VALUES (5,'s1');"
      "INSERT INTO test_data (test_id, variable) VALUES (5,'v');"
      "INSERT INTO test_rundat (test_id) VALUES (5);"
      "INSERT INTO archives (test_id) VALUES (5);");
  testing::internal::CaptureStderr();
  // Test 5 gets 60002, the first id after the two in use. An id that is already in the run's
  // range, as 60001 is, comes back unchanged.
  EXPECT_EQ(db::adj_test_id(*c, 60000, 5), 60002);
  EXPECT_EQ(db::adj_test_id(*c, 60000, 60001), 60001);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("New test id 60002 selected for test with id 5"), std::string::npos) << err;
  // Rows that still said 5 would belong to no test after the move, so each table must have
  // followed.
  for (const char* t : {"test_steps", "test_data", "test_rundat", "archives"})
    EXPECT_EQ(
        std::get<std::int64_t>(c->query(std::string("SELECT test_id FROM ") + t + ";").at(0).at(0)),
        60002)
        << t;

  // A whole run: the rest of its tests follow into the next free ids.
  db::prep_zelvar_db_adj_test_ids(*c, 2, {test_with_id(6), test_with_id(60000)});
  // With 60002 now held by the former test 5, test 6 lands on 60003.
  EXPECT_EQ(c->query("SELECT id FROM tests WHERE testname='b';").at(0).at(0),
            zv::sqlite::Cell(std::int64_t{60003}));
}

TEST(TestHousekeeping, PrepareZelvarDbForMigration) {
  dbtest::ScratchArea a;
  // A database file is used and not memory, because the result is read back by path.
  auto c = zv::sqlite::Connection::open(a.zelvar_db());
  db::initialize_main_db(*c, a.area);
  db::initialize_run_id_db(*c);
  // Runs 1 and 2 are live and run 3 is deleted, with test rows of all three in one table.
  c->exec(
      "INSERT INTO runs (id, runname, state, event_time) VALUES (1,'r1','new',1),(2,'r2','new',2),"
      "(3,'r3','deleted',3);"
      "INSERT INTO tests (id, run_id, testname) VALUES (1,1,'a'),(2,2,'b'),(3,3,'c'),(4,1,'d');");
  testing::internal::CaptureStderr();
  db::prep_zelvar_db_for_migration(db::dbdat(c, a.zelvar_db()), a.area);
  testing::internal::GetCapturedStderr();
  // Within run 1 the later test is numbered first: d, with id 4, gets 30000 and a, with id 1, gets
  // 30001. Run 2 starts at 60000, and the test of the deleted run keeps id 3.
  EXPECT_EQ(dbtest::sqlite3_cmd(a.zelvar_db(), "SELECT id, testname FROM tests ORDER BY id;"),
            "3|c\n30000|d\n30001|a\n60000|b");
}

TEST(TestHousekeeping, ReplaceTestRecords) {
  TestRun r;
  testing::internal::CaptureStderr();
  // An empty list is still announced, and it clears nothing: the placeholder row remains as the
  // one row. The comparison covers all of stderr, so an extra message would fail it.
  db::replace_test_records(*r.h, r.a.area, 1, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "INFO: migrating test records for run with id 1\n");
  EXPECT_EQ(r.q("SELECT count(*) FROM tests;"), "1");

  db::test t;
  // No row has this id yet. The record must be inserted under it and not under the next free one.
  t.id = 30005;
  t.run_id = 1;
  t.testname = "moved";
  t.state = "COMPLETED";
  t.status = "PASS";
  t.uname = "n/a";
  db::test t2 = t;
  t2.id = 30000;  // replaces the placeholder row
  t2.testname = "first";
  testing::internal::CaptureStderr();
  db::replace_test_records(*r.h, r.a.area, 1, {t, t2});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.q("SELECT id, testname, state FROM tests ORDER BY id;"),
            "30000|first|COMPLETED\n30005|moved|COMPLETED");
}

// A migrated record lands on the row of its id without resetting what the
// record does not carry: a test's item counts and log data stay.
TEST(TestHousekeeping, AReplacedRowKeepsTheColumnsTheRecordDoesNotCarry) {
  TestRun r;
  const std::int64_t id = r.add("items", "", "COMPLETED", "PASS");
  // Set directly in the table, because the record built below gives none of these three columns.
  r.q("UPDATE tests SET pass_count=4, fail_count=1, logdat='kept' WHERE id=" +
      std::to_string(id) + ";");
  db::test t;
  t.id = id;
  t.run_id = 1;
  t.testname = "items";
  t.state = "COMPLETED";
  t.status = "FAIL";
  t.uname = "n/a";
  testing::internal::CaptureStderr();
  db::replace_test_records(*r.h, r.a.area, 1, {t});
  testing::internal::GetCapturedStderr();
  // SQLite's INSERT OR REPLACE would delete the old row and put these columns back to their
  // defaults. Seeing 4, 1 and "kept" beside the new FAIL shows that the row was updated in place.
  EXPECT_EQ(r.q("SELECT status, pass_count, fail_count, logdat FROM tests WHERE id=" +
                std::to_string(id) + ";"),
            "FAIL|4|1|kept");
  // The existing row was reused and no second one added under the same name.
  EXPECT_EQ(r.q("SELECT count(*) FROM tests WHERE testname='items';"), "1");
}

TEST(TestQueries, TestsOfSeveralRuns) {
  // A server serving run 1: run 1 comes from its in-memory copy, run 2 from
  // its file.
  struct Served {
    // The run id is process-wide, so the old value is saved and restored. The object is declared
    // before the fixture, which is therefore built and torn down while run 1 is still set.
    std::optional<int> saved = common::run_id.get();
    Served() { common::run_id.set(1); }
    ~Served() { common::run_id.set(saved); }
  } served;
  TestRun r(1, false);
  // No run is listed yet, so there is nothing to go through.
  EXPECT_TRUE(db::get_tests_for_runs(*r.h, r.a.area, std::nullopt).empty());
  r.add("one", "", "COMPLETED", "PASS");
  {
    // Run 2 is written through a handle of its own and closed again, so that the query further
    // down finds it in the file.
    auto l = db::make_dbstruct(std::nullopt, true);
    db::dbdat two = db::get_db(*l, r.a.area, 2);
    db::general_call(two, "register-test", {2, "two", ""}, r.a.area);
    db::close_all(*l, r.a.area);
  }
  db::get_db(*r.h, r.a.area, 0)
      .db->exec("INSERT INTO runs (id, runname, event_time) VALUES (1,'r1',1),(2,'r2',2);");
  // An empty run list means all listed runs, and false stands for no test pattern. Only testname
  // is asked for, so each row is a vector of one value, and run 2 comes before run 1.
  auto rows =
      db::get_tests_for_runs(*r.h, r.a.area, std::nullopt, false, {}, {}, false, Value("testname"));
  EXPECT_EQ(rows, (zv::ValueList{Value::vector({Value("two")}), Value::vector({Value("one")})}));
  // Run 2 is asked too but has no test called "one". No columns are named this time, and in the
  // default set the test name is the third.
  rows = db::get_tests_for_runs(*r.h, r.a.area, std::vector<std::int64_t>{1, 2}, Value("one"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], Value("one"));
}
