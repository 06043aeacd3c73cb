// Test record queries on a real run database, through a local handle set
// (the run's file) and a server-style one (its in-memory copy).
#include "db/test_queries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "common/debug.hpp"
#include "run_fixture.hpp"

using dbtest::TestRun;
using zv::Value;

namespace {

// Sets the verbosity for one scope. The member initializer reads the old level before the
// constructor body changes it, and the destructor puts it back even when an ASSERT leaves the test
// early.
struct ScopedVerbosity {
  debug::Level saved = debug::verbosity();
  explicit ScopedVerbosity(int v) { debug::set_verbosity(v); }
  ~ScopedVerbosity() { debug::set_verbosity(saved); }
};

// Four states against three statuses: the lengths share no factor, so forty tests run through all
// twelve pairs. Each state gets ten tests.
const std::vector<std::string> states{"COMPLETED", "RUNNING", "NOT_STARTED", "KILLED"};
const std::vector<std::string> statuses{"PASS", "FAIL", "n/a"};

// Zero-padded so that order by name is also order by number, as the paging test needs.
std::string name_of(int i) { return (i < 10 ? "t0" : "t") + std::to_string(i); }

// Forty tests t00 ... t39 with states and statuses in turn, and one removed.
void fill(TestRun& r) {
  for (int i = 0; i < 40; ++i) r.add(name_of(i), "", states[i % 4], statuses[i % 3]);
  r.add("tdel", "", "DELETED", "n/a");
}

std::vector<std::string> names(const zv::ValueList& rows, std::size_t field = 2) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[field].as_string());
  return out;
}

Value sym(const char* s) { return Value::symbol(s); }

}  // namespace

TEST(TestQueries, BadRunIdWarnsAndOpensNothing) {
  TestRun r;
  ScopedVerbosity v(4);
  testing::internal::CaptureStderr();
  // The run id is passed as a string here, where the other tests pass a number.
  auto rows = db::get_tests_for_run(*r.h, r.a.area, Value("3"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rows.empty());
  EXPECT_NE(err.find("WARNING: call to db:get-tests-for-run with bad run-id=3"), std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(r.a.file("3.db")));
}

TEST(TestQueries, StateAndStatusConditions) {
  for (bool local : {true, false}) {
    TestRun r(1, local);
    fill(r);
    // The last argument turns the state list into an exclusion: 40 live tests less 10 COMPLETED
    // leave 30. The DELETED rows stay out although the list does not name them.
    auto not_completed = db::get_tests_for_run(*r.h, r.a.area, Value(1), false, {"COMPLETED"}, {},
                                               false, false, true);
    EXPECT_EQ(not_completed.size(), 30u);
    for (const auto& row : not_completed) {
      EXPECT_NE(row[3].as_string(), "COMPLETED");
      EXPECT_NE(row[3].as_string(), "DELETED");
    }
    EXPECT_EQ(not_completed[0].size(), 18u);

    auto both =
        db::get_tests_for_run(*r.h, r.a.area, Value(1), false, {"RUNNING"}, {"PASS", "FAIL"});
    // Both lists must match at once. RUNNING means i % 4 == 1 and n/a means i % 3 == 2, so t01
    // counts while t05, RUNNING but n/a, does not. Compared as sets because no sort is asked for.
    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i)
      if (i % 4 == 1 && i % 3 != 2) expected.insert(name_of(i));
    auto got = names(both);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected) << local;

    // The pattern narrows further; no pattern and no lists give every live test.
    EXPECT_EQ(names(db::get_tests_for_run(*r.h, r.a.area, Value(1), Value("t1%"), {"RUNNING"})),
              (std::vector<std::string>{"t17", "t13"}));
    // The table holds 42 rows here; the removed test and the fixture's placeholder row are left
    // out.
    EXPECT_EQ(db::get_tests_for_run(*r.h, r.a.area, Value(1)).size(), 40u);
  }
}

TEST(TestQueries, SortAndPaging) {
  TestRun r;
  fill(r);
  // Rows come back in the reverse of the requested order: DESC on testname yields t00 first and
  // t39 last.
  auto desc = names(db::get_tests_for_run(*r.h, r.a.area, Value(1), false, {}, {}, false, false,
                                          false, sym("testname"), Value("DESC")));
  ASSERT_EQ(desc.size(), 40u);
  EXPECT_TRUE(std::is_sorted(desc.begin(), desc.end()));

  // Offset 20 and limit 10 apply in ascending order, picking t20 to t29, and the reversal then
  // puts t29 first.
  auto page = names(db::get_tests_for_run(*r.h, r.a.area, Value(1), false, {}, {}, Value(20),
                                          Value(10), false, sym("testname")));
  std::vector<std::string> expected;
  for (int i = 29; i >= 20; --i) expected.push_back(name_of(i));
  EXPECT_EQ(page, expected);

  // Offset 35 without a limit runs to the end. The sort key may be a string as well as a symbol,
  // and the direction may be in lower case.
  auto tail = names(db::get_tests_for_run(*r.h, r.a.area, Value(1), false, {}, {}, Value(35), false,
                                          false, Value("testname"), Value("asc")));
  EXPECT_EQ(tail, (std::vector<std::string>{"t39", "t38", "t37", "t36", "t35"}));

  // statestatus and rundir sort without complaint.
  EXPECT_EQ(db::get_tests_for_run(*r.h, r.a.area, Value(1), false, {}, {}, false, false, false,
                                  sym("statestatus"), Value("DESC"))
                .size(),
            40u);
  EXPECT_EQ(db::get_tests_for_run(*r.h, r.a.area, Value(1), false, {}, {}, false, false, false,
                                  sym("rundir"))
                .size(),
            40u);
}

TEST(TestQueries, ShortRowsAndColumnLists) {
  TestRun r;
  fill(r);
  // The short form has 15 positions, with name and state at the same index as in a full row. The
  // other positions checked below hold -1, a dash or an empty string.
  auto rows = db::get_tests_for_run(*r.h, r.a.area, Value(1), Value("t05"), {}, {}, false, false,
                                    false, false, false, sym("shortlist"));
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0].items();
  ASSERT_EQ(row.size(), 15u);
  EXPECT_EQ(row[2], Value("t05"));
  EXPECT_EQ(row[3], Value("RUNNING"));
  EXPECT_EQ(row[4], Value("n/a"));
  for (std::size_t i : {5, 7, 8, 12}) EXPECT_EQ(row[i], Value(-1)) << i;
  for (std::size_t i : {10, 13, 14}) EXPECT_EQ(row[i], Value("-")) << i;
  for (std::size_t i : {6, 9}) EXPECT_EQ(row[i], Value("")) << i;
  EXPECT_EQ(row[11], Value(""));

  // Spaces around the names are accepted, and the result holds just these columns in the order
  // given. t05 is the sixth test added and ids count from 30001, hence 30006.
  auto two = db::get_tests_for_run(*r.h, r.a.area, Value(1), Value("t05"), {}, {}, false, false,
                                   false, false, false, Value(" id , testname"));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0], Value::vector({Value(30006), Value("t05")}));

  auto min = db::get_tests_for_run_mindata(r.d, r.a.area, Value(1), Value("t05"));
  ASSERT_EQ(min.size(), 1u);
  EXPECT_EQ(min[0].size(), 7u);
  EXPECT_EQ(min[0][6], Value(""));
}

TEST(TestQueries, SmuggledSqlIsRefused) {
  TestRun r;
  fill(r);
  struct Case {
    Value sort_by, sort_order, qryvals;
  };
  // The cases in turn: a second statement in the column list, an empty name after a trailing
  // comma, extra SQL in the sort column, extra SQL in the direction, and a direction that is no
  // string. false stands for an argument not given.
  const std::vector<Case> cases{
      {false, false, Value("id FROM tests; DROP TABLE tests; --")},
      {false, false, Value("id,")},
      {Value("testname; DROP TABLE tests"), false, false},
      {sym("testname"), Value("DESC; DROP TABLE tests"), false},
      {sym("testname"), Value(1), false},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto rows = db::get_tests_for_run(*r.h, r.a.area, Value(1), false, {}, {}, false, false, false,
                                      c.sort_by, c.sort_order, c.qryvals);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(err.rfind("ERROR: db:get-tests-for-run refused", 0), 0u) << err;
  }
  // 40 tests, the removed one and the placeholder: no DROP TABLE reached the file.
  EXPECT_EQ(r.q("SELECT count(*) FROM tests;"), "42");
  // Values go in bound: a quote in a state or pattern is just a character.
  EXPECT_TRUE(
      db::get_tests_for_run(*r.h, r.a.area, Value(1), Value("x' OR 1=1 --"), {"x') OR ('1'='1"})
          .empty());
}

TEST(TestQueries, Lookups) {
  TestRun r;
  fill(r);
  // iter exists twice, as a row with an empty item path and as item a/b. An unknown path must give
  // nothing rather than fall back to one of these.
  const auto id = r.add("iter", "", "RUNNING", "n/a");
  r.add("iter", "a/b", "COMPLETED", "PASS");
  EXPECT_FALSE(db::get_test_info(*r.h, r.a.area, 1, "nosuch", ""));
  EXPECT_FALSE(db::get_test_id(*r.h, r.a.area, 1, "iter", "nosuch"));
  EXPECT_EQ(db::get_test_id(*r.h, r.a.area, 1, "iter", ""), id);
  // Rows of other run ids (a NULL one too) in the same file: the id is the
  // one of the lowest run id holding the name, NULL before any number, as a
  // walk of tests_index gives it.
  for (const char* sql :
       {"INSERT INTO tests (id,run_id,testname,item_path) VALUES (100,7,'other','x');",
        "INSERT INTO tests (id,run_id,testname,item_path) VALUES (101,0,'iter','');",
        "INSERT INTO tests (id,run_id,testname,item_path) VALUES (102,NULL,'nul','');",
        "INSERT INTO tests (id,run_id,testname,item_path) VALUES (103,9,'nul','');",
        "INSERT INTO tests (id,run_id,testname,item_path) VALUES (104,'text','late','');"})
    r.d.db->run(sql);
  // Run 1 is asked for, yet the row found carries run_id 7: the stored run_id sets the precedence
  // but does not filter.
  EXPECT_EQ(db::get_test_id(*r.h, r.a.area, 1, "other", "x"), 100);
  // Row 101 with run_id 0 now precedes the row of run 1 found above.
  EXPECT_EQ(db::get_test_id(*r.h, r.a.area, 1, "iter", ""), 101);
  EXPECT_EQ(db::get_test_id(*r.h, r.a.area, 1, "nul", ""), 102);
  EXPECT_EQ(db::get_test_id(*r.h, r.a.area, 1, "late", ""), 104);
  EXPECT_EQ(db::get_test_id(*r.h, r.a.area, 1, "t05", ""),
            std::stoll(r.q("SELECT id FROM tests WHERE testname='t05';")));
  EXPECT_FALSE(db::get_test_id(*r.h, r.a.area, 1, "other", ""));
  // The extra rows must go again, or the row counts further down would not hold.
  r.d.db->run("DELETE FROM tests WHERE id BETWEEN 100 AND 104;");
  auto info = db::get_test_info(*r.h, r.a.area, 1, "iter", "a/b");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, "COMPLETED");
  EXPECT_EQ(db::get_test_info_by_id(*r.h, r.a.area, 1, id)->testname, "iter");
  EXPECT_FALSE(db::get_test_info_by_id(*r.h, r.a.area, 1, 99));
  EXPECT_EQ(db::test_get_rundir_from_test_id(*r.h, r.a.area, 1, id), "/tmp/badname");
  EXPECT_FALSE(db::test_get_rundir_from_test_id(*r.h, r.a.area, 1, 99));

  auto ss = db::get_testinfo_state_status(*r.h, r.a.area, 1, id);
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->size(), 15u);
  EXPECT_EQ((*ss)[0], Value(static_cast<long long>(id)));
  EXPECT_EQ((*ss)[3], Value("RUNNING"));
  EXPECT_FALSE(db::get_testinfo_state_status(*r.h, r.a.area, 1, 99));

  EXPECT_TRUE(db::get_test_info_by_ids(*r.h, r.a.area, 1, {}).empty());
  auto by_ids = db::get_test_info_by_ids(r.d, r.a.area, 1, {30001, 30002, 99});
  EXPECT_EQ(by_ids.size(), 2u);

  // Removed rows and the placeholder row are part of the state/status view.
  auto del = db::get_tests_for_run_state_status(*r.h, r.a.area, 1, Value("tdel,bogus%"));
  std::set<std::string> del_names;
  for (const auto& row : del) {
    EXPECT_EQ(row[1], Value(1));
    EXPECT_EQ(row[3], Value("DELETED"));
    del_names.insert(row[2].as_string());
  }
  EXPECT_EQ(del_names, (std::set<std::string>{"tdel", "bogustest"}));
  // A pattern without an item part matches the item row as well as the top one.
  EXPECT_EQ(db::get_tests_for_run_state_status(*r.h, r.a.area, 1, Value("iter")).size(), 2u);
  // 40 filled tests, tdel, the placeholder and two iter rows make 44; the next query leaves out
  // the two DELETED ones and gives 42.
  EXPECT_EQ(db::get_tests_for_run_state_status(*r.h, r.a.area, 1, false).size(), 44u);

  auto all = db::get_all_tests_info_by_run_id(*r.h, r.a.area, 1);
  EXPECT_EQ(all.size(), 42u);

  testing::internal::CaptureStderr();
  db::get_tests_for_runs_mindata(*r.h, r.a.area, std::nullopt, false, {}, {}, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: BROKN!\n");
}

// A run file whose tests table is gone cannot be read: each look-up of one
// test says so, naming the file, instead of answering "no such test" (a
// missing id in a sound file still gives nothing).
TEST(TestQueries, AFailedReadIsNoMissingRecord) {
  TestRun r;
  const auto id = r.add("t1", "", "COMPLETED", "PASS");
  EXPECT_FALSE(db::get_test_info_by_id(*r.h, r.a.area, 1, id + 1));
  EXPECT_FALSE(db::get_testinfo_state_status(*r.h, r.a.area, 1, id + 1));
  EXPECT_FALSE(db::get_test_id(*r.h, r.a.area, 1, "t2", ""));
  // Renaming keeps the file a valid database, so it is the read of tests that fails and not the
  // opening.
  r.d.db->run("ALTER TABLE tests RENAME TO tests_gone;");
  // The lambdas drop the differing result types, so one loop can run all four. Each name is the
  // prefix expected in the exception text.
  const std::vector<std::pair<const char*, std::function<void()>>> reads{
      {"db:get-test-info-by-id", [&] { db::get_test_info_by_id(*r.h, r.a.area, 1, id); }},
      {"db:get-test-info", [&] { db::get_test_info(*r.h, r.a.area, 1, "t1", ""); }},
      {"db:get-testinfo-state-status",
       [&] { db::get_testinfo_state_status(*r.h, r.a.area, 1, id); }},
      {"db:get-test-id", [&] { db::get_test_id(*r.h, r.a.area, 1, "t1", ""); }},
  };
  for (const auto& [proc, read] : reads) {
    testing::internal::CaptureStderr();
    try {
      read();
      // Marks the test failed without leaving it, so the remaining look-ups are still tried.
      ADD_FAILURE() << proc << " gave an answer";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(proc) + " could not read run 1 in " + r.file());
    }
    // Collected after a throw as well as after a wrong answer: GoogleTest allows one stderr
    // capture at a time, and the next pass starts another.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no such table: tests"), std::string::npos) << err;
  }
}
