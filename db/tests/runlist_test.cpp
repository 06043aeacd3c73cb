// Run listings and statistics on a scratch area with keys SYSTEM and
// RELEASE, and how a handle set reaches other runs' databases.
#include "db/runlist.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/state.hpp"
#include "db/files.hpp"
#include "db/helpers.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "db/runs.hpp"
#include "fixture.hpp"

using dbtest::KeyArea;
using dbtest::ServingRun;
using dbtest::sqlite3_cmd;
using zv::Value;

namespace {

// A run row written directly, with a chosen id and event time.
void add_run(KeyArea& a, int id, const std::string& name, const std::string& sys,
             const std::string& rel, int event_time, const std::string& state = "new") {
  // The values are pasted between single quotes, so a name, key value or state passed here must
  // not contain one. The sqlite3 command writes straight to the main database file, past any
  // handle set the test holds open.
  const std::string out = sqlite3_cmd(
      a.main_db(), "INSERT INTO runs (id,runname,SYSTEM,RELEASE,state,status,event_time) VALUES (" +
                       std::to_string(id) + ",'" + name + "','" + sys + "','" + rel + "','" +
                       state + "','n/a'," + std::to_string(event_time) + ");");
  // The command prints nothing when the insert succeeds, so any output is its error text. A failed
  // ASSERT leaves only this helper; the calling test carries on and then fails on its own
  // expectations.
  ASSERT_EQ(out, "");
}

// The id column is looked up by name because the key columns come before it: it is at index 2 with
// SYSTEM and RELEASE, and at index 0 in an area without keys. The header must contain "id", since
// the position is dereferenced without a check.
std::vector<std::int64_t> ids_of(const db::header_rows& r) {
  const auto pos = db::field_to_number("id", r.header);
  std::vector<std::int64_t> ids;
  for (const auto& row : r.rows) ids.push_back(row.at(*pos).as_integer());
  return ids;
}

// Standard error of a call.
template <class F>
std::string stderr_of(F&& f) {
  // GoogleTest allows one capture of standard error at a time, so the callable must not start its
  // own, and it must return normally for the capture to be ended.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(RunList, AllRunIdsNewestFirstWithoutRemovedRuns) {
  KeyArea a;
  auto h = a.local();
  add_run(a, 1, "r1", "x86", "a", 100);
  add_run(a, 2, "r2", "x86", "b", 300);
  add_run(a, 3, "r3", "x86", "c", 200);
  add_run(a, 4, "r4", "x86", "d", 400, "deleted");
  auto ids = db::get_all_run_ids(*h, a.area);
  ASSERT_TRUE(ids);
  // Event times 300, 200 and 100 give the order 2, 3, 1, which differs from the id order. Run 4
  // has the newest time but is in state deleted, so it is left out.
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(db::get_num_runs(*h, a.area, "%"), 3);
  EXPECT_EQ(db::get_num_runs(*h, a.area, "r1"), 1);
  EXPECT_EQ(db::get_num_runs(*h, a.area, "nosuch"), 0);
}

// A server's set holds the served run's copy in memory; every other run is
// read from its own file, while a local set always uses its own files.
TEST(RunList, OtherRunsDatabasesComeFromTheirFiles) {
  KeyArea a;
  {
    // Run 2's file is filled and closed through a local set before the server-style set is opened,
    // so the row can only be found later by reading that file. Test ids start at 30000 times the
    // run id, so 60001 is the first one after run 2's placeholder row.
    auto l = a.local();
    db::open_rundb(*l, a.area, 2)
        .db->exec("INSERT INTO tests (id,run_id,testname) VALUES (60001,2,'t2');");
    db::close_all(*l, a.area);
  }
  ServingRun served(1);
  auto h = db::setup(std::nullopt, a.area);
  db::dbdat own = db::get_run_db(*h, a.area, 1);
  // An empty path marks the in-memory working copy, and the next line checks that it is the very
  // connection get_db hands out, not a second copy.
  EXPECT_FALSE(own.path);
  EXPECT_EQ(own.db, db::get_db(*h, a.area, 1).db);
  // This differs from open_rundb, which on a server-style set returns the one working copy
  // whatever run id is asked for. Here a run that is not served must lead to its own file.
  db::dbdat other = db::get_run_db(*h, a.area, 2);
  ASSERT_TRUE(other.path);
  EXPECT_EQ(*other.path, a.file("2.db"));
  EXPECT_EQ(other.db->query("SELECT testname FROM tests WHERE id=60001;").size(), 1u);
  EXPECT_EQ(db::get_run_db(*h, a.area, 2).db, other.db);  // kept open
  // Run id 0 stands for the main database.
  EXPECT_EQ(db::get_run_db(*h, a.area, 0).db, db::open_main(*h, a.area).db);

  auto l = a.local();
  db::dbdat mine = db::get_run_db(*l, a.area, 1);
  ASSERT_TRUE(mine.path);
  EXPECT_EQ(*mine.path, a.file("1.db"));

  // The connections opened to other runs' files belong to the set too, so close_all must close
  // them; the pointer still held in other lets the test see that.
  db::close_all(*h, a.area);
  EXPECT_FALSE(other.db->is_open());
}

TEST(RunList, GetRunsPagesNewestRunsOldestFirst) {
  KeyArea a;
  auto h = a.local();
  // Event times run from 1001 to 1012 in step with the ids, so a higher id is also a newer run.
  for (int i = 1; i <= 12; ++i) add_run(a, i, "r" + std::to_string(i), "x86", "a", 1000 + i);
  const db::header_rows page = db::get_runs(*h, a.area, "%", 10, 0, {});
  EXPECT_EQ(page.header, (std::vector<std::string>{"SYSTEM", "RELEASE", "id", "runname", "state",
                                                   "status", "owner", "event_time"}));
  // The limit picks the ten newest runs, 12 down to 3, and the page is then turned round to show
  // the oldest of them first.
  EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(page.rows.front().at(0), Value("x86"));

  struct Case {
    Value count, offset;
    std::vector<std::int64_t> ids;
  };
  const std::vector<std::int64_t> all{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // A count or offset that is not a number means no limit or no skipping, so "ten" and "x" both
  // give all twelve runs. Offset 5 skips the newest five, 12 to 8, and leaves 1 to 7. Count 2 with
  // offset 1 skips run 12, takes 11 and 10, and shows them as 10, 11.
  for (const Case& c : {Case{"ten", Value(false), all}, Case{Value(false), "x", all},
                        Case{Value(false), 5, {1, 2, 3, 4, 5, 6, 7}}, Case{2, 1, {10, 11}}}) {
    SCOPED_TRACE(c.count.write() + " " + c.offset.write());
    EXPECT_EQ(ids_of(db::get_runs(*h, a.area, "%", c.count, c.offset, {})), c.ids);
  }
  // The result cache hands over an opened database instead of the set.
  EXPECT_EQ(ids_of(db::get_runs(db::open_main(*h, a.area), a.area, "r1%", Value(false),
                                Value(false), {})),
            (std::vector<std::int64_t>{1, 10, 11, 12}));
}

// Each key condition is a list of alternatives: they must not let removed
// runs or runs of another name through.
TEST(RunList, KeyPatternAlternativesStayWithinTheirCondition) {
  KeyArea a;
  auto h = a.local();
  add_run(a, 1, "r1", "x86", "a", 100);
  add_run(a, 2, "r1", "arm", "a", 200, "deleted");
  add_run(a, 3, "r2", "x86", "b", 300);
  add_run(a, 4, "r1", "mips", "c", 400);
  // The pattern "a,b" means RELEASE a or b. If that OR were not kept in its own group, run 2
  // (removed) or run 3 (named r2) could come through; run 4 has the right name but release c.
  EXPECT_EQ(
      ids_of(db::get_runs(*h, a.area, "r1", Value(false), Value(false), {{"RELEASE", "a,b"}})),
      (std::vector<std::int64_t>{1}));
  // Different keys are joined by AND while the alternatives inside one key are joined by OR. Run 4
  // fails both conditions, and run 2 is out as a removed run and as arm.
  EXPECT_EQ(ids_of(db::get_runs(*h, a.area, "r%", Value(false), Value(false),
                                {{"RELEASE", "a,b"}, {"SYSTEM", "x%"}})),
            (std::vector<std::int64_t>{1, 3}));
}

TEST(RunList, GetRunsByPattLikeGlobAndTargets) {
  KeyArea a;
  auto h = a.local();
  add_run(a, 1, "abc", "x86", "a", 100);
  add_run(a, 2, "ABD", "x86", "b", 200);
  add_run(a, 3, "xyz", "arm", "a", 300);
  add_run(a, 4, "abe", "arm", "", 400);
  const std::vector<std::string> keys{"SYSTEM", "RELEASE"};
  const Value no(false);
  // A pattern with % is matched as LIKE, which ignores case for ASCII letters, so ABD is found.
  // The order is newest first, the opposite of a page from get_runs.
  EXPECT_EQ(ids_of(db::get_runs_by_patt(*h, a.area, keys, "a%", std::nullopt, no, no)),
            (std::vector<std::int64_t>{4, 2, 1}));
  // A star makes the pattern a GLOB, which is case-sensitive, so ABD drops out.
  EXPECT_EQ(ids_of(db::get_runs_by_patt(*h, a.area, keys, "a*", std::nullopt, no, no)),
            (std::vector<std::int64_t>{4, 1}));
  // The target is split at the slash and its parts are matched to the keys in the order given:
  // SYSTEM x86, RELEASE anything.
  EXPECT_EQ(ids_of(db::get_runs_by_patt(*h, a.area, keys, "%", "x86/%", no, no)),
            (std::vector<std::int64_t>{2, 1}));
  // A missing part of the target matches only the empty value.
  EXPECT_EQ(ids_of(db::get_runs_by_patt(*h, a.area, keys, "%", "arm", no, no)),
            (std::vector<std::int64_t>{4}));
  // Offset, then limit.
  EXPECT_EQ(ids_of(db::get_runs_by_patt(*h, a.area, keys, "%", std::nullopt, 1, 2)),
            (std::vector<std::int64_t>{3, 2}));
  // With the last argument absent, the 2 is a limit and no longer an offset: the newest two runs,
  // 4 and 3, come back. SQLite reads LIMIT 2 and LIMIT 1,2 in the same way.
  EXPECT_EQ(ids_of(db::get_runs_by_patt(*h, a.area, keys, "%", std::nullopt, 2, no)),
            (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(ids_of(db::get_run_ids_matching(*h, a.area, keys, "arm/a", no)),
            (std::vector<std::int64_t>{3}));

  auto ids = db::get_run_ids_matching_target(*h, a.area, keys, "x86/%", no, "%", no, no, no);
  // Sorted first because the order of these ids is not what is being checked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
  // No run has the target sparc, and naming run 1 in the id list does not bring it in.
  EXPECT_EQ(
      db::get_run_ids_matching_target(*h, a.area, keys, "sparc", Value::list({1}), "%", no, no, no),
      std::vector<std::int64_t>{});
}

TEST(RunList, TargetsAreDistinct) {
  KeyArea a;
  auto h = a.local();
  add_run(a, 1, "r1", "x86", "a", 100);
  add_run(a, 2, "r2", "x86", "a", 200);
  add_run(a, 3, "r3", "arm", "a", 300);
  add_run(a, 4, "r4", "mips", "a", 400, "deleted");
  auto t = db::get_targets(*h, a.area);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->header, (std::vector<std::string>{"SYSTEM", "RELEASE"}));
  // Runs 1 and 2 share x86/a and give one row; mips belongs only to a removed run and does not
  // appear.
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0], (zv::ValueList{"arm", "a"}));
  EXPECT_EQ(t->rows[1], (zv::ValueList{"x86", "a"}));
}

// Names that are not keys never reach the SQL text.
TEST(RunList, NamesThatAreNotKeysGiveNeutralResults) {
  KeyArea a;
  auto h = a.local();
  add_run(a, 1, "r1", "x86", "a", 100);
  const Value no(false);
  // The first name is a real column of runs, so SQL would accept it, and only a comparison with
  // the area's keys can refuse it. The second carries a statement that would drop the table.
  for (const std::string bad : {"state", "RELEASE; DROP TABLE runs"}) {
    SCOPED_TRACE(bad);
    const std::string line = "ERROR: \"" + bad + "\" is not a key of this run area";
    db::header_rows r;
    EXPECT_NE(stderr_of([&] {
                r = db::get_runs(*h, a.area, "%", no, no, {{bad, "%"}});
              }).find(line),
              std::string::npos);
    EXPECT_TRUE(r.rows.empty());
    // The header keeps its two keys and six standard columns even when the query is refused, so a
    // caller can still look up a column by name.
    EXPECT_EQ(r.header.size(), 8u);
    EXPECT_NE(stderr_of([&] {
                r = db::get_runs_by_patt(*h, a.area, {"SYSTEM", bad}, "%", std::nullopt, no, no);
              }).find(line),
              std::string::npos);
    EXPECT_TRUE(r.rows.empty());
    // Starts non-empty so that the empty result checked below must come from the call; the "x"
    // further down serves the same purpose.
    std::vector<std::int64_t> ids{7};
    EXPECT_NE(stderr_of([&] {
                ids = db::get_run_ids_matching_target(*h, a.area, {bad}, "%", no, "%", no, no, no);
              }).find(line),
              std::string::npos);
    EXPECT_TRUE(ids.empty());
    Value v("x");
    EXPECT_NE(stderr_of([&] { v = db::get_run_key_val(*h, a.area, 1, bad); }).find(line),
              std::string::npos);
    EXPECT_EQ(v, Value(false));
    std::optional<std::int64_t> id;
    // One valid key does not save the call: the whole registration is refused and no id is given.
    EXPECT_NE(stderr_of([&] {
                id = db::register_run(*h, a.area, {{"SYSTEM", "x86"}, {bad, "b"}}, "r9", "new",
                                      "n/a", "me");
              }).find(line),
              std::string::npos);
    EXPECT_FALSE(id);
  }
  // After both rounds the table still exists and holds the one original row, so neither the DROP
  // nor the refused registration of r9 took effect.
  EXPECT_EQ(sqlite3_cmd(a.main_db(), "SELECT id, runname, state FROM runs;"), "1|r1|new");
}

TEST(RunList, RunStatsCountCompletedTestsByStatus) {
  KeyArea a;
  auto h = a.local();
  add_run(a, 1, "r1", "x86", "a", 100);
  add_run(a, 2, "r2", "x86", "b", 200);
  add_run(a, 3, "r3", "x86", "c", 300, "deleted");
  for (int run : {1, 2}) {
    auto d = db::open_rundb(*h, a.area, run);
    db::general_call(d, "register-test", {run, "t1", ""}, a.area);
    d.db->exec("UPDATE tests SET state='COMPLETED', status='PASS' WHERE testname='t1';");
  }
  // A test that is not completed is counted under its state, here RUNNING, and not under its
  // status n/a. Completed tests are counted under their status, PASS.
  db::open_rundb(*h, a.area, 2)
      .db->exec(
          "INSERT INTO tests (run_id,testname,state,status) VALUES (2,'t2','RUNNING','n/a');");
  using S = db::run_stat;
  // The placeholder row of each run file (DELETED) is not counted.
  EXPECT_EQ(db::get_run_stats(*h, a.area), (std::vector<S>{{"Totals", "PASS", 2},
                                                           {"Totals", "RUNNING", 1},
                                                           {"r1", "PASS", 1},
                                                           {"r2", "PASS", 1},
                                                           {"r2", "RUNNING", 1}}));
}

// A server serving run 1 counts run 2 from run 2's file, not from its own
// working copy.
TEST(RunList, RunStatsOnAServerReadOtherRunsFiles) {
  KeyArea a;
  {
    auto l = a.local();
    add_run(a, 1, "r1", "x86", "a", 100);
    add_run(a, 2, "r2", "x86", "b", 200);
    db::general_call(db::open_rundb(*l, a.area, 1), "register-test", {1, "t1", ""}, a.area);
    auto d2 = db::open_rundb(*l, a.area, 2);
    db::general_call(d2, "register-test", {2, "t1", ""}, a.area);
    db::general_call(d2, "register-test", {2, "t2", ""}, a.area);
    d2.db->exec("UPDATE tests SET state='COMPLETED', status='FAIL' WHERE testname LIKE 't%';");
    db::close_all(*l, a.area);
  }
  ServingRun served(1);
  auto h = db::setup(std::nullopt, a.area);
  // Only the working copy knows of this change.
  db::get_db(*h, a.area, 1).db->exec("UPDATE tests SET state='RUNNING' WHERE testname='t1';");
  using S = db::run_stat;
  // Nothing has been written back, so RUNNING for r1 can only come from the working copy. If run 2
  // were read from that copy as well, r2 would show one RUNNING test instead of two FAIL.
  EXPECT_EQ(db::get_run_stats(*h, a.area), (std::vector<S>{{"Totals", "FAIL", 2},
                                                           {"Totals", "RUNNING", 1},
                                                           {"r1", "RUNNING", 1},
                                                           {"r2", "FAIL", 2}}));
  db::close_all(*h, a.area);
}

TEST(RunList, PrevRunIdsShareTheTargetAndAreNotRemoved) {
  KeyArea a;
  auto l = a.local();
  add_run(a, 1, "r1", "x86", "a", 100);
  add_run(a, 2, "r2", "x86", "a", 200);
  add_run(a, 3, "r3", "x86", "a", 300, "deleted");
  add_run(a, 4, "r4", "x86", "b", 400);
  add_run(a, 5, "r5", "x86", "a", 500);
  // Run 4 is the only run with target x86/b, so it has no others to list.
  EXPECT_EQ(db::get_prev_run_ids(*l, a.area, 4), std::vector<std::int64_t>{});
  auto prev = db::get_prev_run_ids(*l, a.area, 5);
  std::sort(prev.begin(), prev.end());
  // Runs 1, 2, 3 and 5 share x86/a; run 3 is removed and run 5 is the one asked about.
  EXPECT_EQ(prev, (std::vector<std::int64_t>{1, 2}));
  // An id that no run has gives an empty list, not an error.
  EXPECT_EQ(db::get_prev_run_ids(*l, a.area, 99), std::vector<std::int64_t>{});
  // A server's set answers from its own main database, asking no server.
  ServingRun served(5);
  auto h = db::setup(std::nullopt, a.area);
  prev = db::get_prev_run_ids(*h, a.area, 5);
  std::sort(prev.begin(), prev.end());
  EXPECT_EQ(prev, (std::vector<std::int64_t>{1, 2}));
  db::close_all(*h, a.area);
}

// An area without keys builds its statements without empty parts.
TEST(RunList, AreaWithoutKeys) {
  KeyArea a(std::vector<std::string>{});
  auto h = a.local();
  auto id1 = db::register_run(*h, a.area, {}, "r1", "new", "n/a", "me");
  auto id2 = db::register_run(*h, a.area, {}, "r2", "new", "n/a", "me");
  ASSERT_TRUE(id1 && id2);
  // Registering the same name and keys again returns the existing id and adds no row, which is why
  // two rows are expected below.
  EXPECT_EQ(db::register_run(*h, a.area, {}, "r1", "new", "n/a", "me"), id1);
  const Value no(false);
  const auto r = db::get_runs(*h, a.area, "%", no, no, {});
  EXPECT_EQ(r.header, db::std_run_fields);
  EXPECT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(db::get_runs_by_patt(*h, a.area, {}, "r1", std::nullopt, no, no).rows.size(), 1u);
  // With no keys, an empty target lets both runs through and the name pattern alone picks r2.
  EXPECT_EQ(db::get_run_ids_matching_target(*h, a.area, {}, "", no, "r2", no, no, no),
            std::vector<std::int64_t>{*id2});
  // Without keys all runs share the same empty target, so r2 is listed for r1 although it was
  // registered later: the choice does not depend on age.
  EXPECT_EQ(db::get_prev_run_ids(*h, a.area, static_cast<int>(*id1)),
            std::vector<std::int64_t>{*id2});
  auto t = db::get_targets(*h, a.area);
  ASSERT_TRUE(t);
  // Both runs collapse into a single target that has no key values.
  EXPECT_EQ(t->rows.size(), 1u);
  auto info = db::get_run_info(*h, a.area, static_cast<int>(*id1));
  ASSERT_TRUE(info.row);
  // No key columns come first here, so runname is at index 1, right after id.
  EXPECT_EQ(info.row->at(1), Value("r1"));
}
