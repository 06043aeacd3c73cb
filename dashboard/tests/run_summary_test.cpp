// The Run Summary tab over a scratch area's real run databases, on the
// recording backend: the runs tree, the one run's matrix, selections,
// filters, clicks and a run path made again after its run was removed.
#include "dashboard/run_summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/utils.hpp"
#include "dashboard/panels/gutils.hpp"
#include "dashboard/panels/tree.hpp"
#include "tabs_fixture.hpp"

namespace {

using namespace tabtest;

// Every test starts from the same state: SetUp fills the databases with three runs, builds the
// tab, then looks up its tree and matrix. A test calls update() to bring runs into the tree, then
// select() to make one current, and reads the result back through shown() or the backend's
// attributes.
struct RunSummary : ::testing::Test, Area {
  int run1 = 0, run2 = 0, run3 = 0;
  std::int64_t seventh = 0, run3_beta = 0;
  gui::Handle tab, tree, matrix;
  std::vector<Strings> starts;

  void SetUp() override {
    run1 = run("linux", "x86", "run1", 100);
    run2 = run("linux", "x86", "run2", 200);
    run3 = run("linux", "arm", "run3", 300);
    // Seven tests in run1, so that its last has id 7.
    test(run1, "alpha", "", "COMPLETED", "PASS");
    // The items are picked so that the two orders differ: by value 2 comes before 10, by text a10
    // comes before a2. Tests that check line order rely on both pairs.
    test(run1, "beta", "2", "COMPLETED", "FAIL");
    test(run1, "beta", "10", "RUNNING", "n/a");
    test(run1, "beta", "a2", "COMPLETED", "PASS");
    test(run1, "beta", "a10", "NOT_STARTED", "n/a");
    test(run1, "gamma", "10", "COMPLETED", "PASS");
    seventh = test(run1, "delta", "a10", "COMPLETED", "PASS");
    test(run2, "alpha", "", "COMPLETED", "FAIL");
    test(run3, "alpha", "", "COMPLETED", "PASS");
    run3_beta = test(run3, "beta", "2", "COMPLETED", "PASS");
    dashboard::program_path = "/bin/dashboard";
    // A click that starts a test ends up here as an argument list instead of a new process. The
    // callback holds this fixture's address, so it must not be called after the fixture is gone.
    dashboard::set_start_test_window([this](const Strings& args) { starts.push_back(args); });
    tab = dashboard::one_run(*h);
    // The lookups come after one_run because the elements exist only once the tab is built; at(0)
    // throws if one was not made, which fails the test in SetUp.
    tree = gui::testing::find("tree", "Runs").at(0);
    matrix = gui::testing::find("matrix", "run-matrix").at(0);
  }
  void update() { dashboard::update_run_summary_tab(); }
  std::optional<int> node(const Strings& path) { return tree::find_node(tree, path); }
  void select(const Strings& path) {
    const auto id = node(path);
    // A failed ASSERT leaves only this helper, so the calling test records the failure and still
    // runs its next lines.
    ASSERT_TRUE(id) << path.back();
    gui::testing::select_node(tree, *id);
  }
  // The matrix as "title: cell cell ..." lines under the column titles.
  Strings shown() {
    const int lines = std::stoi(gui::get(matrix, "NUMLIN").value_or("0"));
    const int cols = std::stoi(gui::get(matrix, "NUMCOL").value_or("0"));
    Strings out;
    // NUMLIN and NUMCOL leave out the title line and title column, so index 0 is read in addition
    // to the counted ones. Each empty cell still adds its space: PASS in the first of four columns
    // gives ": PASS   ", with three trailing spaces.
    for (int l = 0; l <= lines; ++l) {
      std::string s = at(matrix, l, 0) + ":";
      for (int c = 1; c <= cols; ++c) s += " " + at(matrix, l, c);
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(RunSummary, BuiltEmptyThenTheFirstUpdateShowsNoRunAndMinimumLines) {
  ASSERT_EQ(gui::kind(tab), "split");
  EXPECT_TRUE(dashboard::update_run_summary_tab);
  EXPECT_EQ(dboard::data_get_runs_tree(dashboard::data), tree);
  EXPECT_EQ(gui::get(tree, "NAME"), "Runs");
  EXPECT_FALSE(node({"Runs", "linux"}));  // nothing filled at build time
  // Three lines is the floor: 0 and 15 tests both give 3, while 20 gives 5. The count is read on
  // each update, so one tab can go through all the cases.
  for (const auto& [num_tests, lines] : {std::pair{15, "3"}, {0, "3"}, {20, "5"}}) {
    dashboard::num_tests = num_tests;
    update();
    EXPECT_EQ(gui::get(matrix, "NUMCOL"), "1");
    EXPECT_EQ(gui::get(matrix, "NUMLIN"), lines) << num_tests;
  }
  EXPECT_FALSE(dashboard::data.curr_run_id);
}

TEST_F(RunSummary, TreeHoldsEveryRunOldestAddedFirst) {
  update();
  const auto r1 = node({"Runs", "linux", "x86", "run1"});
  const auto r2 = node({"Runs", "linux", "x86", "run2"});
  const auto r3 = node({"Runs", "linux", "arm", "run3"});
  ASSERT_TRUE(r1 && r2 && r3);
  // Each node goes in as its parent's first child: the newest is on top.
  EXPECT_LT(*r2, *r1);
  EXPECT_LT(*node({"Runs", "linux", "arm"}), *node({"Runs", "linux", "x86"}));
  // Inner nodes carry a run id too. The x86 node is shared by run1 and run2 and holds run2's, yet
  // its partial path must still give no run below.
  EXPECT_EQ(gui::get(tree, "USERDATA" + std::to_string(*node({"Runs", "linux", "x86"}))),
            "run-id: " + std::to_string(run2));
  // These paths leave out the "Runs" root that node() needs, because they name a run's key values
  // and run name only.
  EXPECT_EQ(dashboard::tree_path_to_run_id({"linux", "x86", "run1"}), run1);
  EXPECT_EQ(dashboard::data.run_keys.at(run3), (Strings{"linux", "arm", "run3"}));
  EXPECT_FALSE(dashboard::tree_path_to_run_id({}));
  EXPECT_FALSE(dashboard::tree_path_to_run_id({"linux", "x86", "nosuch"}));
  EXPECT_FALSE(dashboard::tree_path_to_run_id({"linux", "x86"}));
  // A second pass adds nothing.
  const auto count = gui::get(tree, "COUNT");
  update();
  EXPECT_EQ(gui::get(tree, "COUNT"), count);
}

TEST_F(RunSummary, SelectingARunLeafFillsTheMatrix) {
  update();
  // Clearing the log here leaves only the writes caused by the selection, so the fits and the
  // redraw checked below cannot come from the earlier update.
  gui::testing::clear_writes();
  select({"Runs", "linux", "x86", "run1"});
  EXPECT_EQ(dashboard::data.curr_run_id, run1);
  // Columns by first appearance in the item-path order; "" for the tests
  // without items; numbers by value, the rest by text.
  EXPECT_EQ(shown(), (Strings{": alpha beta gamma delta", ": PASS   ", "2:  FAIL  ",
                              "10:  RUNNING PASS ", "a10:  NOT_STARTED  PASS", "a2:  PASS  "}));
  // The suffix is line:column, so 1:1 is alpha's PASS. The colour is compared as exact text,
  // including the two spaces after 70.
  EXPECT_EQ(gui::get(matrix, "BGCOLOR1:1"), "70  249 73");
  EXPECT_EQ(gui::get(matrix, "BGCOLOR2:2"),
            gutils::get_color_for_state_status("COMPLETED", "FAIL").first);
  Strings fits;
  bool redraw = false;
  for (const auto& w : gui::testing::writes()) {
    if (w.handle != gui::to_text(matrix)) continue;
    if (w.name == "FITTOTEXT") fits.push_back(w.value);
    // The last REDRAW write decides: a later value other than ALL would turn this back to false.
    if (w.name == "REDRAW") redraw = w.value == "ALL";
  }
  std::sort(fits.begin(), fits.end());
  // The whole list is compared, so each data column must be fitted exactly once and the title
  // column C0 not at all. Sorting first leaves the order of the fits open.
  EXPECT_EQ(fits, (Strings{"C1", "C2", "C3", "C4"}));
  EXPECT_TRUE(redraw);

  // The root and a partial target change nothing.
  for (const Strings& p :
       {Strings{"Runs"}, Strings{"Runs", "linux"}, Strings{"Runs", "linux", "arm"}}) {
    select(p);
    EXPECT_EQ(dashboard::data.curr_run_id, run1);
  }
  EXPECT_EQ(at(matrix, 0, 4), "delta");
}

TEST_F(RunSummary, StatusFilterFollowsTheHideToggle) {
  update();
  select({"Runs", "linux", "x86", "run1"});
  dashboard::status_ignore_hash = {"FAIL"};
  // The same set serves both ways: true hides the tests whose status is in it, false shows only
  // those. run1 stays current, so an update is enough to redraw it.
  dashboard::hide_not_hide = true;
  update();
  // Ties keep the query's order: gamma comes before beta at "10".
  EXPECT_EQ(shown(), (Strings{": alpha gamma beta delta", ": PASS   ", "10:  PASS RUNNING ",
                              "a10:   NOT_STARTED PASS", "a2:   PASS "}));
  dashboard::hide_not_hide = false;
  update();
  // Only beta/2 failed, so one column and one filled line remain; the two blank lines pad the
  // matrix to its minimum of three.
  EXPECT_EQ(shown(), (Strings{": beta", "2: FAIL", ": ", ": "}));
}

TEST_F(RunSummary, ClicksStartOnlyTestsOfTheCurrentRun) {
  update();
  // If this click started anything, the comparison of the whole starts list below would show it as
  // an extra entry.
  gui::testing::click_cell(matrix, 1, 1);  // before any selection
  select({"Runs", "linux", "x86", "run1"});
  ASSERT_EQ(at(matrix, 4, 4), "PASS");  // delta/a10, the seventh test
  gui::testing::click_cell(matrix, 4, 4);
  ASSERT_EQ(starts, (std::vector<Strings>{{"/bin/dashboard", "-test",
                                           std::to_string(run1) + "," + std::to_string(seventh)}}));
  starts.clear();
  for (const auto& [l, c] : {std::pair{0, 1}, {1, 0}, {0, 0}, {1, 2}})  // titles and an empty cell
    gui::testing::click_cell(matrix, l, c);
  EXPECT_TRUE(starts.empty());
  ASSERT_EQ(at(matrix, 3, 2), "RUNNING");
  select({"Runs", "linux", "arm", "run3"});
  gui::testing::click_cell(matrix, 3, 2);  // filled only for run1
  EXPECT_TRUE(starts.empty());
  gui::testing::click_cell(matrix, 2, 2);
  EXPECT_EQ(starts,
            (std::vector<Strings>{{"/bin/dashboard", "-test",
                                   std::to_string(run3) + "," + std::to_string(run3_beta)}}));
}

TEST_F(RunSummary, ARunMadeAgainAfterItsRemovalIsReached) {
  update();
  const auto leaf = node({"Runs", "linux", "x86", "run2"});
  // The row goes straight from the database, so the tab learns of the removal only at its next
  // update.
  dbtest::sqlite3_cmd(a.main_db(), "DELETE FROM runs WHERE id=" + std::to_string(run2) + ";");
  const int again = run("linux", "x86", "run2", 400);
  // With an equal id the path would seem to follow the new run even if the old mapping had been
  // kept.
  ASSERT_NE(again, run2);
  test(again, "omega", "", "COMPLETED", "PASS");
  update();
  EXPECT_EQ(dashboard::tree_path_to_run_id({"linux", "x86", "run2"}), again);
  EXPECT_FALSE(dashboard::data.run_keys.count(run2));
  EXPECT_EQ(dashboard::data.run_keys.at(again), (Strings{"linux", "x86", "run2"}));
  EXPECT_EQ(node({"Runs", "linux", "x86", "run2"}), leaf);  // no second node
  select({"Runs", "linux", "x86", "run2"});
  EXPECT_EQ(dashboard::data.curr_run_id, again);
  EXPECT_EQ(at(matrix, 0, 1), "omega");
  // Only a gone run's path moves: a live run keeps its path.
  update();
  EXPECT_EQ(dashboard::tree_path_to_run_id({"linux", "x86", "run1"}), run1);
}

TEST(ItemPathOrder, MixedPathsSortWithoutAFault) {
  std::vector<std::string> paths;
  // Since 7 and 113 share no factor, this gives 100 different numbers in scrambled order. The
  // third loop repeats 0a, 1a and 2a many times to bring in ties.
  for (int i = 0; i < 100; ++i) paths.push_back(std::to_string(i * 7 % 113));
  for (int i = 0; i < 100; ++i) paths.push_back("p" + std::to_string(i));
  for (int i = 0; i < 97; ++i) paths.push_back(std::to_string(i % 3) + "a");
  // These three form a cycle if numbers compare by value and everything else by text: 9 < 10 by
  // value, 10 < 1a and 1a < 9 by text. A comparator like that breaks the strict weak ordering
  // std::sort requires, and its behaviour is then undefined.
  paths.insert(paths.end(), {"10", "9", "1a"});
  // The fixed seed makes a failing order come back on the next run.
  std::mt19937 gen(65);
  std::shuffle(paths.begin(), paths.end(), gen);
  zv::ValueList rows;
  for (std::size_t i = 0; i < paths.size(); ++i)
    rows.push_back(
        zv::Value::vector({static_cast<long long>(i), "t", paths[i], "COMPLETED", "PASS"}));
  dashboard::sort_by_item_path(rows);
  std::vector<std::string> got, numbers;
  for (const auto& r : rows) {
    got.push_back(r[2].as_text());
    if (common::text_to_number(r[2].as_text())) numbers.push_back(r[2].as_text());
  }
  auto want = paths;
  std::sort(want.begin(), want.end());
  auto sorted = got;
  std::sort(sorted.begin(), sorted.end());
  // Equal sorted lists show that the sort lost and doubled no path; the check after it looks at
  // the order of the numbers alone, where equal neighbours are allowed.
  EXPECT_EQ(sorted, want);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end(), [](const auto& x, const auto& y) {
    return std::stoi(x) < std::stoi(y);
  }));

  zv::ValueList small;
  for (const char* p : {"10", "a2", "2", "", "a10"})
    small.push_back(zv::Value::vector({1, "t", p, "", ""}));
  dashboard::sort_by_item_path(small);
  std::vector<std::string> order;
  for (const auto& r : small) order.push_back(r[2].as_text());
  // The full order on a small list: the empty path, then numbers by value, then the rest by text.
  EXPECT_EQ(order, (std::vector<std::string>{"", "2", "10", "a10", "a2"}));
}

}  // namespace
