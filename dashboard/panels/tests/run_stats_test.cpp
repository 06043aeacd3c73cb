// The run statistics table over a scratch area whose runs and tests are
// made through the run-database procedures, checked against the sqlite3
// command on the files, on the recording backend.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "dashboard/panels/summary_views.hpp"
#include "db/files.hpp"
#include "db/tests/fixture.hpp"
#include "gui/element.hpp"
#include "runs/tests/run_area.hpp"
#include "summary_fixture.hpp"

namespace {

using namespace summarytest;

// Each test makes its runs, calls build() and then reads the matrix m; later changes show through
// dashboard::update_summary_tab, which build() leaves installed. Members are destroyed in reverse
// order, so saved, declared first, puts the dashboard's values back last.
struct RunStats : ::testing::Test {
  SavedDashboard saved;
  gui::testing::Recorder rec;
  runstest::RunArea r{"r1"};
  std::shared_ptr<db::dbstruct> h;
  gui::Handle box, m;

  // Fifteen grid rows give a line limit of 15 - 15 = 0, which is raised to the minimum of 3. Tests
  // about the limit set num_tests again before they build.
  void SetUp() override {
    dashboard::area_dat = r.a.area;
    dashboard::num_tests = 15;
    h = db::make_dbstruct(db::dbfile_path(std::nullopt, r.a.area), true);
  }
  // The update function goes first, so nothing can call it once the databases are closed.
  void TearDown() override {
    dashboard::update_summary_tab = nullptr;
    db::close_all(*h, r.a.area);
  }
  // Three runs on two targets.
  void three_runs() {
    // r1 already exists from the RunArea. Together the runs hold PASS 3 (two in r1, one in r2) and
    // one each of FAIL, RUNNING, NOT_STARTED and KILLED, so the table gets five state columns.
    const int r2 = r.register_run("r2", "1");
    const int r3 = r.register_run("r3", "2");
    r.add("a", "", "COMPLETED", "PASS");
    r.add("b", "", "COMPLETED", "FAIL");
    r.add("c", "", "RUNNING", "n/a");
    r.add("d", "", "COMPLETED", "PASS");
    r.add("a", "", "NOT_STARTED", "n/a", "n/a", r2);
    r.add("b", "", "COMPLETED", "PASS", "n/a", r2);
    r.add("a", "", "KILLED", "n/a", "n/a", r3);
  }
  // The log is cleared first so that log_of(m) afterwards holds this build's writes alone. The
  // matrix must be the first child of the box. A failed ASSERT here leaves build() but not the
  // test that called it.
  void build() {
    gui::testing::clear_writes();
    box = dcommon::run_stats(h);
    ASSERT_EQ(gui::kind(box), "vbox");
    m = gui::detail::lookup(box)->children.at(0)->handle();
    ASSERT_EQ(gui::kind(m), "matrix");
  }
  // An attribute that is not set reads as "-", which no expected value equals.
  std::string get(const char* name) { return gui::get(m, name).value_or("-"); }
  // The runs as the runs query gives them, and each run file's counts by
  // state (status for completed tests).
  std::vector<std::pair<std::string, int>> runs() {
    std::vector<std::pair<std::string, int>> out;
    // sqlite3 prints a line such as "r2|2", cut at the first bar into name and id. The query has
    // no ORDER BY, so the tests take the lines in whatever order the database yields them.
    std::istringstream in(dbtest::sqlite3_cmd(r.a.file("main.db"),
                                              "SELECT runname,id FROM runs WHERE state != "
                                              "'deleted';"));
    for (std::string line; std::getline(in, line);) {
      const auto bar = line.find('|');
      out.emplace_back(line.substr(0, bar), std::stoi(line.substr(bar + 1)));
    }
    return out;
  }
  // A completed test counts under its status and another under its state: r1 gives FAIL 1, PASS 2,
  // RUNNING 1. States without tests have no entry. The counts stay text because they are compared
  // with cell texts.
  std::map<std::string, std::string> counts(int run_id) {
    std::map<std::string, std::string> out;
    std::istringstream in(dbtest::sqlite3_cmd(
        db::dbfile_path(run_id, r.a.area),
        "SELECT CASE WHEN state='COMPLETED' THEN status ELSE state END AS s, count(*) FROM tests "
        "WHERE testname != 'bogustest' GROUP BY s;"));
    for (std::string line; std::getline(in, line);) {
      const auto bar = line.find('|');
      out[line.substr(0, bar)] = line.substr(bar + 1);
    }
    return out;
  }
};

TEST_F(RunStats, TotalsThenRunsByStateAsTheFilesCountThem) {
  three_runs();
  build();
  EXPECT_EQ(at(m, 1, 0), "Totals");
  const auto listed = runs();
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < listed.size(); ++i)
    EXPECT_EQ(at(m, static_cast<int>(i) + 2, 0), listed[i].first);

  // Columns: every state in ascending order.
  std::map<std::string, long> totals;
  std::vector<std::map<std::string, std::string>> per_run;
  // The map keeps its keys sorted, so walking totals later gives the headings in the order the
  // table should have them.
  for (const auto& [name, id] : listed) {
    per_run.push_back(counts(id));
    for (const auto& [state, n] : per_run.back()) totals[state] += std::stol(n);
  }
  Strings columns;
  // NUMCOL leaves out the title column 0, so the state columns run from 1 to NUMCOL inclusive.
  for (int c = 1; c <= std::stoi(get("NUMCOL")); ++c) columns.push_back(at(m, 0, c));
  Strings want_columns;
  for (const auto& [state, n] : totals) want_columns.push_back(state);
  EXPECT_EQ(columns, want_columns);
  EXPECT_NE(std::find(columns.begin(), columns.end(), "PASS"), columns.end());
  EXPECT_EQ(std::find(columns.begin(), columns.end(), "COMPLETED"), columns.end());
  // No run deleted a test: the files' placeholder rows make no column.
  EXPECT_EQ(std::find(columns.begin(), columns.end(), "DELETED"), columns.end());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const int col = static_cast<int>(c) + 1;
    EXPECT_EQ(at(m, 1, col), std::to_string(totals[columns[c]])) << columns[c];
    for (std::size_t i = 0; i < per_run.size(); ++i) {
      const auto it = per_run[i].find(columns[c]);
      EXPECT_EQ(at(m, static_cast<int>(i) + 2, col), it == per_run[i].end() ? "" : it->second)
          << listed[i].first << " " << columns[c];
    }
  }
  EXPECT_EQ(
      at(m, 2,
         static_cast<int>(std::find(columns.begin(), columns.end(), "PASS") - columns.begin()) + 1),
      "2");

  // The first update's cells, its one redraw, then WIDTHDEF.
  const Strings w = log_of(m);
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[w.size() - 2], "REDRAW=ALL");
  EXPECT_EQ(w.back(), "WIDTHDEF=40");
  EXPECT_EQ(std::count(w.begin(), w.end(), "REDRAW=ALL"), 1);
  EXPECT_EQ(get("EXPAND"), "YES");
  ASSERT_TRUE(dashboard::update_summary_tab);
}

// NUMLIN is the larger of rows and limit, NUMLIN_VISIBLE the smaller. With four rows, 20 gives
// limit 5, so 5 and 4; 8 gives -7, raised to 3, so 4 and 3.
TEST_F(RunStats, VisibleLinesFollowTheGridsRows) {
  three_runs();
  struct Case {
    int num_tests;
    const char *numlin, *visible;
  };
  // Four rows: the limit is the grid's rows less 15, at least 3.
  for (const Case c : {Case{20, "5", "4"}, Case{8, "4", "3"}, Case{15, "4", "3"}}) {
    SCOPED_TRACE(c.num_tests);
    dashboard::num_tests = c.num_tests;
    build();
    EXPECT_EQ(get("NUMLIN"), c.numlin);
    EXPECT_EQ(get("NUMLIN_VISIBLE"), c.visible);
    // The limit is read again on every update.
    dashboard::num_tests = 25;
    // 25 less 15 is 10: the grid grows to ten lines while four stay visible. The update must do
    // this without a new build.
    dashboard::update_summary_tab();
    EXPECT_EQ(get("NUMLIN"), "10");
    EXPECT_EQ(get("NUMLIN_VISIBLE"), "4");
  }
}

TEST_F(RunStats, TwelveRunsAndElevenStatesWithoutThePlaceholder) {
  // Every run file holds its placeholder row in state DELETED, which is no
  // test; run i adds one in S01 ... S11, the twelfth one in S01.
  std::vector<int> ids{r.run_id};
  // The area's own run is ids[0], so eleven more make twelve.
  for (int i = 2; i <= 12; ++i) ids.push_back(r.register_run("r" + std::to_string(i)));
  for (int i = 0; i < 12; ++i) {
    const int n = i < 11 ? i + 1 : 1;
    // The zero in S01 to S09 keeps text order equal to number order; without it S10 would sort
    // before S2.
    r.add("t", "", (n < 10 ? "S0" : "S") + std::to_string(n), "n/a", "n/a", ids[i]);
  }
  // Twelve runs and the totals make 13 rows, more than either limit, so NUMLIN stays 13 and just
  // the visible count follows the limit. The eleven columns show ten at a time.
  for (const auto& [rows, numlin, visible] :
       std::vector<std::tuple<int, const char*, const char*>>{{20, "13", "5"}, {8, "13", "3"}}) {
    dashboard::num_tests = rows;
    build();
    EXPECT_EQ(get("NUMLIN"), numlin);
    EXPECT_EQ(get("NUMLIN_VISIBLE"), visible);
    EXPECT_EQ(get("NUMCOL"), "11");
    EXPECT_EQ(get("NUMCOL_VISIBLE"), "10");
  }
  EXPECT_EQ(at(m, 0, 1), "S01");
  EXPECT_EQ(at(m, 0, 11), "S11");
  // S01 is the one state two runs share, the first and the twelfth, so its total is 2.
  EXPECT_EQ(at(m, 1, 1), "2");
  EXPECT_EQ(at(m, 13, 0), "r12");
  EXPECT_EQ(at(m, 13, 1), "1");
  EXPECT_EQ(at(m, 13, 11), "");
  // Each column is as wide as its heading: none is cut.
  gui::set(m, "0:1", "NOT_STARTED");
  gui::set(m, "FITTOTEXT", "C1");
  // The longer heading planted above makes column 1 wider than "S01" needs. The update has to
  // bring the width down again, so a width that could only grow would fail here.
  const int wide = std::stoi(get("WIDTH1"));
  dashboard::update_summary_tab();
  EXPECT_LT(std::stoi(get("WIDTH1")), wide);
  EXPECT_GT(std::stoi(get("WIDTH1")), 0);
}

TEST_F(RunStats, NoRunsWriteNoCellAndAskNoRedraw) {
  rmt::delete_run(r.run_id, r.a.area);  // the area's one run
  // Without runs there is not even a totals row, yet NUMCOL and both visible counts stay at 1, and
  // NUMLIN still follows the limit: 3 for 15 grid rows, 5 for 20.
  for (const auto& [rows, numlin] :
       std::vector<std::pair<int, const char*>>{{15, "3"}, {20, "5"}}) {
    dashboard::num_tests = rows;
    build();
    EXPECT_EQ(get("NUMCOL"), "1");
    EXPECT_EQ(get("NUMLIN"), numlin);
    EXPECT_EQ(get("NUMCOL_VISIBLE"), "1");
    EXPECT_EQ(get("NUMLIN_VISIBLE"), "1");
    // Attribute writes such as NUMLIN are expected here; a cell write is told apart by the colon
    // in its "line:column" name.
    for (const auto& w : log_of(m)) {
      EXPECT_FALSE(is_cell(w)) << w;
      EXPECT_NE(w, "REDRAW=ALL");
    }
  }
}

TEST_F(RunStats, ASecondUpdateRewritesTheCountsOnlyAndRedrawsOnce) {
  three_runs();
  build();
  // Keeps the count cells of the first update: headings begin with "0:" and line titles contain
  // ":0=", and both are left out.
  Strings counts_before;
  for (const auto& w : log_of(m))
    if (is_cell(w) && w.rfind("0:", 0) != 0 && w.find(":0=") == std::string::npos)
      counts_before.push_back(w);
  gui::testing::clear_writes();
  dashboard::update_summary_tab();
  const Strings w = log_of(m);
  Strings cells;
  for (const auto& x : w)
    if (is_cell(x)) cells.push_back(x);
  // The comparison covers order as well as values. CLEARVALUE=CONTENTS empties the ordinary cells
  // but not the titles, so the counts must be written again and the unchanged titles need not be.
  EXPECT_EQ(cells, counts_before);
  EXPECT_EQ(std::count(w.begin(), w.end(), "REDRAW=ALL"), 1);
  EXPECT_EQ(w.back(), "REDRAW=ALL");
  EXPECT_EQ(w.front(), "CLEARVALUE=CONTENTS");
}

TEST_F(RunStats, ARemovedRunMovesTheLaterRowsUp) {
  three_runs();
  build();
  ASSERT_EQ(at(m, 3, 0), "r2");
  ASSERT_EQ(at(m, 4, 0), "r3");
  rmt::delete_run(runs()[1].second, r.a.area);
  gui::testing::clear_writes();
  dashboard::update_summary_tab();
  EXPECT_EQ(at(m, 2, 0), "r1");
  EXPECT_EQ(at(m, 3, 0), "r3");
  EXPECT_EQ(get("NUMLIN"), "3");
  const Strings w = log_of(m);
  EXPECT_NE(std::find(w.begin(), w.end(), "3:0=r3"), w.end());
  EXPECT_EQ(std::find(w.begin(), w.end(), "2:0=r1"), w.end());
  // The columns follow: only r2 had a test not started.
  for (int c = 1; c <= std::stoi(get("NUMCOL")); ++c) EXPECT_NE(at(m, 0, c), "NOT_STARTED");
}

TEST_F(RunStats, LinesBeyondTheRowsLoseTheTitlesOfRunsThatWent) {
  three_runs();
  dashboard::num_tests = 20;  // five lines for four rows
  build();
  rmt::delete_run(runs()[1].second, r.a.area);
  dashboard::update_summary_tab();
  EXPECT_EQ(get("NUMLIN"), "5");
  EXPECT_EQ(at(m, 3, 0), "r3");
  EXPECT_EQ(at(m, 4, 0), "");
  // runs() is evaluated once before the loop starts, so deleting runs inside it does not disturb
  // the list being walked.
  for (const auto& [name, id] : runs()) rmt::delete_run(id, r.a.area);
  dashboard::update_summary_tab();
  EXPECT_EQ(get("NUMCOL"), "1");
  // Headings, the Totals title and the lines past the last row must all be blank once no run is
  // left.
  for (int l = 0; l <= 5; ++l)
    for (int c = 0; c <= 1; ++c) EXPECT_EQ(at(m, l, c), "") << l << ":" << c;
}

TEST_F(RunStats, RunsNamedAlikeShareALineWithTheLaterCount) {
  const int other = r.register_run("r1", "2");
  r.add("a", "", "COMPLETED", "PASS");
  r.add("b", "", "COMPLETED", "PASS");
  r.add("a", "", "COMPLETED", "PASS", "n/a", other);
  build();
  EXPECT_EQ(at(m, 2, 0), "r1");
  EXPECT_EQ(at(m, 3, 0), "");
  // 0 can stand for "not found" because column 0 holds the titles and is never a state.
  int pass = 0;
  for (int c = 1; c <= std::stoi(get("NUMCOL")); ++c)
    if (at(m, 0, c) == "PASS") pass = c;
  ASSERT_GT(pass, 0);
  EXPECT_EQ(at(m, 1, pass), "3");
  // The run that comes last in the query's order overwrites the shared cell, so the expected count
  // is chosen from that order instead of being fixed.
  EXPECT_EQ(at(m, 2, pass), runs().back().second == other ? "1" : "2");
}

}  // namespace
