// The dashboard's main window on the recording backend: its layout, what
// each control does to the dashboard's state, and the cell click.
#include "dashboard/main_window.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/process.hpp"
#include "common/state.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/dcommon.hpp"
#include "dashboard/state.hpp"
#include "gui/element.hpp"
#include "gui/kinds.hpp"
#include "gui/testing.hpp"
#include "testing/support.hpp"

namespace {

namespace gt = gui::testing;
using dashboard::buttondat;

// Throws unless exactly one element matches, so a missing or doubled control ends the test with
// its kind, text and count instead of letting it go on with the wrong handle.
gui::Handle one(const std::string& kind, const std::string& text) {
  const auto found = gt::find(kind, text);
  if (found.size() != 1)
    throw std::runtime_error(kind + " " + text + ": " + std::to_string(found.size()));
  return found[0];
}

// Every element of the kind, in creation order.
std::vector<gui::Handle> all_of(const std::string& kind) {
  std::vector<gui::Handle> out;
  for (auto* e : gui::detail::all_elements())
    if (e->kind == kind) out.push_back(gui::Handle{e->id});
  return out;
}

// An attribute that was never set reads as "<unset>", which keeps it apart from one set to an
// empty string.
std::string attr(gui::Handle h, const std::string& name) {
  return gui::get(h, name).value_or("<unset>");
}

// Gives each test a freshly built window of 8 columns by 15 rows and three run keys. The
// dashboard's state and hooks are globals, so SetUp puts them at known values before the build and
// TearDown takes back the hooks that point into the fixture.
class MainWindow : public ::testing::Test {
 protected:
  // Declared first, so it exists before any control is made and is destroyed after the other
  // members.
  gt::Recorder rec;
  zvtest::TempDir dir;
  std::shared_ptr<db::dbstruct> db = db::make_dbstruct(dir.str(), true);
  zelvar::area area;
  gui::Handle menu;
  // One argument list for each test window asked for, filled by the hook in SetUp in place of a
  // real start.
  std::vector<std::vector<std::string>> started;
  dashboard::grid_handles g;

  void SetUp() override {
    using namespace dashboard;
    // Has to come before the assignments below, which set the values the tests count on.
    reset_state();
    allruns.resize(4);
    tot_run_count = 11;
    tests_sort_reverse = 3;
    hide_empty_runs = false;
    hide_not_hide = true;
    please_update_buttons = false;
    start_run_offset = start_test_offset = current_tab_number = 0;
    // Any value but 0 would do: a control asks for a refresh by setting this to 0, so the tests
    // put 99 back before an action to see the change.
    last_db_update_time = 99;
    program_path = "/opt/bin/dashboard";
    saved_user = common::user.get();
    common::user.set("ann");
    area.path = dir.str();
    // Set before the build, since the dialog's MENU must be the very handle kept here.
    dcommon::set_main_menu([this] {
      menu = gui::menu({gui::item("Exit")});
      return menu;
    });
    set_start_test_window([this](const std::vector<std::string>& a) { started.push_back(a); });
    g = make_dashboard_buttons(*db, 8, 15, {"arch", "os", "runname"}, area);
    // A copy of the handles for code that reads the global; TearDown empties it again.
    uidat = g;
  }
  // Both hooks capture this, so leaving them set would have the next caller use a destroyed
  // fixture.
  void TearDown() override {
    dashboard::set_start_test_window(nullptr);
    dcommon::set_main_menu(nullptr);
    dashboard::uidat.reset();
    dashboard::hide_not_hide_tabs = {};
    common::user.set(saved_user);
  }
  std::optional<std::string> saved_user;
};

TEST_F(MainWindow, LayoutGridRecordsTitleTabsAndSortList) {
  // A filter starts at "%", the value that counts as no filter. The test name has a filter too,
  // though it is not among the run keys.
  for (const std::string name : {"arch", "os", "runname", "test-name"})
    EXPECT_EQ(attr(one("text", "filter:" + name), "VALUE"), "%") << name;
  for (const std::string name : {"arch", "os", "runname"}) EXPECT_TRUE(one("label", name));

  // 8 columns times 15 rows. Keys are "column,row" from 0, so the last one is "7,14".
  ASSERT_EQ(buttondat.size(), 120u);
  EXPECT_EQ(gt::find("button", "cell:7,14").size(), 1u);
  for (int c = 0; c < 8; ++c)
    for (int r = 0; r < 15; ++r) {
      const std::string key = std::to_string(c) + "," + std::to_string(r);
      // Hides the fixture's recorder of the same name inside this loop. A cell that was never
      // painted has run id 0, no test and its own key as title.
      const auto& rec = buttondat.at(key);
      EXPECT_EQ(rec.run_id, 0);
      EXPECT_EQ(rec.color, "100 100 100");
      EXPECT_EQ(rec.title, key);
      EXPECT_FALSE(rec.test);
      EXPECT_FALSE(rec.run_key);
      // The handles are indexed column first, in the same order as the key.
      EXPECT_EQ(g.run_cells.at(c).at(r), one("button", "cell:" + key));
    }
  // The names exist from the start as 15 empty strings, one for each row button.
  ASSERT_EQ(g.row_names, std::vector<std::string>(15));
  ASSERT_EQ(g.row_controls.size(), 15u);
  for (int r = 0; r < 15; ++r)
    EXPECT_EQ(g.row_controls[r], one("button", "row:" + std::to_string(r)));
  ASSERT_EQ(g.run_headers.size(), 8u);
  for (int c = 0; c < 8; ++c) {
    // One header line per run key, here arch, os and runname, so index 2 is the lowest line, right
    // above the cells.
    ASSERT_EQ(g.run_headers[c].size(), 3u);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(g.run_headers[c][k],
                one("label", "header:" + std::to_string(c) + "," + std::to_string(k)));
  }
  // Top to bottom and left to right, as built.
  EXPECT_LT(gt::rect(g.row_controls[0]).y, gt::rect(g.row_controls[1]).y);
  EXPECT_LT(gt::rect(g.run_cells[0][0]).x, gt::rect(g.run_cells[1][0]).x);
  EXPECT_LT(gt::rect(g.run_headers[0][2]).y, gt::rect(g.run_cells[0][0]).y);

  const gui::Handle tabs = one("tabs", "tabs");
  EXPECT_EQ(dashboard::hide_not_hide_tabs, tabs);
  EXPECT_EQ(attr(tabs, "BGCOLOR"), "190 190 190");
  const std::vector<std::string> titles{"Summary", "Runs", "Run Summary", "Run Control"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attr(tabs, "TABTITLE" + std::to_string(i)), titles[i]);

  const auto dialogs = gt::find("dialog", "Zelvar dashboard ann:" + dir.str());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(attr(dialogs[0], "MENU"), gui::to_text(menu));
  // The cast is unchecked and relies on the search above having asked for dialogs only.
  EXPECT_TRUE(static_cast<gui::detail::DialogElement*>(gui::detail::lookup(dialogs[0]))->shown);

  // Found by creation order, as the first list built; a list added ahead of it would break this
  // lookup.
  const gui::Handle sort = all_of("list").at(0);
  const std::vector<std::string> words{"+testname",   "-testname",    "+event_time",
                                       "-event_time", "+statestatus", "-statestatus"};
  // List items are numbered from 1, while tests_sort_reverse counts from 0: the 3 set in SetUp
  // selects item 4, "-event_time".
  for (int i = 0; i < 6; ++i) EXPECT_EQ(attr(sort, std::to_string(i + 1)), words[i]);
  EXPECT_EQ(attr(sort, "VALUE"), "4");
  // SetUp left 99 here, so building the window itself asks for a first refresh.
  EXPECT_EQ(dashboard::last_db_update_time, 0);
  EXPECT_EQ(dashboard::hide_not_hide_button, one("button", "HideTests"));

  // Statuses in the standard order, then the states.
  const std::vector<std::string> toggles{
      "PASS",     "WARN",       "FAIL",    "CHECK",     "n/a",         "WAIVED",  "SKIP",
      "DELETED",  "STUCK/DEAD", "ABORT",   "COMPLETED", "NOT_STARTED", "RUNNING", "REMOTEHOSTSTART",
      "LAUNCHED", "KILLED",     "KILLREQ", "STUCK",     "ARCHIVED"};
  int last = 0;
  // Ids grow as elements are made, so strictly rising ids prove the creation order. one() also
  // fails if a name appears on two toggles.
  for (const auto& t : toggles) {
    const gui::Handle h = one("toggle", t);
    EXPECT_GT(h.id, last) << t;
    last = h.id;
  }
  EXPECT_GT(gt::rect(one("toggle", "COMPLETED")).y, gt::rect(one("toggle", "PASS")).y);

  // Sizes in characters of 8 by 16 pixels: "60x15" is 120 by 30, "x15" 30 high.
  EXPECT_EQ(gt::rect(g.run_cells[0][0]).h, 30);
  // Heights are compared exactly but widths only as minimums, so a cell may come out wider than
  // 120.
  EXPECT_GE(gt::rect(g.run_cells[0][0]).w, 120);
  EXPECT_EQ(gt::rect(g.run_headers[0][0]).h, 30);
  EXPECT_EQ(gt::rect(g.row_controls[0]).h, 30);
  EXPECT_GE(gt::rect(one("text", "filter:test-name")).w, 240);
}

// Checks the fixture's window first, where no builders are set and the pages stay empty boxes,
// then builds a second window with builders in place. Page 1, the runs grid, takes no builder
// here.
TEST_F(MainWindow, TheTabsBuildersFillTheirTabs) {
  const gui::Handle tabs = one("tabs", "tabs");
  auto* e = gui::detail::lookup(tabs);
  ASSERT_EQ(e->children.size(), 4u);
  EXPECT_EQ(e->children[0]->kind, "vbox");
  EXPECT_TRUE(e->children[0]->children.empty());
  EXPECT_TRUE(e->children[2]->children.empty());
  EXPECT_TRUE(e->children[3]->children.empty());

  int summary_calls = 0;
  // The builders must be set before the build below, which calls them. Comparing addresses shows
  // that the summary gets the caller's own database and area, not copies.
  dashboard::main_tabs().summary = [&](db::dbstruct& d, const zelvar::area& a) {
    EXPECT_EQ(&d, db.get());
    EXPECT_EQ(&a, &area);
    ++summary_calls;
    return gui::label("the summary");
  };
  dashboard::main_tabs().one_run = [](db::dbstruct&) { return gui::label("one run"); };
  dashboard::main_tabs().run_controls = [] { return gui::label("controls"); };
  dashboard::make_dashboard_buttons(*db, 2, 2, {"runname"}, area);
  // Cleared right after the build, because the summary builder captures locals of this test and
  // would outlive them in a global.
  dashboard::main_tabs() = {};
  EXPECT_EQ(summary_calls, 1);
  // The window from SetUp is still recorded, so two tabs elements match now and the later one is
  // wanted.
  auto* t2 = gui::detail::lookup(gt::find("tabs", "tabs").back());
  EXPECT_EQ(t2->children[0]->attr("TITLE"), "the summary");
  EXPECT_EQ(t2->children[2]->attr("TITLE"), "one run");
  EXPECT_EQ(t2->children[3]->attr("TITLE"), "controls");
}

// Drives each control in turn on one window, so the steps share state: each group sets the value
// it watches before acting and mostly undoes its change for the next.
TEST_F(MainWindow, ControlsChangeTheStateAndAskForARefresh) {
  using namespace dashboard;
  const gui::Handle tabs = one("tabs", "tabs");

  // Filters: stored as typed, the tab background follows.
  gt::edit(one("text", "filter:os"), "a%");
  EXPECT_EQ(searchpatts.at("os"), "a%");
  EXPECT_EQ(last_db_update_time, 0);
  // Any active filter shifts the background from 190 190 190 to 190 180 190; going back to "%"
  // below restores it.
  EXPECT_EQ(attr(tabs, "BGCOLOR"), "190 180 190");
  last_db_update_time = 99;
  gt::edit(one("text", "filter:os"), "%");
  EXPECT_EQ(attr(tabs, "BGCOLOR"), "190 190 190");
  EXPECT_EQ(last_db_update_time, 0);
  gt::edit(one("text", "filter:runname"), "");
  EXPECT_EQ(searchpatts.at("runname"), "");
  gt::edit(one("text", "filter:test-name"), "t%/%");
  EXPECT_EQ(searchpatts.at("test-name"), "t%/%");

  // Sort list.
  const gui::Handle sort = all_of("list").at(0);
  last_db_update_time = 99;
  // Item 5 is stored as 4, and item 1 below as 0.
  gt::choose(sort, 5);
  EXPECT_EQ(tests_sort_reverse, 4);
  EXPECT_EQ(last_db_update_time, 0);
  gt::choose(sort, 1);
  EXPECT_EQ(tests_sort_reverse, 0);

  // HideEmpty three times, HideTests once and twice.
  const gui::Handle hide_empty = one("button", "HideEmpty");
  // From false, three presses give true, false, true. The title follows the flag, with a plus when
  // hiding is on and a minus when it is off, as the fourth press shows.
  for (int i = 0; i < 3; ++i) gt::press(hide_empty);
  EXPECT_TRUE(hide_empty_runs);
  EXPECT_EQ(attr(hide_empty, "TITLE"), "+HideE");
  gt::press(hide_empty);
  EXPECT_EQ(attr(hide_empty, "TITLE"), "-HideE");
  const gui::Handle hide_tests = one("button", "HideTests");
  last_db_update_time = 99;
  gt::press(hide_tests);
  EXPECT_FALSE(hide_not_hide);
  EXPECT_EQ(attr(hide_tests, "TITLE"), "NotHide");
  EXPECT_EQ(last_db_update_time, 0);
  gt::press(hide_tests);
  EXPECT_TRUE(hide_not_hide);
  EXPECT_EQ(attr(hide_tests, "TITLE"), "HideTests");

  // Collapse and Expand; the row buttons fold through toggle_hide.
  all_item_test_names = {"build", "link"};
  // The fold key is the title up to the parenthesis, so "other(a/b)" folds "other".
  gui::set(g.row_controls[2], "TITLE", "other(a/b)");
  last_db_update_time = 99;
  gt::press(g.row_controls[2]);
  EXPECT_TRUE(collapsed.count("other"));
  EXPECT_EQ(last_db_update_time, 0);
  const gui::Handle collapse = one("button", "Collapse");
  gt::press(collapse);
  // Collapse adds to the set rather than replacing it: build and link join the "other" folded by
  // hand.
  EXPECT_EQ(collapsed.size(), 3u);
  EXPECT_TRUE(collapsed.count("build") && collapsed.count("link"));
  EXPECT_EQ(attr(collapse, "TITLE"), "Expand");
  gt::press(collapse);
  // Expand empties the whole set, so the row folded by hand opens too.
  EXPECT_TRUE(collapsed.empty());
  EXPECT_EQ(attr(collapse, "TITLE"), "Collapse");

  // Status and state toggles.
  gt::toggle(one("toggle", "FAIL"));
  // A toggle adds its name to the set and a second one removes it. Statuses and states have
  // separate sets, which the RUNNING steps check by finding the status set still empty.
  EXPECT_TRUE(status_ignore_hash.count("FAIL"));
  EXPECT_EQ(attr(tabs, "BGCOLOR"), "190 180 190");
  gt::toggle(one("toggle", "FAIL"));
  EXPECT_FALSE(status_ignore_hash.count("FAIL"));
  gt::toggle(one("toggle", "RUNNING"));
  EXPECT_TRUE(state_ignore_hash.count("RUNNING"));
  EXPECT_TRUE(status_ignore_hash.empty());
  gt::toggle(one("toggle", "RUNNING"));
  EXPECT_TRUE(state_ignore_hash.empty());

  // Refresh.
  last_db_update_time = 99;
  gt::press(one("button", "Refresh"));
  EXPECT_EQ(last_db_update_time, 0);

  // Tab change.
  please_update_buttons = false;
  gt::set_tab(tabs, 2);
  EXPECT_EQ(current_tab_number, 2);
  // A tab change asks for a repaint of the buttons through this flag.
  EXPECT_TRUE(please_update_buttons);
}

// A scroller's largest value is the total less what fits on the page. sync_scrollers works it out
// from the current totals, so it has to run after each change of them.
TEST_F(MainWindow, ScrollersMapToOffsetsWithinTheRangeOfEachRedraw) {
  using namespace dashboard;
  auto valuators = all_of("valuator");
  ASSERT_EQ(valuators.size(), 2u);
  // Built in order: the control strip (run scroller) before the left column.
  const gui::Handle run = valuators[0], test = valuators[1];
  EXPECT_EQ(run, g.run_scroller);
  EXPECT_EQ(test, g.test_scroller);
  EXPECT_EQ(attr(test, "ORIENTATION"), "VERTICAL");

  // 11 runs in 8 columns: offsets 0 to 3, a page of 8.
  num_tests = 15;
  // 40 rows with 15 visible leave offsets 0 to 25.
  test_row_total = 40;
  sync_scrollers(g);
  EXPECT_EQ(attr(run, "MAX"), "3");
  EXPECT_EQ(attr(run, "PAGESTEP"), "8");
  EXPECT_EQ(attr(test, "MAX"), "25");
  EXPECT_EQ(attr(test, "PAGESTEP"), "15");
  EXPECT_EQ(attr(test, "VALUE"), "0");

  last_db_update_time = 99;
  gt::set_value(run, 3);
  EXPECT_EQ(start_run_offset, 3);
  EXPECT_EQ(last_db_update_time, 0);
  // Runs added later widen the range; runs removed pull the offset back.
  tot_run_count = 30;
  sync_scrollers(g);
  // 30 runs less the 8 columns.
  EXPECT_EQ(attr(run, "MAX"), "22");
  tot_run_count = 9;
  last_db_update_time = 99;
  sync_scrollers(g);
  // 9 runs leave room for offsets 0 and 1, so the old offset 3 is cut to 1. The columns then show
  // other runs, which is why a refresh is asked for as well.
  EXPECT_EQ(start_run_offset, 1);
  EXPECT_EQ(attr(run, "VALUE"), "1");
  EXPECT_EQ(last_db_update_time, 0);

  // The bottom shows the last row; the wheel over the grid moves by rows,
  // up (a positive turn) towards the first.
  please_update_buttons = false;
  gt::set_value(test, 25);
  EXPECT_EQ(start_test_offset, 25);
  // Moving by tests sets the repaint flag, whereas moving by runs above zeroes the update time.
  EXPECT_TRUE(please_update_buttons);
  const gui::Handle grid = one("", "grid");
  // One notch is three rows, so a turn of 1 goes from 25 to 22.
  gt::fire(grid, "WHEEL_CB", {{"delta", zv::Value(1.0)}, {"x", zv::Value(5)}, {"y", zv::Value(5)}});
  EXPECT_EQ(start_test_offset, 22);
  gt::fire(grid, "WHEEL_CB",
           {{"delta", zv::Value(-2.0)}, {"x", zv::Value(5)}, {"y", zv::Value(5)}});
  EXPECT_EQ(start_test_offset, 28);
  gt::set_value(test, 0);
  EXPECT_EQ(start_test_offset, 0);
  // At the first row an upward turn has nowhere to go, and the offset stays at 0 instead of
  // turning negative.
  gt::fire(grid, "WHEEL_CB", {{"delta", zv::Value(1.0)}, {"x", zv::Value(5)}, {"y", zv::Value(5)}});
  EXPECT_EQ(start_test_offset, 0);
}

TEST_F(MainWindow, ACellClickStartsATestWindowForTheTestItShows) {
  using namespace dashboard;
  db::test t;
  t.id = 45;
  t.run_id = 3;
  buttondat.at("3,4").test = t;
  db::test empty;
  // A cell can hold a test record that stands for no test, marked by the id -1; a click has to
  // tell it from a real one.
  empty.id = -1;
  empty.run_id = -1;
  buttondat.at("1,1").test = empty;

  gt::press(one("button", "cell:0,0"));  // never painted
  gt::press(one("button", "cell:1,1"));  // the empty test
  EXPECT_TRUE(started.empty());
  gt::press(one("button", "cell:3,4"));
  ASSERT_EQ(started.size(), 1u);
  // The last argument is the run id, a comma and the test id, in that order. The program is the
  // dashboard itself, from program_path.
  EXPECT_EQ(started[0], (std::vector<std::string>{"/opt/bin/dashboard", "-test", "3,45"}));
}

// The real start: a stand-in program writes its arguments and sleeps; the
// click does not wait, and the reaper leaves no defunct child.
TEST_F(MainWindow, TheRealStartFromACellDoesNotWaitAndLeavesNoZombie) {
  const std::string script = dir.str() + "/standin";
  const std::string out = dir.str() + "/args";
  // The script writes its session id first, then the arguments to a temporary name that it
  // renames. Once the arguments file exists it is therefore complete, and so is the .sid file. The
  // .done file appears only after the sleep.
  zvtest::write_file(script,
                     "#!/bin/sh\nps -o sid= -p $$ > " + out + ".sid\necho \"$@\" > " + out +
                         ".tmp\nmv " + out + ".tmp " + out + "\nsleep 2\ntouch " + out + ".done\n",
                     true);
  dashboard::program_path = script;
  db::test t;
  t.id = 45;
  t.run_id = 3;
  buttondat.at("3,4").test = t;
  // With no hook set, the click goes to the real start.
  dashboard::set_start_test_window(nullptr);
  const auto before = std::chrono::steady_clock::now();
  gt::press(one("button", "cell:3,4"));
  // The limit lies below the script's 2 s sleep, so a click that waited for the child to end would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Running out of time is not an error at this point; the comparison after the loop then fails.
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // echo joins its arguments with blanks, and the program's own name is not among them.
  EXPECT_EQ(zvtest::read_file(out), "-test 3,45\n");
  EXPECT_FALSE(std::filesystem::exists(out + ".done"));  // still sleeping
  // A session of its own.
  EXPECT_NE(std::stol(zvtest::read_file(out + ".sid")), static_cast<long>(::getsid(0)));
  // The child ends about 2 s after its start; then nothing of it is left.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child is collected in the background, so its end shows as the pending count falling to 0.
  while (common::reaper_pending() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(common::reaper_pending(), 0u);
  // Lists this process's children with no header line, as the equals signs leave the column titles
  // empty. A child that ended but was not collected would show state Z.
  const auto ps =
      common::run_argv_capture({"ps", "-o", "stat=,comm=", "--ppid", std::to_string(::getpid())});
  for (const auto& line : ps.lines) {
    EXPECT_EQ(line.find("defunct"), std::string::npos) << line;
    EXPECT_NE(line.substr(0, 1), "Z") << line;
  }
}

}  // namespace

namespace {

// A failed start must come back from the click as an ordinary return, with the report on stderr as
// its only output there.
TEST_F(MainWindow, AProgramThatCannotStartIsReportedOnceAndTheWindowGoesOn) {
  // Nothing is created under this name in the fresh directory, so the start has to fail.
  dashboard::program_path = dir.str() + "/no-such-dashboard";
  db::test t;
  t.id = 45;
  t.run_id = 3;
  buttondat.at("3,4").test = t;
  dashboard::set_start_test_window(nullptr);
  ::testing::internal::CaptureStderr();
  gt::press(one("button", "cell:3,4"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind from position 0 matches only at the beginning, so this is a prefix test; the reason
  // after the colon is left open.
  EXPECT_EQ(err.rfind("ERROR: cannot start " + dashboard::program_path + ": ", 0), 0u) << err;
  // A single newline means a single line, so the failure is not reported a second time.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
