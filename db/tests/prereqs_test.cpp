// Prerequisites under the waiting modes, item maps, the latest records of a
// test in earlier runs of its target, and the small scheduler queries, on a
// scratch area with keys SYSTEM and RELEASE.
#include "db/prereqs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/state.hpp"
#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"

using dbtest::KeyArea;
using dbtest::sqlite3_cmd;
using zv::Value;

namespace {

// One test record as a case gives it; an empty item_path means the test itself and not one of its
// items.
struct Rec {
  std::string testname, item_path, state, status;
};

// Registers the test through the named statement and sets its state and
// status; returns its id.
std::int64_t add_test(const db::dbdat& d, const zelvar::area& area, int run_id, const Rec& r,
                      std::int64_t event_time = 0) {
  db::general_call(d, "register-test", {run_id, r.testname, r.item_path}, area);
  // No run id is needed in the condition, because each run has a file of its own and d is open on
  // just one.
  const auto rows = d.db->query("SELECT id FROM tests WHERE testname=? AND item_path=?;",
                                {zv::sqlite::Cell(r.testname), zv::sqlite::Cell(r.item_path)});
  // at() throws if registration left no row, so a failed setup ends the test instead of carrying
  // on with a wrong id.
  const std::int64_t id = std::get<std::int64_t>(rows.at(0).at(0));
  db::general_call(d, "state-status", {r.state, r.status, Value(static_cast<long long>(id))}, area);
  // An event_time of 0 means that the time is left as registration set it.
  if (event_time)
    d.db->run("UPDATE tests SET event_time=? WHERE id=?;",
              {zv::sqlite::Cell(event_time), zv::sqlite::Cell(id)});
  return id;
}

// Returns void because ASSERT_EQ needs that. A failed insert leaves only this helper; the calling
// test records the failure and continues.
void add_run(KeyArea& a, int id, const std::string& name, const std::string& sys, int event_time) {
  ASSERT_EQ(sqlite3_cmd(a.main_db(),
                        "INSERT INTO runs (id,runname,SYSTEM,RELEASE,state,event_time) VALUES (" +
                            std::to_string(id) + ",'" + name + "','" + sys + "','a','new'," +
                            std::to_string(event_time) + ");"),
            "");
}

// A blocking element as text: name/item of a record, (name) for a waiton
// without records; sorted.
std::vector<std::string> shown(const zv::ValueList& res) {
  // A vector is a full test record, with the name at index 2 and the item path at index 11;
  // anything else is a waiton that matched no record. Sorting frees the expected lists from the
  // order in which the query returns rows.
  std::vector<std::string> out;
  for (const auto& v : res) {
    if (v.is_vector())
      out.push_back(v[2].as_text() + "/" + v[11].as_text());
    else
      out.push_back("(" + v[0].as_text() + ")");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Calls must not be nested, since the test framework allows only one capture of stderr at a time.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Prereqs, WaitonsUnderTheModes) {
  // ref is the item path of the waiting test, and blocking is the expected result in the form that
  // shown() gives.
  struct Case {
    std::string name;
    std::vector<Rec> recs;
    std::vector<std::string> waitons;
    std::string ref;
    std::vector<std::string> mode;
    std::vector<std::string> blocking;
  };
  const std::vector<std::string> normal{"normal"};
  // The itemwait cases differ in one record. With A/a finished, ref "a" may go on although the
  // parent and A/b still run; with A/a running, every unfinished record of A is listed, not just
  // A/a. Under toplevel a FAIL or KILLED parent does not block, while the same FAIL does under
  // normal.
  const std::vector<Case> cases{
      {"normal fail", {{"A", "", "COMPLETED", "FAIL"}}, {"A"}, "", normal, {"A/"}},
      {"normal waived", {{"A", "", "COMPLETED", "WAIVED"}}, {"A"}, "", normal, {}},
      {"toplevel fail", {{"A", "", "COMPLETED", "FAIL"}}, {"A"}, "", {"toplevel"}, {}},
      {"toplevel killed", {{"A", "", "KILLED", "n/a"}}, {"A"}, "", {"toplevel"}, {}},
      {"toplevel running",
       {{"A", "", "RUNNING", "n/a"}, {"A", "x", "RUNNING", "n/a"}},
       {"A"},
       "",
       {"toplevel"},
       {"A/", "A/x"}},
      {"itemwait done",
       {{"A", "", "RUNNING", "n/a"}, {"A", "a", "COMPLETED", "PASS"}, {"A", "b", "RUNNING", "n/a"}},
       {"A"},
       "a",
       {"itemwait"},
       {}},
      {"itemwait running",
       {{"A", "", "RUNNING", "n/a"}, {"A", "a", "RUNNING", "n/a"}, {"A", "b", "RUNNING", "n/a"}},
       {"A"},
       "a",
       {"itemwait"},
       {"A/", "A/a", "A/b"}},
      {"itemmatch other item",
       {{"A", "", "RUNNING", "n/a"},
        {"A", "b", "COMPLETED", "PASS"},
        {"A", "a", "NOT_STARTED", "n/a"}},
       {"A"},
       "a",
       {"itemmatch"},
       {}},
      {"no record", {{"A", "", "COMPLETED", "PASS"}}, {"Z"}, "", normal, {"(Z)"}},
      {"one of two met",
       {{"A", "", "COMPLETED", "PASS"}, {"B", "", "RUNNING", "n/a"}},
       {"A", "B"},
       "",
       normal,
       {"B/"}},
      {"no waitons", {{"A", "", "RUNNING", "n/a"}}, {}, "", normal, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new area for each case keeps the records of one case from blocking or satisfying the next.
    KeyArea a;
    auto h = a.local();
    auto d = db::open_rundb(*h, a.area, 1);
    for (const auto& r : c.recs) add_test(d, a.area, 1, r);
    EXPECT_EQ(shown(db::get_prereqs_not_met(*h, a.area, 1, {c.waitons}, c.ref, c.mode)),
              c.blocking);
  }
}

TEST(Prereqs, NoWaitonsTouchNoDatabase) {
  KeyArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  // An empty waiton list must return before any database is opened, since opening one would create
  // 7.db or main.db.
  EXPECT_TRUE(db::get_prereqs_not_met(*h, a.area, 7, {}, "").empty());
  EXPECT_FALSE(std::filesystem::exists(a.file("7.db")));
  EXPECT_FALSE(std::filesystem::exists(a.main_db()));
}

TEST(Prereqs, ItemMaps) {
  // The map is a pattern and a replacement separated by a space, applied to both paths. Here x1
  // becomes y1, and y1, without an x, stays as it is.
  EXPECT_TRUE(db::compare_itempaths("x1", "y1", "x y"));
  // Only the first match is replaced: xx becomes yx while yx becomes yy, so they differ. Replacing
  // every match would turn both into yy.
  EXPECT_FALSE(db::compare_itempaths("xx", "yx", "x y"));
  // Both paths become n12, the digits being carried over by the group.
  EXPECT_TRUE(db::compare_itempaths("ab12", "cd12", "^[a-z]+(\\d+) n\\1"));
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("   ")}) {
    // A missing, empty or blank map means plain comparison, so x1 and y1 differ.
    EXPECT_FALSE(db::compare_itempaths("x1", "y1", none));
    EXPECT_TRUE(db::compare_itempaths("x1", "x1", none));
  }
  zv::clock::ScopedFake clock;
  // The table that limits repeated messages is process-wide and keyed by the pattern, so an entry
  // left by earlier code could silence the first report.
  common::denoise.with([](auto& t) { t.erase("itemmap-("); });
  bool same = false;
  EXPECT_NE(stderr_of([&] {
              // A pattern that does not compile is reported and then ignored. The paths are
              // compared as they are, and x( equals x(.
              same = db::compare_itempaths("x(", "x(", "( y");
            }).find("ERROR: item map pattern \"(\" does not compile"),
            std::string::npos);
  EXPECT_TRUE(same);
  // Reported at most once a minute.
  EXPECT_EQ(stderr_of([&] { same = db::compare_itempaths("x1", "y1", "( y"); }), "");
  EXPECT_FALSE(same);
  // One second past the minute, so the next report is due again.
  clock.advance(61);
  EXPECT_NE(stderr_of([&] { db::compare_itempaths("x1", "y1", "( y"); }), "");
  // Removes the entry stamped with the fake time, which would mean nothing to code using the real
  // clock.
  common::denoise.with([](auto& t) { t.erase("itemmap-("); });
}

TEST(PreviousRuns, LatestRecordOfEarlierRunsOfTheTarget) {
  KeyArea a;
  {
    auto h = a.local();
    // Runs 1 to 3 share the target x86/a and run 4 has arm/a, so run 4 is never a predecessor of
    // run 3 nor they of it, even though its test has the latest event_time.
    add_run(a, 1, "r1", "x86", 100);
    add_run(a, 2, "r2", "x86", 200);
    add_run(a, 3, "r3", "x86", 300);
    add_run(a, 4, "r4", "arm", 400);
    add_test(db::open_rundb(*h, a.area, 1), a.area, 1, {"t", "", "COMPLETED", "PASS"}, 1000);
    add_test(db::open_rundb(*h, a.area, 2), a.area, 2, {"t", "", "COMPLETED", "FAIL"}, 2000);
    add_test(db::open_rundb(*h, a.area, 2), a.area, 2, {"t", "i", "COMPLETED", "FAIL"}, 2000);
    add_test(db::open_rundb(*h, a.area, 4), a.area, 4, {"t", "", "COMPLETED", "WARN"}, 9000);
    add_test(db::open_rundb(*h, a.area, 3), a.area, 3, {"t", "", "RUNNING", "n/a"}, 3000);

    // Run 2 wins over run 1 as the newer of the earlier runs. The running record of run 3 itself
    // is not returned, nor is item i, since the item path asked for is empty.
    auto prev = db::get_matching_previous_test_run_records(*h, a.area, 3, "t", "");
    ASSERT_EQ(prev.size(), 1u);
    EXPECT_EQ(prev[0].run_id, 2);
    EXPECT_EQ(prev[0].status, "FAIL");
    EXPECT_TRUE(db::get_matching_previous_test_run_records(*h, a.area, 4, "t", "").empty());
    // A run id that does not exist gives an empty result, not an exception.
    EXPECT_TRUE(db::get_matching_previous_test_run_records(*h, a.area, 99, "t", "").empty());

    // A DELETED row of the newer run is left out.
    db::open_rundb(*h, a.area, 2).db->exec("UPDATE tests SET state='DELETED' WHERE item_path='';");
    // With its parent row gone from view, run 2 has only item i left, so the search goes back to
    // run 1.
    prev = db::get_matching_previous_test_run_records(*h, a.area, 3, "t", "");
    ASSERT_EQ(prev.size(), 1u);
    EXPECT_EQ(prev[0].run_id, 1);
    // Undoes the deletion, so that the lookup by the server below has run 2 to find again.
    db::open_rundb(*h, a.area, 2).db->exec("UPDATE tests SET state='COMPLETED';");
    db::close_all(*h, a.area);
  }
  // A server serving run 3 reads the earlier runs from their files.
  dbtest::ServingRun served(3);
  auto h = db::setup(std::nullopt, a.area);
  auto prev = db::get_matching_previous_test_run_records(*h, a.area, 3, "t", "");
  ASSERT_EQ(prev.size(), 1u);
  EXPECT_EQ(prev[0].run_id, 2);
  db::close_all(*h, a.area);
}

TEST(SchedulerQueries, ItemCountsAndWorkAreas) {
  KeyArea a;
  auto h = a.local();
  auto d = db::open_rundb(*h, a.area, 1);
  // Ids follow the order of registration: u is 30001, v 30002 and its items 30003 to 30005.
  add_test(d, a.area, 1, {"u", "", "COMPLETED", "PASS"});
  add_test(d, a.area, 1, {"v", "", "RUNNING", "n/a"});
  for (const char* item : {"1", "2"}) add_test(d, a.area, 1, {"v", item, "COMPLETED", "PASS"});
  add_test(d, a.area, 1, {"v", "3", "DELETED", "n/a"});
  EXPECT_EQ(db::test_toplevel_num_items(*h, a.area, 1, "u"), 0);
  // Neither the parent row nor the DELETED item 3 is counted, which leaves items 1 and 2.
  EXPECT_EQ(db::test_toplevel_num_items(*h, a.area, 1, "v"), 2);

  // The id doubles as path and time, which makes the expected order easy to read; u is then set to
  // time 1 to be the oldest.
  d.db->exec(
      "UPDATE tests SET rundir='/w/' || id, event_time=id WHERE state='COMPLETED';"
      "UPDATE tests SET event_time=1 WHERE testname='u';");
  const Value no(false);
  // Paths come newest first, and the list passed in, here x, is kept at the end. Pattern v/% picks
  // the items of v, and u does not match it.
  EXPECT_EQ(db::test_get_paths_matching_keynames_target_new(*h, a.area, 1, {}, "", {"x"},
                                                            Value("v/%"), "COMPLETED", "%", ""),
            (std::vector<std::string>{"/w/30004", "/w/30003", "x"}));
  // No test pattern selects every test of that state and status.
  EXPECT_EQ(db::test_get_paths_matching_keynames_target_new(*h, a.area, 1, {}, "", {}, no,
                                                            "COMPLETED", "PASS", ""),
            (std::vector<std::string>{"/w/30004", "/w/30003", "/w/30001"}));
}
