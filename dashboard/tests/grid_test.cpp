// The Runs grid over a scratch area made through the run-database layer, on
// the recording backend: what is loaded, how rows are laid out and folded,
// and which attributes a repaint writes.
#include <gtest/gtest.h>

#include "dashboard/startup.hpp"
#include "grid_fixture.hpp"

namespace {

using namespace gridtest;
using Strings = std::vector<std::string>;

// saved is declared first, so the dashboard is reset before the recorder and the area are made,
// and area_dat is put back after both are gone. SetUp sets the two keys before a test body calls
// make_grid, which sizes the headers by them: arch, os and the run name make three labels per
// column.
struct Grid : ::testing::Test {
  SavedDashboard saved;
  gui::testing::Recorder rec;
  GridArea a;

  void SetUp() override { use_area(a); }
  // The load has to come before the paint, which shows what the load left in the dashboard's
  // state. make_grid sets num_tests but not num_runs, so the run count passed here does not follow
  // the grid's columns.
  void repaint() {
    dashboard::update_rundat("%", dashboard::num_runs, "%/%", {});
    dashboard::update_buttons(*dashboard::uidat, dashboard::num_runs, dashboard::num_tests);
  }
};

TEST_F(Grid, ThreeRunsFillTheFirstColumnsNewestFirstAndTheRestStayEmpty) {
  const int r1 = a.add_run("oldest", "x86", "linux", 100);
  const int r2 = a.add_run("middle", "arm", "linux", 200);
  const int r3 = a.add_run("newest", "x86", "bsd", 300);
  a.add_tests(r1, {{"lint", "", "COMPLETED", "PASS"}});
  a.add_tests(r2, {{"lint", "", "RUNNING", "n/a"}, {"build", "", "COMPLETED", "FAIL"}});
  a.add_tests(r3, {{"build", "", "NOT_STARTED", "PREQ_FAIL"}});
  make_grid(8, 4);
  // The 2 agrees with the run "middle", which has two tests where the others have one each.
  EXPECT_EQ(dashboard::update_rundat("%", 8, "%/%", {}), 2);
  dashboard::update_buttons(*dashboard::uidat, 8, 4);

  const Strings heads[] = {
      {"x86", "bsd", "newest"}, {"arm", "linux", "middle"}, {"x86", "linux", "oldest"}};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(title(head(c, k)), heads[c][k]) << c << "," << k;
  // The ids run against the order of creation, because the columns go by event time: 300, 200,
  // 100.
  const int ids[] = {r3, r2, r1};
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(dashboard::buttondat.at(dashboard::mkstr(c, 0)).run_id, ids[c]);
  for (int c = 3; c < 8; ++c) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(title(head(c, k)), "");
    for (int r = 0; r < 4; ++r) {
      EXPECT_EQ(title(cell(c, r)), "");
      EXPECT_EQ(attr(cell(c, r), "BGCOLOR"), "192 192 192");
      const auto& rec = dashboard::buttondat.at(dashboard::mkstr(c, r));
      EXPECT_FALSE(rec.run_id);
      EXPECT_EQ(rec.color, "192 192 192");
      // A run key is arch, os and run name joined by newlines, so three empty values leave just
      // the two separators.
      EXPECT_EQ(rec.run_key, "\n\n");
    }
  }
  EXPECT_EQ(dashboard::buttondat.at("1,0").run_key, "arm\nlinux\nmiddle");
  // A load that matches nothing also has to drop the runs of the load before it.
  EXPECT_EQ(dashboard::update_rundat("nomatch", 8, "%/%", {}), 0);
  EXPECT_TRUE(dashboard::allruns.empty());
}

// Run b is the newer one and would take the first column if it were only left blank; a standing
// there shows that b was dropped before the columns were assigned.
TEST_F(Grid, HiddenEmptyRunsAreNeitherListedNorKeptById) {
  const int r1 = a.add_run("a", "x86", "linux", 100);
  const int r2 = a.add_run("b", "x86", "linux", 200);
  a.add_tests(r1, {{"lint", "", "COMPLETED", "PASS"}});
  dashboard::hide_empty_runs = true;
  make_grid(8, 2);
  repaint();
  ASSERT_EQ(dashboard::allruns.size(), 1u);
  EXPECT_FALSE(dashboard::allruns_by_id.count(r2));
  EXPECT_TRUE(dashboard::allruns_by_id.count(r1));
  EXPECT_EQ(title(head(0, 2)), "a");
  EXPECT_EQ(title(head(1, 2)), "");
}

// In the first case t2(a) comes before t2, yet t2 takes the place where its first item stood and
// gathers both items ahead of t3. Blank names are dropped, and a test's own row leads its items
// even when it comes last in the input.
TEST(GridRows, CollapseRowsGroupsEachTestUnderItsOwnRow) {
  SavedDashboard saved;
  struct Case {
    Strings in, out;
  } cases[] = {
      {{"t1", "t2(a)", "t3", "t2", "t2(b)"}, {"t1", "t2", "t2(a)", "t2(b)", "t3"}},
      {{"t1", "   ", "", "t2"}, {"t1", "t2"}},
      {{"t(a)", "t(b)", "u", "t"}, {"t", "t(a)", "t(b)", "u"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboard::collapse_rows(c.in), c.out);
  // The list grows over the calls in the loop: t2 comes from the first case and t from the third,
  // so reordering the cases would change it.
  EXPECT_EQ(dashboard::all_item_test_names, Strings({"t2", "t"}));
  using V = std::vector<dashboard::name_vector>;
  EXPECT_EQ(dashboard::run_item_name_to_vectors({"build(arch/x86)", "lint"}),
            V({{"build", "arch/x86"}, {"lint", ""}}));
  // Padding adds value-initialised elements up to the length asked for, and a list that is already
  // longer is not cut.
  EXPECT_EQ(dashboard::pad_list<int>({1, 2, 3}, 8), std::vector<int>({1, 2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dashboard::pad_list<int>({1, 2}, 1).size(), 2u);
}

TEST_F(Grid, AFoldedTestKeepsItsColouredRowAndLosesItsItemsUntilUnfolded) {
  const int r = a.add_run("a", "x86", "linux", 100);
  // The sort -t lists the tests in the reverse of their event times.
  a.add_tests(r, {{"z", "", "COMPLETED", "PASS"},
                  {"t", "b", "COMPLETED", "PASS"},
                  {"t", "a", "RUNNING", "n/a"},
                  {"t", "", "COMPLETED", "PASS"}});
  make_grid(2, 4);
  repaint();
  // t's item rows come before its own row; its own row still leads.
  EXPECT_EQ(dashboard::alltestnamelst, Strings({"z", "t", "t(b)", "t(a)"}));
  // An item's label shows only an indent and the item, so the full name has to be looked up in
  // row_names, as the next check does.
  const Strings shown{"z", "t", "  b", "  a"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(title(label(i)), shown[i]);
  EXPECT_EQ(dashboard::uidat->row_names[3], "t(a)");
  EXPECT_EQ(title(cell(0, 3)), "RUNNING");

  dashboard::collapsed.insert("t");
  repaint();
  // Folding takes the two item rows away and the list is padded back to four names, so the cells
  // of the freed rows must be cleared of their old text.
  EXPECT_EQ(dashboard::alltestnamelst, Strings({"z", "t", "", ""}));
  EXPECT_EQ(title(label(1)), "t");
  EXPECT_EQ(attr(label(1), "FGCOLOR"), "0 112 112");
  EXPECT_EQ(attr(label(0), "FGCOLOR"), "0 0 0");
  EXPECT_EQ(title(cell(0, 3)), "");

  dashboard::collapsed.erase("t");
  repaint();
  EXPECT_EQ(title(label(2)), "  b");
  EXPECT_EQ(title(cell(0, 3)), "RUNNING");
  EXPECT_EQ(attr(label(1), "FGCOLOR"), "0 0 0");

  // An offset past the rows the filter gives is pulled back to the last
  // page, and a filter with fewer rows than a page starts at the first.
  dashboard::start_test_offset = 4;
  make_grid(2, 2);
  repaint();
  EXPECT_EQ(dashboard::start_test_offset, 2);
  EXPECT_EQ(dashboard::alltestnamelst, Strings({"t(b)", "t(a)"}));
  EXPECT_EQ(dashboard::test_row_total, 4u);
  dashboard::collapsed.insert("t");
  repaint();
  EXPECT_EQ(dashboard::start_test_offset, 0);
  EXPECT_EQ(dashboard::alltestnamelst, Strings({"z", "t"}));
}

TEST_F(Grid, CellsShowStateOrStatusAndARepaintWritesOnlyWhatChanged) {
  const int r = a.add_run("a", "x86", "linux", 100);
  a.add_tests(r, {{"t1", "", "RUNNING", "n/a"},
                  {"t2", "", "COMPLETED", "PASS"},
                  {"t3", "", "NOT_STARTED", "PREQ_FAIL"},
                  {"t4", "", "NOT_STARTED", "n/a"}});
  const int other = a.add_run("b", "x86", "linux", 50);
  a.add_tests(other, {{"t5", "", "COMPLETED", "PASS"}});
  dashboard::tests_sort_reverse = 0;  // "Sort +a": names from Z to A
  make_grid(2, 5);
  repaint();
  // The sort applies within a run: t5 belongs to the older run b, so it follows all of a's names
  // although it would lead an overall order from Z to A.
  ASSERT_EQ(dashboard::alltestnamelst, Strings({"t4", "t3", "t2", "t1", "t5"}));
  // COMPLETED gives way to the status, and so does NOT_STARTED when the status is PREQ_FAIL, while
  // RUNNING and a NOT_STARTED with n/a show the state. The last cell is empty because run a has no
  // t5.
  const Strings titles{"NOT_STARTED", "PREQ_FAIL", "PASS", "RUNNING", ""};
  // Colours are compared as text, so the double space in "70  249 73" matters.
  const Strings colours{"240 240 240", "240 240 240", "70  249 73", "9 131 232", "192 192 192"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(title(cell(0, i)), titles[i]) << i;
    EXPECT_EQ(attr(cell(0, i), "BGCOLOR"), colours[i]) << i;
  }

  gui::testing::clear_writes();
  repaint();
  // grid_writes looks at cells and headers only, so writes to the row labels would not fail this
  // check.
  EXPECT_TRUE(grid_writes().empty());

  a.set_test(r, "t1", "", "COMPLETED", "PASS");
  gui::testing::clear_writes();
  repaint();
  // t1 is in row 3 under this sort. Its cell alone may be written, and the comparison also fixes
  // the order, BGCOLOR before TITLE.
  const std::string c = gui::to_text(cell(0, 3));
  EXPECT_EQ(grid_writes(),
            (std::vector<gui::testing::Write>{{c, "BGCOLOR", "70  249 73"}, {c, "TITLE", "PASS"}}));
}

// The first repaint puts PASS in a cell, so the later empty titles show that the grid was cleared
// and not merely never filled.
TEST_F(Grid, HostileRunNameFiltersMatchNothingAndLeaveTheFilesAlone) {
  const int r = a.add_run("a", "x86", "linux", 100);
  a.add_tests(r, {{"t1", "", "COMPLETED", "PASS"}});
  make_grid(2, 2);
  repaint();
  ASSERT_EQ(title(cell(0, 0)), "PASS");
  // The databases are closed before each reading of the bytes and the listing, so both readings
  // are taken in the same condition.
  db::close_all(*a.h, a.area);
  const std::string main_db = a.main_db_bytes();
  const auto listing = a.listing();
  // As part of an SQL statement the second pattern would hold for every run, so an empty result
  // shows that it is matched as plain text.
  for (const std::string& patt :
       {std::string("../x"), std::string("%' OR '1'='1"), std::string(10000, 'q')}) {
    dashboard::update_rundat(patt, 8, "%/%", {});
    dashboard::update_buttons(*dashboard::uidat, 8, 2);
    EXPECT_TRUE(dashboard::allruns.empty()) << patt.substr(0, 20);
    EXPECT_EQ(title(cell(0, 0)), "");
    EXPECT_EQ(title(head(0, 2)), "");
  }
  db::close_all(*a.h, a.area);
  EXPECT_EQ(a.main_db_bytes(), main_db);
  EXPECT_EQ(a.listing(), listing);
}

}  // namespace

namespace {

TEST_F(Grid, TheStartUpsRowRuleCutsALargestRunOf50TestsTo20Rows) {
  const int r = a.add_run("a", "x86", "linux", 100);
  std::vector<gridtest::test_row> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({"t" + std::to_string(i), "", "RUNNING", "n/a"});
  a.add_tests(r, rows);
  // grid_rows gets the load as a callback and no grid has been made yet. Nothing else in the test
  // loads runs, so the one entry in allruns shows that the callback was called.
  EXPECT_EQ(dashboard::grid_rows(
                std::nullopt, std::nullopt,
                [] { return dashboard::update_rundat("%", dashboard::num_runs, "%/%", {}); }),
            20);
  EXPECT_EQ(dashboard::allruns.size(), 1u);
}

}  // namespace
