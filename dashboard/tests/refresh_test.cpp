// The refresh pass over a scratch area's database files, with the fake
// clock and file times set by hand, on the recording backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "common/tests/debug_lines.hpp"
#include "dashboard/startup.hpp"
#include "grid_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/scheme.hpp"

namespace {

using namespace gridtest;
namespace fs = std::filesystem;

// Sets access and modification time alike. The time is split with floor, so the nanoseconds are
// not negative: 1699999999.5 becomes 1699999999 s and 500000000 ns. Near 1.7e9 a double resolves
// about a quarter of a microsecond, which is why the tests compare with EXPECT_DOUBLE_EQ and use
// fractions far coarser than that.
void set_time(const std::string& path, double t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(t));
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Members are destroyed in reverse order, so the area and the recorder go before saved does. The
// fake clock is declared before the area, so it is in place while the area is set up.
struct Refresh : ::testing::Test {
  SavedDashboard saved;
  gui::testing::Recorder rec;
  // A whole second, so that fractions read plainly.
  zv::clock::ScopedFake clock{1.7e9};
  GridArea a;
  int run = 0;
  int redraws = 0;

  void SetUp() override {
    use_area(a);
    run = a.add_run("a", "x86", "linux", 100);
    a.add_tests(run, {{"t1", "", "RUNNING", "n/a"}});
    // Stands in for the drawing of the summary tab and counts its calls. pass() learns of a redraw
    // through this counter alone, so it reports false for work done on another tab.
    dashboard::update_summary_tab = [this] { ++redraws; };
    dashboard::please_update_buttons = false;
    // Comes after the run and the test are written, since those writes stamp the files with the
    // real time. From here the newest file is 10 s old on the fake clock.
    touch_all(now() - 10);
  }
  double now() { return zv::clock::now(); }
  // Every file of the database directory gets time t.
  void touch_all(double t) {
    for (const auto& e : fs::directory_iterator(a.dbdir())) set_time(e.path().string(), t);
  }
  // One pass; whether it redrew.
  bool pass() {
    // Compares the counter before and after, so it works however many passes came earlier in the
    // test.
    const int before = redraws;
    dashboard::run_update(1);
    return redraws > before;
  }
};

TEST_F(Refresh, TheForceFlagRedrawsWithinTheGapAndIsClearedAfterwards) {
  // Just 10 ms since the last redraw, well inside the gap of 150 ms, and no file is newer than the
  // recorded time. The flag is the one reason left to redraw.
  dashboard::last_recalc_ended_time = zv::clock::now_ms() - 10;
  dashboard::last_db_update_time = now();
  dashboard::please_update_buttons = true;
  EXPECT_TRUE(pass());
  EXPECT_FALSE(dashboard::please_update_buttons);
  EXPECT_EQ(dashboard::last_recalc_ended_time, zv::clock::now_ms());
  // What is recorded is the time of the newest file, not the time of the pass; a write made after
  // that file time can thus still be recognised as newer.
  EXPECT_DOUBLE_EQ(dashboard::last_db_update_time, now() - 10);
  EXPECT_FALSE(pass());
}

TEST_F(Refresh, ANewerFileRedrawsOnceTheGapHasPassedAndTheRecordedTimeIsOld) {
  // The file lies 1.5 s after the recorded time, and the recorded time is 2 s old, so both
  // conditions on times hold and the gap alone holds the pass back.
  touch_all(now() - 0.5);
  dashboard::last_db_update_time = now() - 2;
  // 100 ms after the last redraw ended: not yet.
  dashboard::last_recalc_ended_time = zv::clock::now_ms() - 100;
  EXPECT_FALSE(pass());
  clock.advance(0.04);
  EXPECT_FALSE(pass());  // exactly 150 ms is not more than 150 ms
  // 100 + 40 + 20 = 160 ms since the last redraw ended, which is past the gap.
  clock.advance(0.02);
  EXPECT_TRUE(pass());
  // The files were stamped 0.5 s before the start and the clock has moved by 0.06 s since.
  EXPECT_DOUBLE_EQ(dashboard::last_db_update_time, now() - 0.56);
  clock.advance(5);
  EXPECT_FALSE(pass());  // nothing newer
}

TEST_F(Refresh, AWriteInTheSecondOfTheLastRedrawIsShownOnceThatTimeIsASecondOld) {
  const double t0 = now();
  // The test becomes COMPLETED at .2; a pass at .3 redraws and records .2.
  a.set_test(run, "t1", "", "COMPLETED", "n/a");
  // Stamped by hand after the write, because the write itself leaves the real time on the file.
  touch_all(t0 + 0.2);
  clock.advance(0.3);
  dashboard::please_update_buttons = true;
  EXPECT_TRUE(pass());
  EXPECT_DOUBLE_EQ(dashboard::last_db_update_time, t0 + 0.2);
  // PASS at .6: seen as newer, and shown once .2 lies more than 1 s back.
  a.set_test(run, "t1", "", "COMPLETED", "PASS");
  touch_all(t0 + 0.6);
  // At .7 the gap is long over and .6 is newer than .2, but the recorded .2 lies just half a
  // second back.
  clock.advance(0.4);
  EXPECT_FALSE(pass());
  clock.advance(0.5);  // 1.2
  // At 1.2 the recorded .2 lies one second back, which is not yet more than a second.
  EXPECT_FALSE(pass());
  clock.advance(0.1);
  // At 1.3 it lies 1.1 s back, so the waiting change is drawn although no file was written in
  // between.
  EXPECT_TRUE(pass());
}

TEST_F(Refresh, TheRunsTabShowsTheChangeOfOneCell) {
  // The grid has to exist before the pass, which fills its cells. Tab 1 is the one drawn here, so
  // run_update is called directly instead of through pass().
  make_grid(2, 2);
  dashboard::current_tab_number = 1;
  dashboard::please_update_buttons = true;
  dashboard::run_update(1);
  ASSERT_EQ(title(cell(0, 0)), "RUNNING");
  a.set_test(run, "t1", "", "COMPLETED", "FAIL");
  touch_all(now() + 0.1);
  // Two seconds clear the gap and make the file time lie in the past. The force flag was used up
  // by the first pass, so the newer file alone has to bring about the second drawing.
  clock.advance(2);
  dashboard::run_update(1);
  EXPECT_EQ(title(cell(0, 0)), "FAIL");
  EXPECT_EQ(attr(cell(0, 0), "BGCOLOR"), "223 33 49");
}

TEST_F(Refresh, TheServersTableFollowsItsOwnClockAndTheMonitorDatabase) {
  int servers = 0;
  dashboard::update_servers_table = [&] { ++servers; };
  // Exactly 5 s ago is not enough; one second later the table is updated and the time of that pass
  // is recorded.
  dashboard::last_monitor_update_time = now() - 5;
  pass();
  EXPECT_EQ(servers, 0);
  clock.advance(1);
  pass();
  EXPECT_EQ(servers, 1);
  EXPECT_DOUBLE_EQ(dashboard::last_monitor_update_time, now());
  clock.advance(1);
  zvtest::write_file(dashboard::monitor_db_path, "");
  // Only 1 s has passed since the last update, but the monitor file is stamped half a second after
  // it, and that is reason enough.
  set_time(dashboard::monitor_db_path, now() - 0.5);
  pass();
  EXPECT_EQ(servers, 2);
  // Not on another tab.
  dashboard::current_tab_number = 3;
  clock.advance(10);
  // Ten more seconds would be ample on the first tab; the count stays at 2 because tab 3 is
  // current.
  pass();
  EXPECT_EQ(servers, 2);
}

TEST_F(Refresh, KeyFiltersReachTheLoadingInTheReverseOfTheKeyOrder) {
  // Two of the patterns are for keys and one is for test names. The key patterns must arrive as a
  // list of their own, and the test pattern as a separate argument.
  dashboard::searchpatts = {{"os", "linux"}, {"arch", "x86"}, {"test-name", "t%"}};
  dashboard::key_patterns got;
  std::string runpatt, testpatt;
  // Replaces the loading of runs, so the pass hands its arguments to the test and no database is
  // read for them.
  dashboard::hooks.update_rundat = [&](const std::string& r, int, const std::string& t,
                                       const dashboard::key_patterns& k) {
    runpatt = r;
    testpatt = t;
    got = k;
    return 0;
  };
  make_grid(1, 1);
  dashboard::current_tab_number = 1;
  dashboard::please_update_buttons = true;
  dashboard::run_update(1);
  EXPECT_EQ(got, (dashboard::key_patterns{{"os", "linux"}, {"arch", "x86"}}));
  // No pattern for the run name was set, so the one matching any name is passed.
  EXPECT_EQ(runpatt, "%");
  EXPECT_EQ(testpatt, "t%");
}

TEST_F(Refresh, ADatabaseDirectoryWithoutDatabasesWarnsOnEveryPassAndUsesTheTime) {
  zvtest::TempDir empty;
  dashboard::dbdir = empty.path.string();
  DebugLines lines(0);
  // Two rounds with the clock moved between them: the result must follow the clock, and the
  // warning must come again instead of once per directory.
  for (int i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(dashboard::get_youngest_run_db_mod_time(), now());
    clock.advance(0.3);
  }
  int warnings = 0;
  for (const auto& l : lines.lines)
    if (l.rfind("WARNING: error in accessing databases in get-youngest-run-db-mod-time: ", 0) == 0)
      ++warnings;
  EXPECT_EQ(warnings, 2) << lines.all();
  // A directory that does not exist gives the current time as well.
  dashboard::dbdir = (empty.path / "gone").string();
  EXPECT_DOUBLE_EQ(dashboard::get_youngest_run_db_mod_time(), now());
}

TEST_F(Refresh, TheNewestFileCountsWithItsWriteAheadLog) {
  touch_all(now() - 10);
  zvtest::write_file(a.file("main.db-wal"), "x");
  // In write-ahead mode SQLite puts commits into the -wal file first, so main.db can keep an old
  // time while its data has changed. Here the log is the newest database file, and other.txt,
  // though newer still, does not count.
  set_time(a.file("main.db-wal"), now() - 1.25);
  zvtest::write_file(a.file("other.txt"), "x");
  set_time(a.file("other.txt"), now());
  EXPECT_DOUBLE_EQ(dashboard::get_youngest_run_db_mod_time(), now() - 1.25);
}

TEST_F(Refresh, OnlyTheFilesOfTheRunsOnScreenAreLookedAt) {
  const std::string shown = a.file(std::to_string(run) + ".db");
  // A run file that no view shows: however new, a pass does not stat it.
  zvtest::write_file(a.file("999.db"), "x");
  set_time(a.file("999.db"), now());
  // The answer is the 10 s of the other files, although 999.db was stamped with the current time.
  EXPECT_DOUBLE_EQ(dashboard::get_youngest_run_db_mod_time(), now() - 10);
  // Once the grid shows the run, its file counts.
  make_grid(1, 1);
  dashboard::current_tab_number = 1;
  dashboard::please_update_buttons = true;
  dashboard::run_update(1);
  // The pass loaded the one registered run; 999 has a file but no run, so it stays off the screen.
  ASSERT_EQ(dashboard::allruns.size(), 1u);
  touch_all(now() - 10);
  // touch_all has just aged every file, so 999.db is made the newest again; the expected time is
  // that of the shown run's file, 2 s old.
  set_time(a.file("999.db"), now());
  set_time(shown, now() - 2);
  EXPECT_DOUBLE_EQ(dashboard::get_youngest_run_db_mod_time(), now() - 2);
}

TEST_F(Refresh, AFailingUpdaterLeavesTheGuardClearAndThePassDue) {
  dashboard::update_summary_tab = [] { throw std::runtime_error("boom"); };
  dashboard::please_update_buttons = true;
  DebugLines lines(0);
  // Goes through the timer's action and not run_update, because that is where the exception has to
  // be caught and turned into a message. The flag stays set, so the next tick tries the redraw
  // again.
  dashboard::timer_action(dashboard::tim, {});
  EXPECT_FALSE(dashboard::update_is_running);
  EXPECT_TRUE(dashboard::please_update_buttons);
  EXPECT_TRUE(lines.has("ERROR: boom")) << lines.all();
}

TEST_F(Refresh, ATabBeyondTwoRedrawsThroughTheStartUpFileOrNotAtAll) {
  dashboard::current_tab_number = 3;
  dashboard::please_update_buttons = true;
  // Nothing is registered for tab 3, so nothing is drawn, yet the pass counts as done: the flag is
  // cleared and both times are recorded, and the next tick does not repeat it.
  EXPECT_FALSE(pass());
  EXPECT_FALSE(dashboard::please_update_buttons);
  EXPECT_EQ(dashboard::last_recalc_ended_time, zv::clock::now_ms());
  EXPECT_DOUBLE_EQ(dashboard::last_db_update_time, now() - 10);

  zvtest::TempDir home;
  zvtest::write_file(
      home.path / ".dashboardrc",
      "(define tab3 0)\n(hash-set! *updaters* 3 (lambda () (set! tab3 (+ tab3 1))))\n");
  // The start-up file stores a procedure under key 3 that adds 1 to tab3, so the value read at the
  // end is the number of times the pass called it.
  dashboard::load_dashboardrc(home.path.string());
  dashboard::please_update_buttons = true;
  dashboard::run_update(1);
  EXPECT_EQ(zv::scheme::eval_one("tab3").display, "1");
}

TEST_F(Refresh, WithoutTheMainWindowAForcedPassDrawsNothing) {
  dashboard::current_tab_number = 1;
  dashboard::please_update_buttons = true;
  // Set-up may have written attributes already; clearing them leaves just those of the pass to be
  // checked.
  gui::testing::clear_writes();
  dashboard::run_update(1);
  EXPECT_TRUE(gui::testing::writes().empty());
  EXPECT_TRUE(dashboard::allruns.empty());
  // The request is dropped and not kept for a window opened later.
  EXPECT_FALSE(dashboard::please_update_buttons);
}

}  // namespace
