// Registering and reading runs, run keys and area variables, on a scratch
// area with keys SYSTEM and RELEASE, checked with the sqlite3 command.
#include "db/runs.hpp"

#include <gtest/gtest.h>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "db/runkeys.hpp"
#include "db/state.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"

using dbtest::KeyArea;
using dbtest::sqlite3_cmd;
using zv::Value;

namespace {

// One value for each of the two keys, in the area's key order. The tests expect the whole list
// back from get_key_val_pairs, and "x86/beta" and "x86|beta" in their expected texts, so a change
// here has to be carried into those strings.
const db::keyval_list x86_beta{{"SYSTEM", "x86"}, {"RELEASE", "beta"}};

// Returns only the captured text, so a callable hands out its own result through a variable
// captured by reference. The callable has to return normally: a throw would leave the capture on,
// and googletest allows one stderr capture at a time.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Sets the debug level for one scope. The member initialiser reads the old level before the
// constructor body changes it, and the destructor puts it back even when an ASSERT returns early.
// Copying is deleted because a second destructor would restore the level once more, at the wrong
// moment.
struct ScopedVerbosity {
  debug::Level saved = debug::verbosity();
  explicit ScopedVerbosity(int v) { debug::set_verbosity(v); }
  ~ScopedVerbosity() { debug::set_verbosity(saved); }
  ScopedVerbosity(const ScopedVerbosity&) = delete;
  ScopedVerbosity& operator=(const ScopedVerbosity&) = delete;
};

}  // namespace

TEST(RunRegistration, SameNameAndTargetGiveTheSameRun) {
  KeyArea a;
  auto h = a.local();
  auto id = db::register_run(*h, a.area, x86_beta, "r1", "new", "n/a", "me");
  ASSERT_TRUE(id);
  // The name and the key values decide which run is meant. State, status and owner differ here on
  // purpose, and the row read next still holds those of the first call.
  EXPECT_EQ(db::register_run(*h, a.area, x86_beta, "r1", "running", "PASS", "you"), id);
  EXPECT_EQ(
      sqlite3_cmd(a.main_db(), "SELECT id,SYSTEM,RELEASE,runname,state,status,owner FROM runs;"),
      std::to_string(*id) + "|x86|beta|r1|new|n/a|me");
}

TEST(RunRegistration, RemovalAndRevival) {
  KeyArea a;
  auto h = a.local();
  const int id =
      static_cast<int>(*db::register_run(*h, a.area, x86_beta, "r1", "new", "n/a", "me"));
  db::set_comment_for_run(*h, a.area, id, "a comment");
  // Opening the run file also seeds it with a placeholder test. For run 1 that row is 30000, so t1
  // becomes 30001, the id used in the inserts below.
  auto d = db::open_rundb(*h, a.area, id);
  db::general_call(d, "register-test", {id, "t1", ""}, a.area);
  // The UPDATE has no WHERE, so the placeholder row gets a comment too and the later check can
  // show that removal clears both.
  d.db->exec(
      "UPDATE tests SET comment='c';"
      "INSERT INTO test_steps (test_id,stepname) VALUES (30001,'s1');"
      "INSERT INTO test_data (test_id,variable,value) VALUES (30001,'v',1);");
  db::delete_run(*h, a.area, id);
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT state, comment FROM runs;"), "deleted|");
  const std::string file = a.file(std::to_string(id) + ".db");
  // DISTINCT folds the rows together: a single line of output means that every test row has the
  // state DELETED and an empty comment. The count of 2 that follows shows that the rows were
  // marked, not removed, while steps and data are really deleted.
  EXPECT_EQ(sqlite3_cmd(file, "SELECT DISTINCT state, comment FROM tests;"), "DELETED|");
  EXPECT_EQ(sqlite3_cmd(file, "SELECT count(*) FROM tests;"), "2");
  EXPECT_EQ(sqlite3_cmd(
                file, "SELECT (SELECT count(*) FROM test_steps)+(SELECT count(*) FROM test_data);"),
            "0");
  // For a deleted run the header still comes back but the row is empty, so callers must test row
  // before using it. Eight is the two keys plus six further columns.
  auto info = db::get_run_info(*h, a.area, id);
  EXPECT_EQ(info.header.size(), 8u);
  EXPECT_FALSE(info.row);

  // An event time of 5 lies far in the past, so a renewed time shows without waiting for the clock
  // to tick. The empty output shows that the command reported no error.
  ASSERT_EQ(sqlite3_cmd(a.main_db(), "UPDATE runs SET event_time=5;"), "");
  // Registering a deleted run again keeps its id but, unlike the repeat on a live run, takes over
  // the new state and status and renews the event time.
  EXPECT_EQ(db::register_run(*h, a.area, x86_beta, "r1", "again", "PASS", "me"), id);
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT state, status, event_time > 5 FROM runs;"),
            "again|PASS|1");
}

TEST(RunRegistration, MissingNameOrValueWritesNothing) {
  KeyArea a;
  auto h = a.local();
  struct Case {
    std::optional<std::string> name;
    db::keyval_list kvs;
  };
  for (const Case& c :
       {Case{std::nullopt, x86_beta}, Case{"r1", {{"SYSTEM", "x86"}, {"RELEASE", std::nullopt}}}}) {
    // Starts with a value, so the empty result checked below must have come from the call.
    std::optional<std::int64_t> id{1};
    EXPECT_NE(stderr_of([&] {
                id = db::register_run(*h, a.area, c.kvs, c.name, "new", "n/a", "me");
              }).find("ERROR: Called without all necessary keys"),
              std::string::npos);
    EXPECT_FALSE(id);
  }
  // Both cases share one area, so this single count covers the missing name and the missing key
  // value.
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT count(*) FROM runs;"), "0");
}

TEST(RunRecords, InfoLockStatusAndName) {
  KeyArea a;
  auto h = a.local();
  const int id =
      static_cast<int>(*db::register_run(*h, a.area, x86_beta, "r1", "new", "n/a", "me"));
  auto info = db::get_run_info(*h, a.area, id);
  ASSERT_TRUE(info.row);
  // The key columns come first in the row, in key order; other columns are better found by name
  // through the header.
  EXPECT_EQ(info.row->at(0), Value("x86"));
  EXPECT_EQ(info.row->at(1), Value("beta"));
  EXPECT_EQ(db::get_value_by_header(*info.row, info.header, "runname"), Value("r1"));

  // With both flags false the run is locked; the last flag set to true unlocks it. The log is read
  // between the two calls, while it holds one entry.
  db::lock_unlock_run(*h, a.area, id, false, false, "me");
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT state FROM runs;"), "locked");
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT user, args FROM access_log;"),
            "me|locked " + std::to_string(id));
  db::lock_unlock_run(*h, a.area, id, false, true, "me");
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT state FROM runs;"), "unlocked");

  db::set_run_status(*h, a.area, id, "FAIL", std::nullopt);
  EXPECT_EQ(db::get_run_status(*h, a.area, id), "FAIL");
  db::set_run_status(*h, a.area, id, "PASS", "all good");
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT status, comment FROM runs;"), "PASS|all good");
  EXPECT_EQ(db::get_run_name_from_id(*h, a.area, id), "r1");
  ASSERT_EQ(sqlite3_cmd(a.main_db(), "UPDATE runs SET event_time=5;"), "");
  db::update_run_event_time(*h, a.area, id);
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT event_time > 5 FROM runs;"), "1");

  // An unknown run id is no error: the status falls back to the text "n/a", the name to an empty
  // optional.
  EXPECT_EQ(db::get_run_status(*h, a.area, 999), "n/a");
  EXPECT_EQ(db::get_run_name_from_id(*h, a.area, 999), std::nullopt);

  auto [text, header] = runs::get_std_run_fields({"SYSTEM", "RELEASE"}, db::std_run_fields);
  EXPECT_EQ(text, "SYSTEM,RELEASE,id,runname,state,status,owner,event_time");
  EXPECT_EQ(header, (std::vector<std::string>{"SYSTEM", "RELEASE", "id", "runname", "state",
                                              "status", "owner", "event_time"}));
}

TEST(RunKeys, KeysValuesAndTargets) {
  KeyArea a;
  auto h = a.local();
  const int id =
      static_cast<int>(*db::register_run(*h, a.area, x86_beta, "r1", "new", "n/a", "me"));
  EXPECT_EQ(db::get_keys(*h, a.area), (std::vector<std::string>{"SYSTEM", "RELEASE"}));
  EXPECT_EQ(db::get_key_val_pairs(*h, a.area, id), x86_beta);
  EXPECT_EQ(db::get_target(*h, a.area, id), "x86/beta");
  EXPECT_EQ(db::get_run_key_val(*h, a.area, id, "RELEASE"), Value("beta"));
  // A key column that is NULL turns into "-na-" in the target, but into the value false when read
  // alone. The target was already read for this run above, so this also shows that the earlier
  // answer is not simply repeated.
  ASSERT_EQ(sqlite3_cmd(a.main_db(), "UPDATE runs SET RELEASE=NULL;"), "");
  EXPECT_EQ(db::get_target(*h, a.area, id), "x86/-na-");
  EXPECT_EQ(db::get_run_key_val(*h, a.area, id, "RELEASE"), Value(false));

  // Plants an entry for a run id that does not exist. get_target must not answer from it: it
  // returns an empty text and overwrites the entry with an empty list.
  common::keyvals.with([](auto& t) { t[4242] = {"stale"}; });
  EXPECT_EQ(db::get_target(*h, a.area, 4242), "");
  EXPECT_EQ(common::keyvals.with([](auto& t) { return t.at(4242); }), std::vector<std::string>{});
  EXPECT_TRUE(db::get_key_val_pairs(*h, a.area, 4242).empty());
  // The table is shared by the whole process and not tied to this scratch area, so the planted id
  // is taken out again for the tests that follow.
  common::keyvals.with([](auto& t) { t.erase(4242); });
}

// A failed read of the keys is reported, and the write-back of the main
// tables does not go on without the key columns.
TEST(RunKeys, UnreadableKeysAreReported) {
  KeyArea a;
  auto h = a.local();
  ASSERT_EQ(sqlite3_cmd(a.main_db(), "DROP TABLE keys;"), "");
  // Both results start with the opposite of what is expected, so the checks prove that the failed
  // read set them.
  bool ok = true;
  std::vector<std::string> keys{"x"};
  EXPECT_NE(stderr_of([&] {
              keys = db::get_keys(*h, a.area, &ok);
            }).find("ERROR: sqlite3 issue in db:with-db"),
            std::string::npos);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(keys.empty());
}

TEST(RunVars, SetGetAndDelete) {
  KeyArea a;
  auto h = a.local();
  db::set_var(*h, a.area, "v", "1");
  db::set_var(*h, a.area, "v", "42");
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT val FROM metadat WHERE var='v';"), "42");
  struct Case {
    std::string text;
    Value value;
  };
  // Variables are stored as text and get their type on reading: "42" comes back as an integer,
  // "0.5" as a real, "abc" as text. The kind is compared separately, so the check does not depend
  // on how equality treats different kinds.
  for (const Case& c : {Case{"42", 42}, Case{"0.5", 0.5}, Case{"abc", "abc"}}) {
    db::set_var(*h, a.area, "v", c.text);
    const Value got = db::get_var(*h, a.area, "v");
    EXPECT_EQ(got, c.value) << c.text;
    EXPECT_EQ(got.kind(), c.value.kind()) << c.text;
  }
  // A variable that is not there reads as false, the same answer as after del_var.
  EXPECT_EQ(db::get_var(*h, a.area, "missing"), Value(false));
  db::del_var(*h, a.area, "v");
  EXPECT_EQ(db::get_var(*h, a.area, "v"), Value(false));
}

// The throttle estimate is printed only when it moved by more than 0.08.
TEST(RunVars, ThrottleLinePrintedOnlyOnLargeMoves) {
  KeyArea a;
  auto h = a.local();
  zv::clock::ScopedFake clock;  // no time passes: each read halves the estimate
  ScopedVerbosity v(4);
  struct Case {
    double delta, printed;
    bool expect;
  };
  // The halved estimate is compared with the last printed one: 1.0 becomes 0.5, a move of 0.5,
  // printed; 0.1 becomes 0.05 against 0.1, a move of 0.05, silent; 0.3 becomes 0.15 against 0,
  // printed; 0.1 becomes 0.05 against 0, silent.
  for (const Case& c :
       {Case{1.0, 1.0, true}, Case{0.1, 0.1, false}, Case{0.3, 0.0, true}, Case{0.1, 0.0, false}}) {
    {
      // The lock ends with this inner block, before get_var runs and updates the same two globals.
      std::lock_guard lock(db::global_delta_mutex);
      db::global_delta = c.delta;
      db::last_global_delta_printed = c.printed;
    }
    const std::string err = stderr_of([&] { db::get_var(*h, a.area, "x"); });
    EXPECT_EQ(err.find("launch throttle factor=") != std::string::npos, c.expect) << c.delta;
    std::lock_guard lock(db::global_delta_mutex);
    EXPECT_DOUBLE_EQ(db::global_delta, c.delta / 2);
    // The remembered value moves only when a line is printed. Small steps therefore add up until
    // their sum passes the limit.
    EXPECT_DOUBLE_EQ(db::last_global_delta_printed, c.expect ? c.delta / 2 : c.printed);
  }
  // These globals outlive the test, so they go back to zero.
  std::lock_guard lock(db::global_delta_mutex);
  db::global_delta = 0;
  db::last_global_delta_printed = 0;
}

// A server's working copy holds the served run only: removing another run
// changes that run's file and leaves the copy alone.
TEST(RunRegistration, RemovalOnAServerChangesTheRemovedRunOnly) {
  KeyArea a;
  int r1 = 0, r2 = 0;
  {
    auto l = a.local();
    r1 = static_cast<int>(*db::register_run(*l, a.area, x86_beta, "r1", "new", "n/a", "me"));
    r2 = static_cast<int>(*db::register_run(*l, a.area, x86_beta, "r2", "new", "n/a", "me"));
    // Run r2 gets a test with the same name, t1, that r1 gets later, so a removal that matched by
    // name alone in the wrong database would show.
    db::general_call(db::open_rundb(*l, a.area, r2), "register-test", {r2, "t1", ""}, a.area);
    // The local handle is closed before the serving part starts, so that part begins from what is
    // in the files.
    db::close_all(*l, a.area);
  }
  dbtest::ServingRun served(r1);
  auto h = db::setup(std::nullopt, a.area);
  auto work = db::get_db(*h, a.area, r1);
  db::general_call(work, "register-test", {r1, "t1", ""}, a.area);
  db::delete_run(*h, a.area, r2);
  // Read from the working copy itself: t1 of the served run must be untouched by the removal of
  // r2.
  EXPECT_EQ(zv::sqlite::to_text(
                work.db->query("SELECT state FROM tests WHERE testname='t1';").at(0).at(0)),
            "NOT_STARTED");
  EXPECT_EQ(sqlite3_cmd(a.file(std::to_string(r2) + ".db"), "SELECT DISTINCT state FROM tests;"),
            "DELETED");
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT runname, state FROM runs ORDER BY id;"),
            "r1|new\nr2|deleted");
  db::close_all(*h, a.area);
}
