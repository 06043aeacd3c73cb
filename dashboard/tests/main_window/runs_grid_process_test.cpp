// The built dashboard on an X server of the test's own, over a scratch area
// made through the run-database layer: after a real click on the Runs tab,
// a test set to FAIL with the sqlite3 command shows in its cell within the
// refresh's bound, on screen too, and no other cell changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "dashboard/tests/dashboard_process.hpp"
#include "gui/testing.hpp"
#include "testing/grid_area.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using guitest::click;
using guitest::within;

TEST(DashboardRunsGridProcess, ATestSetToFailShowsInItsCellAndOnScreen) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(x, xdir.str());
  gridtest::GridArea a;
  const int r1 = a.add_run("older", "x86", "linux", 100);
  const int r2 = a.add_run("newer", "arm", "linux", 200);
  a.add_tests(r1, {{"t1", "", "COMPLETED", "PASS"}, {"t2", "", "RUNNING", "n/a"}});
  a.add_tests(r2, {{"t1", "", "COMPLETED", "PASS"},
                   {"t2", "", "COMPLETED", "PASS"},
                   {"t3", "", "NOT_STARTED", "PREQ_FAIL"}});
  db::close_all(*a.h, a.area);
  dashtest::write_config(a.dir, a.dir / "lt");
  const dashtest::DashboardDirs d(a.dir);
  const pid_t pid = dashtest::start_dashboard(x, a.dir.string(), d, a.dir / "err");
  guitest::Reap reap{pid};
  const auto err = [&] { return zvtest::read_file(a.dir / "err"); };

  gui::testing::Probe probe(d.probes.string(), pid);
  ASSERT_TRUE(within(20, [&] { return probe.find("", "cell:0,0").size() == 1; })) << err();
  const int tabs = probe.find("", "tabs").at(0);
  probe.idle();
  click(probe.rect(tabs, 1));
  ASSERT_TRUE(within(10, [&] { return probe.get(tabs, "VALUEPOS") == "1"; })) << err();
  // Column 0 is the newer run; "Sort -t" lists its tests by event time, t1 first.
  const int target = probe.find("button", "cell:0,0").at(0);
  ASSERT_TRUE(within(10, [&] { return probe.get(target, "TITLE") == "PASS"; })) << err();
  std::map<std::string, std::pair<std::string, std::string>> before;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 4; ++r) {
      const std::string name = "cell:" + std::to_string(c) + "," + std::to_string(r);
      const int id = probe.find("button", name).at(0);
      before[name] = {probe.get(id, "TITLE").value_or(""), probe.get(id, "BGCOLOR").value_or("")};
    }
  EXPECT_EQ(before["cell:0,2"].first, "PREQ_FAIL");
  EXPECT_EQ(before["cell:1,1"].first, "RUNNING");
  EXPECT_EQ(before["cell:1,2"].second, "192 192 192");

  dbtest::sqlite3_cmd(a.run_file(r2), "UPDATE tests SET status='FAIL' WHERE testname='t1';");
  EXPECT_TRUE(within(10, [&] {
    return probe.get(target, "BGCOLOR") == "223 33 49" && probe.get(target, "TITLE") == "FAIL";
  })) << err();
  for (const auto& [name, seen] : before) {
    if (name == "cell:0,0") continue;
    const int id = probe.find("button", name).at(0);
    EXPECT_EQ(probe.get(id, "TITLE").value_or(""), seen.first) << name;
    EXPECT_EQ(probe.get(id, "BGCOLOR").value_or(""), seen.second) << name;
  }

  probe.idle();
  const std::string shot = (a.dir / "shot.ppm").string();
  const auto imp = zvtest::run_command("DISPLAY=" + x.display() + " XAUTHORITY=" + x.authority() +
                                       " import -window root -depth 8 " + shot);
  ASSERT_EQ(imp.code, 0) << imp.out;
  const gui::testing::Image img = gui::testing::read_ppm(shot);
  const gui::Rect r = probe.rect(target);
  int red = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x0 = r.x; x0 < r.x + r.w; ++x0)
      if (gui::testing::to_text(img.pixel(x0, y)) == "223 33 49") ++red;
  EXPECT_GT(red, r.w * r.h / 3) << red << " of " << r.w * r.h;
}

}  // namespace
