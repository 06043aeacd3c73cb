// The built dashboard's main window as a process on an X server of the
// test's own, reached through its probe and clicked with xdotool: the Runs
// tab's title shows the grid, HideEmpty retitles, Quit ends with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "dashboard/tests/dashboard_process.hpp"
#include "gui/testing.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using guitest::click;
using guitest::eventually;

TEST(DashboardMainWindowProcess, RealClicksShowTheRunsTabAndRetitleHideEmptyAndQuitEndsWith0) {
  zvtest::TempDir xdir;
  twtest::WindowArea w{{{"arch", "x86"}, {"os", "linux"}}, false};
  ZV_GUI_XSERVER(x, xdir.str());
  dashtest::write_config(w.area.path, w.dir.path / "links");
  const dashtest::DashboardDirs d(w.dir.path);
  const pid_t pid = dashtest::start_dashboard(x, w.area.path, d, w.dir.path / "err");
  guitest::Reap reap{pid};
  // Reads the file anew on each call, so a failure message carries whatever the dashboard has
  // written up to that moment.
  const auto err = [&] { return zvtest::read_file(w.dir.path / "err"); };
  int status = -1;
  {
    gui::testing::Probe probe(d.probes.string(), pid);
    // The cell's presence shows the window is built; the lookups below use at(0), which throws on
    // an empty result.
    ASSERT_TRUE(eventually([&] { return probe.find("", "cell:0,0").size() == 1; })) << err();
    const int tabs = probe.find("", "tabs").at(0);
    const std::vector<std::string> titles{"Summary", "Runs", "Run Summary", "Run Control"};
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(probe.get(tabs, "TABTITLE" + std::to_string(i)), titles[i]);
    EXPECT_EQ(probe.get(tabs, "VALUEPOS"), "0");
    probe.idle();
    // Title positions count from 0, so 1 is "Runs" in the list above and VALUEPOS must turn from
    // "0" to "1".
    click(probe.rect(tabs, 1));
    EXPECT_TRUE(eventually([&] { return probe.get(tabs, "VALUEPOS") == "1"; })) << err();
    const gui::Rect cell = probe.rect(probe.find("button", "cell:0,0").at(0));
    EXPECT_GT(cell.w, 0);
    EXPECT_GT(cell.h, 0);
    EXPECT_GE(cell.x, 0);
    EXPECT_GE(cell.y, 0);

    const int hide_empty = probe.find("button", "HideEmpty").at(0);
    click(probe.rect(hide_empty));
    EXPECT_TRUE(eventually([&] { return probe.get(hide_empty, "TITLE") == "+HideE"; })) << err();
    // A real click, unlike a probe request, waits for no reply from a process that is about to
    // end.
    click(probe.rect(probe.find("button", "Quit").at(0)));
  }
  // WNOHANG makes waitpid return 0 while the child runs, so a dashboard that hangs fails the poll
  // instead of blocking the test.
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << err();
  // The child is already collected here and its pid may be reused, so the guard is told before the
  // remaining checks.
  reap.done = true;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << err();
}

}  // namespace
