// The built dashboard on an area of many runs and a run of 2,000 tests, on
// an X server of the test's own, driven by real drags, clicks and wheel
// turns (xdotool) at the rectangles its probe gives: every test row and
// every run can be reached, one run file of random bytes locks no one out
// and is never written, and the run statistics count no placeholder row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "dashboard/tests/dashboard_process.hpp"
#include "gui/testing.hpp"
#include "testing/grid_area.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using guitest::within;

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto c = common::run_argv_capture(argv);
  EXPECT_EQ(c.status, 0) << c.err;
}

// Presses the first button at (x, y), moves to (tx, ty) and lets go.
void drag(int x, int y, int tx, int ty) {
  std::vector<std::string> args{
      "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1", "sleep", "0.2"};
  for (int k = 1; k <= 4; ++k)
    args.insert(args.end(), {"mousemove", std::to_string(x + (tx - x) * k / 4),
                             std::to_string(y + (ty - y) * k / 4), "sleep", "0.1"});
  args.insert(args.end(), {"mouseup", "1"});
  xdotool(args);
}

std::string md5(const fs::path& p) {
  const auto c = common::run_argv_capture({"md5sum", p.string()});
  return c.lines.empty() ? "" : c.lines[0];
}

std::string test_name(int i) {
  std::string n = std::to_string(i);
  return "t" + std::string(4 - n.size(), '0') + n;
}

// The title of the element named name; "<none>" when there is none.
std::string title_of(gui::testing::Probe& p, const std::string& name) {
  const auto found = p.find("", name);
  return found.empty() ? std::string("<none>") : p.get(found[0], "TITLE").value_or("");
}

// Waits for the grid's first cell, then clicks the Runs tab's title: the
// tabs' id, or -1 when the grid or the tab did not come.
int open_runs_tab(gui::testing::Probe& p) {
  if (!within(30, [&] { return p.find("", "cell:0,0").size() == 1; })) return -1;
  const int tabs = p.find("", "tabs").at(0);
  p.idle();
  guitest::click(p.rect(tabs, 1));
  if (!within(10, [&] { return p.get(tabs, "VALUEPOS") == "1"; })) return -1;
  return tabs;
}

TEST(DashboardReachProcess, EveryRowAndRunIsReachableAndABadRunFileLocksNoOneOut) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(x, xdir.str());
  gridtest::GridArea a;
  // Twelve runs, r00 the oldest; the newest holds t0000 ... t1999, each
  // newer by event time than the one before: the grid lists t0000 first.
  std::vector<int> ids;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "r" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    ids.push_back(a.add_run(name, "x86", "linux", 100 + i));
  }
  std::vector<gridtest::test_row> many;
  for (int i = 0; i < 2000; ++i) many.push_back({test_name(i), "", "COMPLETED", "PASS"});
  a.add_tests(ids.back(), many);
  for (int i = 0; i + 1 < 12; ++i) a.add_tests(ids[i], {{"t0001", "", "COMPLETED", "FAIL"}});
  db::close_all(*a.h, a.area);
  // A shown run's file overwritten with random bytes.
  const fs::path bad = a.run_file(ids[9]);
  ASSERT_EQ(
      zvtest::run_command("head -c 8192 /dev/urandom >" + zvtest::shell_quote(bad.string())).code,
      0);
  const std::string bad_sum = md5(bad);

  dashtest::write_config(a.dir, a.dir / "lt");
  const dashtest::DashboardDirs d(a.dir);
  const pid_t pid = dashtest::start_dashboard(x, a.dir.string(), d, a.dir / "err");
  guitest::Reap reap{pid};
  const auto err = [&] { return zvtest::read_file(a.dir / "err"); };
  gui::testing::Probe p(d.probes.string(), pid);
  const int tabs = open_runs_tab(p);
  ASSERT_GE(tabs, 0) << err();
  const auto title = [&](const std::string& name) { return title_of(p, name); };

  // The newest run first; the damaged one is a column marked so, the runs
  // beside it show as usual.
  ASSERT_TRUE(within(20, [&] { return title("header:0,2") == "r11" && title("row:0") == "t0000"; }))
      << err() << title("header:0,2") << " " << title("row:0");
  EXPECT_TRUE(within(10, [&] { return title("header:2,2") == "r09 (unreadable)"; }))
      << title("header:2,2");
  EXPECT_EQ(title("header:1,2"), "r10");
  EXPECT_EQ(title("header:3,2"), "r08");
  EXPECT_EQ(title("cell:1,0"), "");

  // The test scroller: its range is the rows less a page.
  int rows = 0;
  while (!p.find("", "row:" + std::to_string(rows)).empty()) ++rows;
  ASSERT_GT(rows, 2);
  const int ts = p.find("", "test-scroller").at(0);
  const std::string last_offset = std::to_string(2000 - rows);
  ASSERT_TRUE(within(10, [&] { return p.get(ts, "MAX") == last_offset; }))
      << p.get(ts, "MAX").value_or("");
  EXPECT_EQ(p.get(ts, "VALUE"), "0");
  const gui::Rect tr = p.rect(ts);
  const int tx = tr.x + tr.w / 2;
  // The thumb lies right below the upper arrow (as tall as the bar is wide).
  p.idle();
  drag(tx, tr.y + tr.w + 3, tx, tr.y + tr.h + 60);
  EXPECT_TRUE(within(10,
                     [&] {
                       return p.get(ts, "VALUE") == last_offset &&
                              title("row:" + std::to_string(rows - 1)) == "t1999";
                     }))
      << p.get(ts, "VALUE").value_or("") << " " << title("row:" + std::to_string(rows - 1));
  EXPECT_EQ(title("row:0"), test_name(2000 - rows));
  p.idle();
  drag(tx, tr.y + tr.h - tr.w - 3, tx, tr.y - 60);
  EXPECT_TRUE(within(10, [&] { return p.get(ts, "VALUE") == "0" && title("row:0") == "t0000"; }))
      << p.get(ts, "VALUE").value_or("") << " " << title("row:0");

  // The wheel over the grid: down three rows a turn, and back.
  const gui::Rect cell = p.rect(p.find("", "cell:0,3").at(0));
  xdotool({"mousemove", std::to_string(cell.x + cell.w / 2), std::to_string(cell.y + cell.h / 2),
           "click", "5", "click", "5"});
  EXPECT_TRUE(within(10, [&] { return title("row:0") == "t0006"; })) << title("row:0");
  EXPECT_EQ(p.get(ts, "VALUE"), "6");
  xdotool({"click", "4"});
  EXPECT_TRUE(within(10, [&] { return title("row:0") == "t0003"; })) << title("row:0");

  // Ten runs more: the run scroller's range follows, and its far end shows
  // the oldest run.
  for (int i = 12; i < 22; ++i) a.add_run("r" + std::to_string(i), "x86", "linux", 100 + i);
  db::close_all(*a.h, a.area);
  const int rs = p.find("", "run-scroller").at(0);
  ASSERT_TRUE(within(20, [&] { return p.get(rs, "MAX") == "14"; }))
      << p.get(rs, "MAX").value_or("");
  EXPECT_TRUE(within(10, [&] { return title("header:0,2") == "r21"; })) << title("header:0,2");
  const gui::Rect rr = p.rect(rs);
  p.idle();
  drag(rr.x + rr.h + 3, rr.y + rr.h / 2, rr.x + rr.w - 2, rr.y + rr.h / 2);
  EXPECT_TRUE(
      within(10, [&] { return p.get(rs, "VALUE") == "14" && title("header:7,2") == "r00"; }))
      << p.get(rs, "VALUE").value_or("") << " " << title("header:7,2");

  // The run statistics: no column of deleted tests where none was deleted.
  guitest::click(p.rect(tabs, 0));
  ASSERT_TRUE(within(10, [&] { return p.get(tabs, "VALUEPOS") == "0"; }));
  const int stats = p.find("matrix", "run-stats").at(0);
  ASSERT_TRUE(within(10, [&] { return p.get(stats, "1:0") == "Totals"; }));
  std::vector<std::string> columns;
  for (int c = 1; c <= std::stoi(p.get(stats, "NUMCOL").value_or("0")); ++c)
    columns.push_back(p.get(stats, "0:" + std::to_string(c)).value_or(""));
  EXPECT_EQ(columns, (std::vector<std::string>{"FAIL", "PASS"}));

  // A shown run's file damaged while the window is open: its column is
  // marked, the others go on.
  guitest::click(p.rect(tabs, 1));
  ASSERT_TRUE(within(10, [&] { return p.get(tabs, "VALUEPOS") == "1"; }));
  // The scroller still shows r07 ... r00.
  // Its first pages overwritten in one write, the file never cut: a file cut
  // to nothing and then filled could be read empty in between, a state of
  // its own that the refresh reports as such.
  const fs::path later = a.run_file(ids[3]);
  ASSERT_EQ(zvtest::run_command("dd if=/dev/urandom of=" + zvtest::shell_quote(later.string()) +
                                " bs=8192 count=1 iflag=fullblock conv=notrunc status=none")
                .code,
            0);
  const std::string later_sum = md5(later);
  EXPECT_TRUE(within(20, [&] { return title("header:4,2") == "r03 (unreadable)"; }))
      << title("header:4,2") << err();
  EXPECT_EQ(title("header:3,2"), "r04");
  EXPECT_EQ(title("header:5,2"), "r02");
  p.idle();

  // Each damaged file: named by one line, the dashboard's, not again on the
  // passes since; never written.
  for (const fs::path& f : {bad, later}) {
    int naming = 0, ours = 0;
    for (const auto& line : zvtest::split_lines(err())) {
      if (line.find(f.string()) == std::string::npos) continue;
      ++naming;
      if (line.find("shown as unreadable") != std::string::npos) ++ours;
    }
    EXPECT_EQ(ours, 1) << f << "\n" << err();
    EXPECT_EQ(naming, 1) << f << "\n" << err();
  }
  EXPECT_EQ(md5(bad), bad_sum);
  EXPECT_EQ(md5(later), later_sum);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(guitest::exit_status(pid), 0) << err();
  reap.done = true;
  // Its probe's socket went with it.
  EXPECT_FALSE(fs::exists(d.probes / (std::to_string(pid) + ".sock")));
}

// A shown run's file emptied while the window is open, then mended: put
// back in place, or replaced by a good copy moved over it. The column shows
// the run's tests again (a handle kept from before would still read the
// emptied file), and the good file is never written.
TEST(DashboardReachProcess, AnEmptiedRunFileMendedIsShownAgain) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(x, xdir.str());
  gridtest::GridArea a;
  const int older = a.add_run("r00", "x86", "linux", 100);
  const int run = a.add_run("r01", "x86", "linux", 101);
  a.add_tests(older, {{"t0000", "", "COMPLETED", "FAIL"}});
  a.add_tests(run, {{"t0000", "", "COMPLETED", "PASS"}});
  db::close_all(*a.h, a.area);
  const fs::path file = a.run_file(run);
  const fs::path good = a.dir / "good.db";
  fs::copy_file(file, good);
  const std::string good_sum = md5(good).substr(0, 32);

  dashtest::write_config(a.dir, a.dir / "lt");
  const dashtest::DashboardDirs d(a.dir);
  const pid_t pid = dashtest::start_dashboard(x, a.dir.string(), d, a.dir / "err");
  guitest::Reap reap{pid};
  const auto err = [&] { return zvtest::read_file(a.dir / "err"); };
  gui::testing::Probe p(d.probes.string(), pid);
  const int tabs = open_runs_tab(p);
  ASSERT_GE(tabs, 0) << err();
  const auto title = [&](const std::string& name) { return title_of(p, name); };
  const auto shown = [&] { return title("header:0,2") == "r01" && title("cell:0,0") == "PASS"; };
  ASSERT_TRUE(within(20, shown)) << title("header:0,2") << " " << title("cell:0,0") << err();

  struct Mend {
    const char* name;
    std::string command;
  };
  const std::vector<Mend> mends{
      {"copied back in place",
       "cp " + zvtest::shell_quote(good.string()) + " " + zvtest::shell_quote(file.string())},
      {"a copy moved over it", "cp " + zvtest::shell_quote(good.string()) + " " +
                                   zvtest::shell_quote(file.string() + ".new") + " && mv " +
                                   zvtest::shell_quote(file.string() + ".new") + " " +
                                   zvtest::shell_quote(file.string())},
  };
  for (const Mend& m : mends) {
    SCOPED_TRACE(m.name);
    fs::resize_file(file, 0);
    EXPECT_TRUE(within(20, [&] { return title("header:0,2") == "r01 (unreadable)"; }))
        << title("header:0,2") << err();
    EXPECT_EQ(title("header:1,2"), "r00");
    EXPECT_EQ(fs::file_size(file), 0u);
    ASSERT_EQ(zvtest::run_command(m.command).code, 0);
    EXPECT_TRUE(within(20, shown)) << title("header:0,2") << " " << title("cell:0,0") << err();
    p.idle();
    EXPECT_EQ(md5(file).substr(0, 32), good_sum);
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(guitest::exit_status(pid), 0) << err();
  reap.done = true;
}

}  // namespace

namespace {

// The window (an X window id) whose title holds text.
std::string window_named(const std::string& text) {
  const auto c = common::run_argv_capture({"xdotool", "search", "--name", text});
  return c.lines.empty() ? "" : c.lines[0];
}

// Waits for the window whose title names the area, then clicks the Runs
// tab's title: the tabs' id and the X window's.
void show_runs_tab(gui::testing::Probe& p, const std::string& area, int& tabs, std::string& wid) {
  ASSERT_TRUE(within(30, [&] { return p.find("", "cell:0,0").size() == 1; }));
  tabs = p.find("", "tabs").at(0);
  ASSERT_TRUE(within(10, [&] { return !(wid = window_named(area)).empty(); }));
  p.idle();
  guitest::click(p.rect(tabs, 1));
  ASSERT_TRUE(within(10, [&] { return p.get(tabs, "VALUEPOS") == "1"; }));
}

bool inside(const gui::Rect& r, const gui::Rect& in) {
  return r.w > 0 && r.h > 0 && r.x >= in.x && r.y >= in.y && r.x + r.w <= in.x + in.w &&
         r.y + r.h <= in.y + in.h;
}

TEST(DashboardReachProcess, EveryControlIsOnScreenInASmallerWindowAndTheRunControlToggles) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(x, xdir.str());
  gridtest::GridArea a;
  const int r = a.add_run("only", "x86", "linux", 100);
  std::vector<gridtest::test_row> tests;
  for (int i = 0; i < 30; ++i) tests.push_back({test_name(i), "", "COMPLETED", "PASS"});
  a.add_tests(r, tests);
  db::close_all(*a.h, a.area);
  dashtest::write_config(a.dir, a.dir / "lt");
  const dashtest::DashboardDirs d(a.dir);
  const pid_t pid = dashtest::start_dashboard(x, a.dir.string(), d, a.dir / "err");
  guitest::Reap reap{pid};
  const auto err = [&] { return zvtest::read_file(a.dir / "err"); };
  gui::testing::Probe p(d.probes.string(), pid);
  int tabs = 0;
  std::string wid;
  ASSERT_NO_FATAL_FAILURE(show_runs_tab(p, a.dir.string(), tabs, wid)) << err();
  int rows = 0;
  while (!p.find("", "row:" + std::to_string(rows)).empty()) ++rows;
  const auto visible_rows = [&] {
    int n = 0;
    for (int i = 0; i < rows; ++i)
      if (p.get(p.find("", "row:" + std::to_string(i)).at(0), "VISIBLE") != "NO") ++n;
    return n;
  };
  ASSERT_EQ(visible_rows(), rows);

  // A 1366 by 768 screen's window: fewer rows, and the controls below them
  // in the window.
  xdotool({"windowsize", wid, "1366", "768"});
  // The tab control fills the window below its menu bar.
  ASSERT_TRUE(within(10, [&] {
    const gui::Rect t = p.rect(tabs);
    return t.h < 768 && t.h > 700;
  })) << p.rect(tabs).h;
  p.idle();
  EXPECT_LT(visible_rows(), rows);
  const gui::Rect win = p.rect(tabs);
  for (const std::string name : {"Quit", "filter:test-name", "run-scroller", "HideEmpty"}) {
    const gui::Rect c = p.rect(p.find("", name).at(0));
    EXPECT_TRUE(inside(c, win)) << name << " " << c.x << "," << c.y << " " << c.w << "x" << c.h
                                << " in " << win.w << "x" << win.h;
  }
  // The grid's rows still start at the first and follow the runs.
  EXPECT_TRUE(within(10, [&] {
    return p.get(p.find("", "row:0").at(0), "TITLE") == "t0000" &&
           p.get(p.find("", "cell:0,0").at(0), "TITLE") == "PASS";
  }));

  // At 1280 by 1024 the Run Control tab's state and status toggles lie
  // above its logs.
  xdotool({"windowsize", wid, "1280", "1024"});
  ASSERT_TRUE(within(10, [&] { return p.rect(tabs).h > 950; })) << p.rect(tabs).h;
  p.idle();
  guitest::click(p.rect(tabs, 3));
  ASSERT_TRUE(within(10, [&] { return p.get(tabs, "VALUEPOS") == "3"; })) << err();
  p.idle();
  const gui::Rect whole = p.rect(tabs);
  const gui::Rect logs = p.rect(p.find("frame", "Logs").at(0));
  for (const std::string name :
       {"ARCHIVED", "KILLREQ", "STUCK", "DELETED", "STUCK/DEAD", "ABORT"}) {
    const auto found = p.find("toggle", name);
    ASSERT_FALSE(found.empty()) << name;
    // The Run Control tab's toggle is the one made last.
    const gui::Rect t = p.rect(found.back());
    EXPECT_TRUE(inside(t, whole)) << name;
    EXPECT_LE(t.y + t.h, logs.y) << name;
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(guitest::exit_status(pid), 0) << err();
  reap.done = true;
}

}  // namespace

namespace {

TEST(DashboardReachProcess, ALargerWindowShowsMoreRowsAndRunsAndTheLastOfEachStaysReachable) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(x, xdir.str());
  gridtest::GridArea a;
  // Twelve runs of 60 passing tests, r11 the newest.
  constexpr int nruns = 12, ntests = 60;
  const auto run_name = [](int i) {
    return "r" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  };
  std::vector<gridtest::test_row> tests;
  for (int i = 0; i < ntests; ++i) tests.push_back({test_name(i), "", "COMPLETED", "PASS"});
  for (int i = 0; i < nruns; ++i)
    a.add_tests(a.add_run(run_name(i), "x86", "linux", 100 + i), tests);
  db::close_all(*a.h, a.area);
  dashtest::write_config(a.dir, a.dir / "lt");
  const dashtest::DashboardDirs d(a.dir);
  // Built with 5 rows and, by the user's start-up file, 5 run columns.
  zvtest::write_file(d.home / ".dashboardrc", "(set! *num-runs* 5)\n");
  const pid_t pid =
      dashtest::start_dashboard(x, a.dir.string(), d, a.dir / "err", {{"DASHBOARDROWS", "5"}});
  guitest::Reap reap{pid};
  const auto err = [&] { return zvtest::read_file(a.dir / "err"); };
  gui::testing::Probe p(d.probes.string(), pid);
  int tabs = 0;
  std::string wid;
  ASSERT_NO_FATAL_FAILURE(show_runs_tab(p, a.dir.string(), tabs, wid)) << err();
  const auto shown = [&](const std::string& name) {
    const auto found = p.find("", name);
    return !found.empty() && p.get(found[0], "VISIBLE") != "NO";
  };
  const auto title = [&](const std::string& name) {
    const auto found = p.find("", name);
    return found.empty() ? std::string("<none>") : p.get(found[0], "TITLE").value_or("");
  };
  // The rows and run columns on screen.
  const auto rows = [&] {
    int n = 0;
    while (shown("row:" + std::to_string(n))) ++n;
    return n;
  };
  const auto cols = [&] {
    int n = 0;
    while (shown("header:" + std::to_string(n) + ",0")) ++n;
    return n;
  };
  ASSERT_TRUE(within(20, [&] { return title("header:0,2") == "r11" && title("row:0") == "t0000"; }))
      << err();
  ASSERT_EQ(rows(), 5);
  ASSERT_EQ(cols(), 5);

  xdotool({"windowsize", wid, "800", "600"});
  ASSERT_TRUE(within(10, [&] { return p.rect(tabs).w == 800; })) << p.rect(tabs).w;
  p.idle();
  const int small_rows = rows(), small_cols = cols();
  EXPECT_LT(small_cols, 5);

  // Maximised on the 1280 by 1024 screen: more rows and runs than it was
  // built with, each filled by the next pass.
  xdotool({"windowsize", wid, "1280", "1024"});
  ASSERT_TRUE(within(10, [&] { return p.rect(tabs).w == 1280; })) << p.rect(tabs).w;
  p.idle();
  const int big_rows = rows(), big_cols = cols();
  EXPECT_GT(big_rows, std::max(small_rows, 5));
  EXPECT_GT(big_cols, 5);
  const std::string last_cell =
      "cell:" + std::to_string(big_cols - 1) + "," + std::to_string(big_rows - 1);
  ASSERT_TRUE(within(20, [&] {
    return title("row:" + std::to_string(big_rows - 1)) == test_name(big_rows - 1) &&
           title(last_cell) == "PASS" &&
           title("header:" + std::to_string(big_cols - 1) + ",2") == run_name(nruns - big_cols);
  })) << title(last_cell);
  // Every cell on screen is painted as its test's result, inside the window.
  const gui::Rect win = p.rect(tabs);
  p.idle();
  const auto img = guitest::screenshot(a.dir.string());
  for (int c = 0; c < big_cols; ++c)
    for (int r = 0; r < big_rows; ++r) {
      const gui::Rect cell =
          p.rect(p.find("", "cell:" + std::to_string(c) + "," + std::to_string(r)).at(0));
      ASSERT_TRUE(inside(cell, win)) << c << "," << r;
      EXPECT_EQ(guitest::majority(img, cell), "70 249 73") << c << "," << r;
    }

  // The scrollers' ranges are the rows and runs less what is shown, and
  // their far ends show the last test and the oldest run.
  const int ts = p.find("", "test-scroller").at(0);
  const int rs = p.find("", "run-scroller").at(0);
  EXPECT_TRUE(within(10,
                     [&] {
                       return p.get(ts, "MAX") == std::to_string(ntests - big_rows) &&
                              p.get(rs, "MAX") == std::to_string(nruns - big_cols);
                     }))
      << p.get(ts, "MAX").value_or("") << " " << p.get(rs, "MAX").value_or("");
  const gui::Rect tr = p.rect(ts);
  p.idle();
  drag(tr.x + tr.w / 2, tr.y + tr.w + 3, tr.x + tr.w / 2, tr.y + tr.h + 60);
  EXPECT_TRUE(within(10, [&] {
    return title("row:" + std::to_string(big_rows - 1)) == test_name(ntests - 1);
  })) << title("row:" + std::to_string(big_rows - 1));
  const gui::Rect rr = p.rect(rs);
  p.idle();
  drag(rr.x + rr.h + 3, rr.y + rr.h / 2, rr.x + rr.w + 60, rr.y + rr.h / 2);
  EXPECT_TRUE(within(10, [&] {
    return title("header:" + std::to_string(big_cols - 1) + ",2") == "r00";
  })) << title("header:" + std::to_string(big_cols - 1) + ",2");
  EXPECT_EQ(title(last_cell), "PASS");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(guitest::exit_status(pid), 0) << err();
  reap.done = true;
}

}  // namespace
