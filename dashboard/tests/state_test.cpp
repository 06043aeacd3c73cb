// The dashboard's state record and sort order, the grid keys, list filling
// and filter operations, the menu bar, and the main window's timer action,
// on the recording backend with the fake clock.
#include "dashboard/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dashboard/grid_ops.hpp"
#include "dashboard/menu.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/seams.hpp"
#include "dashboard/startup.hpp"
#include "gui/testing.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "testing/support.hpp"

namespace {

// The dashboard's values at their start-up state before and after a test.
struct CleanState {
  // The dashboard's values are globals shared by the tests in this process, so they are reset on
  // entry as well as on exit. The hooks and the timer handle are cleared on exit because a test's
  // hook captures its locals by reference and must not be called once they are gone.
  CleanState() { dashboard::reset_state(); }
  ~CleanState() {
    dashboard::reset_state();
    dashboard::hooks = {};
    dashboard::tim = {};
  }
};

// Counts the recorded writes of one attribute on one element. A count of 0 shows that an attribute
// was left alone, which reading its value back could not tell from a write of the same value.
int writes_named(const std::string& handle, const std::string& name) {
  int n = 0;
  for (const auto& w : gui::testing::writes())
    if (w.handle == handle && w.name == name) ++n;
  return n;
}

}  // namespace

TEST(DashboardState, RecordFieldsAndSortOrder) {
  CleanState clean;
  dashboard::data_record d;
  // An unset pattern reads as "", and storing "" leaves the optional without a value, so empty and
  // unset are one state here.
  EXPECT_EQ(dboard::data_get_test_patts(d), "");
  dboard::data_set_test_patts(d, "");
  EXPECT_EQ(dboard::data_get_test_patts(d), "");
  EXPECT_FALSE(d.test_patts.has_value());
  dboard::data_set_test_patts(d, "a,b");
  EXPECT_EQ(dboard::data_get_test_patts(d), "a,b");

  // The target does distinguish the two: an unset one reads as the placeholder text, while an
  // empty list that was set reads as "". Otherwise the parts are joined with a slash.
  EXPECT_EQ(dboard::data_get_target_string(d), "no-target-specified");
  dboard::data_set_target(d, std::vector<std::string>{"linux", "x86"});
  EXPECT_EQ(dboard::data_get_target_string(d), "linux/x86");
  dboard::data_set_target(d, std::vector<std::string>{});
  EXPECT_EQ(dboard::data_get_target_string(d), "");

  // Each step stores the new index and returns it. Index 5 is the last, so it wraps to 0, while 2
  // goes to 3 and 0 to 1.
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{5, 0}, {2, 3}, {0, 1}}) {
    dashboard::tests_sort_reverse = from;
    EXPECT_EQ(dashboard::next_sort_option(), to);
    EXPECT_EQ(dashboard::tests_sort_reverse, to);
  }
  // The sign in a sort word is part of the lookup: "-statestatus" is 5, while index 4 holds the
  // ascending sort of the same column. An unknown word and a missing one both fall back to 3.
  dashboard::tests_sort_reverse = 4;
  EXPECT_EQ(dashboard::get_curr_sort(), (dashboard::sort_option{"Sort +s", "statestatus", "ASC"}));
  EXPECT_EQ(dashboard::sort_index_of("-statestatus"), 5);
  EXPECT_EQ(dashboard::sort_index_of("+testname"), 0);
  EXPECT_EQ(dashboard::sort_index_of("bogus"), 3);
  EXPECT_EQ(dashboard::sort_index_of(std::nullopt), 3);
  // The words select the same sort as their index in the table.
  for (const auto& [word, index] : dashboard::tests_sort_type_index)
    EXPECT_EQ(dashboard::tests_sort_options[static_cast<std::size_t>(index)].column,
              std::string(word).substr(1));

  // The start value is not 0, so the final 0 must come from mark_for_update. A second mark changes
  // nothing.
  dashboard::last_db_update_time = 1234;
  dashboard::mark_for_update();
  const auto once = dashboard::last_db_update_time;
  dashboard::mark_for_update();
  EXPECT_EQ(dashboard::last_db_update_time, once);
  EXPECT_EQ(once, 0);
}

TEST(DashboardState, BeenChangedFollowsTheMainDatabase) {
  CleanState clean;
  zvtest::TempDir dir;
  dashboard::db_file_path = dir / "main.db";
  zvtest::write_file(dashboard::db_file_path, "x");
  struct stat st;
  ASSERT_EQ(::stat(dashboard::db_file_path.c_str(), &st), 0);
  // The recorded time carries the file time's fraction.
  dashboard::last_db_update_time =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  EXPECT_FALSE(dashboard::been_changed());
  // Both the access and the modification time move 5 seconds ahead, well past the recorded time,
  // so the result does not hang on the file system's time resolution.
  const struct timeval later[2] = {{st.st_mtime + 5, 0}, {st.st_mtime + 5, 0}};
  ASSERT_EQ(::utimes(dashboard::db_file_path.c_str(), later), 0);
  EXPECT_TRUE(dashboard::been_changed());
  // A database file that is not there counts as unchanged rather than as an error.
  dashboard::db_file_path = dir / "gone.db";
  EXPECT_FALSE(dashboard::been_changed());
}

TEST(DashboardGrid, KeysListsFilterColourAndFolding) {
  CleanState clean;
  gui::testing::Recorder rec;
  EXPECT_EQ(dashboard::mkstr(0, 12), "0,12");
  EXPECT_EQ(dashboard::mkstr(2, 5), "2,5");

  const gui::Handle lb = gui::list();
  // Positions start at 1 and the result is the next free one: three items give 4, and "b" is
  // selected as position 2.
  EXPECT_EQ(dashboard::iuplistbox_fill_list(lb, {"a", "b", "c"}, std::string("b")), 4);
  EXPECT_EQ(gui::get(lb, "VALUE"), "2");
  // A refill overwrites from position 1 and leaves the rest: one item replaces "a" with "z" while
  // "b" and "c" stay. A caller with a shorter list has to deal with the tail itself.
  EXPECT_EQ(dashboard::iuplistbox_fill_list(lb, {"z"}), 2);
  EXPECT_EQ(gui::get(lb, "1"), "z");
  EXPECT_EQ(gui::get(lb, "2"), "b");
  EXPECT_EQ(gui::get(lb, "3"), "c");
  // The earlier fill wrote VALUE, so the record is emptied first. A selection that matches no item
  // then causes no VALUE write at all.
  gui::testing::clear_writes();
  EXPECT_EQ(dashboard::iuplistbox_fill_list(lb, {"p", "q"}, std::string("none")), 3);
  EXPECT_EQ(writes_named(gui::to_text(lb), "VALUE"), 0);

  // Without the main window's tabs nothing is coloured.
  dashboard::update_search("runname", "x%");
  // The pattern is stored even though there are no tabs to colour.
  EXPECT_EQ(dashboard::searchpatts.at("runname"), "x%");
  dashboard::searchpatts.clear();

  dashboard::hide_not_hide_tabs = gui::tabs({gui::vbox({})});
  const auto bg = [] { return gui::get(dashboard::hide_not_hide_tabs, "BGCOLOR"); };
  // A pattern of "%" alone does not count as a filter, so the tabs keep the plain colour with two
  // of them stored.
  dashboard::update_search("runname", "%");
  dashboard::update_search("arch", "%");
  EXPECT_EQ(bg(), "190 190 190");
  // Only the exact text "%" is neutral: "%/%" switches to the filter colour, and going back to "%"
  // restores the plain one.
  dashboard::update_search("test-name", "%/%");
  EXPECT_EQ(bg(), "190 180 190");
  dashboard::update_search("test-name", "%");
  EXPECT_EQ(bg(), "190 190 190");
  // The ignore sets are changed directly here, so the colour has to be recomputed by hand;
  // update_search does that itself.
  dashboard::state_ignore_hash.insert("RUNNING");
  dashboard::set_bg_on_filter();
  EXPECT_EQ(bg(), "190 180 190");
  dashboard::state_ignore_hash.clear();
  // The state set was emptied just before, so the status set alone accounts for the filter colour.
  dashboard::status_ignore_hash.insert("FAIL");
  dashboard::set_bg_on_filter();
  EXPECT_EQ(bg(), "190 180 190");
  dashboard::status_ignore_hash.clear();
  dashboard::set_bg_on_filter();
  EXPECT_EQ(bg(), "190 190 190");

  // Folding: nothing without the grid; a test row toggles its name, an
  // item row (indented item path) names no test.
  dashboard::toggle_hide(0);
  EXPECT_TRUE(dashboard::collapsed.empty());
  dashboard::uidat.emplace();
  // Rows 0 and 1 name the same test, since the title is cut at the parenthesis: "build(x)" folds
  // as "build". Row 2 is indented and so stands for an item.
  for (const std::string title : {"build(x)", "build", "  a"}) {
    const gui::Handle b = gui::button(title);
    dashboard::uidat->row_controls.push_back(b);
  }
  // The first call on a row adds its test name to the folded set and the second takes it out
  // again.
  dashboard::toggle_hide(0);
  EXPECT_EQ(dashboard::collapsed, std::set<std::string>{"build"});
  dashboard::toggle_hide(0);
  EXPECT_TRUE(dashboard::collapsed.empty());
  dashboard::toggle_hide(1);
  EXPECT_EQ(dashboard::collapsed, std::set<std::string>{"build"});
  dashboard::toggle_hide(1);
  EXPECT_TRUE(dashboard::collapsed.empty());
  // With "build" already folded, a wrong toggle would show as a removal too. Row 2 is an item and
  // row 7 lies past the three controls; neither may change the set.
  dashboard::collapsed.insert("build");
  dashboard::toggle_hide(2);
  dashboard::toggle_hide(7);
  EXPECT_EQ(dashboard::collapsed.count("build"), 1u);
  EXPECT_EQ(dashboard::collapsed.count("a"), 0u);
}

TEST(DashboardMenu, ItemsPrintTheirLinesAndExitEndsTheLoopWith0) {
  gui::testing::Recorder rec;
  const gui::Handle menu = dashboard::main_menu();
  const gui::Handle dialog = gui::dialog(gui::vbox({}));
  gui::set(dialog, "MENU", gui::to_text(menu));
  gui::show(dialog);
  // Presses the one item with this title and returns what it printed, along with the item's handle
  // as text, because the Save and Open lines end with that handle. The lambda returns a value, so
  // ASSERT cannot be used in it; the empty check guards the index instead.
  const auto press_and_read = [](const std::string& title) {
    const auto items = gui::testing::find("item", title);
    EXPECT_EQ(items.size(), 1u) << title;
    testing::internal::CaptureStdout();
    if (!items.empty()) gui::testing::press(items[0]);
    return std::make_pair(testing::internal::GetCapturedStdout(),
                          items.empty() ? std::string() : gui::to_text(items[0]));
  };
  auto [save, save_item] = press_and_read("Save");
  EXPECT_EQ(save, "File->save " + save_item + "\n");
  // The chooser is cancelled: no answer is queued.
  auto [open, open_item] = press_and_read("Open");
  EXPECT_EQ(open, "File->open " + open_item + "\n");
  EXPECT_TRUE(gui::testing::find("file_dialog", "").empty());
  EXPECT_EQ(press_and_read("Create new blah").first, "Tools->new blah\n");

  // main_loop blocks until something ends it, so the press is queued beforehand and runs inside
  // the loop.
  gui::post([] {
    const auto exit = gui::testing::find("item", "Exit");
    ASSERT_EQ(exit.size(), 1u);
    gui::testing::press(exit[0]);
  });
  EXPECT_EQ(gui::main_loop(), 0);

  // Exit ends the loop with the status the exit routine was given.
  gui::post([] { dashboard::exit_program(3); });
  EXPECT_EQ(gui::main_loop(), 3);
}

TEST(DashboardTimer, OnePassATickGuardedAndForcedOnceAfterASecond) {
  CleanState clean;
  zv::clock::ScopedFake clock;
  gui::testing::Recorder rec;
  dashboard::tim = gui::timer();
  gui::set(dashboard::tim, "TIME", "300");
  gui::set(dashboard::tim, "RUN", "YES");

  std::vector<bool> forced;  // the force flag each pass saw
  int nested = -1;
  bool nest = false;
  // Stands in for the real update pass. It captures the locals below by reference, and the flag it
  // reads under update_mutex must be true for as long as the pass runs.
  dashboard::hooks.run_update = [&](int x) {
    EXPECT_EQ(x, 1);
    {
      std::lock_guard lock(dashboard::update_mutex);
      EXPECT_TRUE(dashboard::update_is_running);
    }
    // The force flag is noted and then cleared, as a pass would use it up, so a later true can
    // only have been set by the timer action.
    forced.push_back(dashboard::please_update_buttons);
    dashboard::please_update_buttons = false;
    // Cleared before the nested call, so that a broken guard would give one extra pass instead of
    // endless recursion.
    if (nest) {
      nest = false;
      // A tick during a pass runs nothing.
      nested = dashboard::timer_action(dashboard::tim, {});
    }
  };
  dashboard::install_timer_action();
  dashboard::please_update_buttons = false;
  gui::testing::advance(900);  // ticks at 300, 600, 900
  EXPECT_EQ(forced, (std::vector<bool>{false, false, false}));
  // At 1200 ms more than a second has gone by without a forced pass, so this one is forced. The
  // ticks at 1500 and 1800 are only 300 and 600 ms later and are not.
  gui::testing::advance(300);  // 1200: the first tick past 1 s
  gui::testing::advance(600);
  EXPECT_EQ(forced, (std::vector<bool>{false, false, false, true, false, false}));

  // The nested tick still returns 1 but adds no entry: the list grows from six to seven, by the
  // outer pass alone.
  nest = true;
  gui::testing::advance(300);
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(forced.size(), 7u);
  {
    std::lock_guard lock(dashboard::update_mutex);
    EXPECT_FALSE(dashboard::update_is_running);
  }

  // A pass that raises leaves the guard clear after one ERROR line, and the
  // next tick runs a pass; a Fatal does not end the loop either.
  int passes = 0;
  dashboard::hooks.run_update = [&](int) {
    ++passes;
    if (passes == 1) throw std::runtime_error("the pass failed");
    if (passes == 2) throw zv::Fatal("ERROR: fatal in the pass", 1);
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(dashboard::timer_action(dashboard::tim, {}), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR: the pass failed\n");
  // This is the second pass, the one that throws Fatal; the action returns 1 all the same. The
  // advance below brings the third pass.
  EXPECT_EQ(dashboard::timer_action(dashboard::tim, {}), 1);
  gui::testing::advance(300);
  EXPECT_EQ(passes, 3);
  {
    std::lock_guard lock(dashboard::update_mutex);
    EXPECT_FALSE(dashboard::update_is_running);
  }
  // Through the loop: a Fatal out of a tick leaves the loop running.
  passes = 1;
  int after = 0;
  // The count starts at 1, so the first tick makes it 2 and throws. Ticks 3 and 4 raise after to 1
  // and 2, and the second of them ends the loop with 0, which leaves passes at 4.
  dashboard::hooks.run_update = [&](int) {
    ++passes;
    if (passes == 2) throw zv::Fatal("ERROR: fatal in the pass", 1);
    if (++after == 2) dashboard::exit_program(0);
  };
  const gui::Handle dialog = gui::dialog(gui::vbox({}));
  gui::show(dialog);
  EXPECT_EQ(gui::main_loop(), 0);
  EXPECT_EQ(passes, 4);
}
