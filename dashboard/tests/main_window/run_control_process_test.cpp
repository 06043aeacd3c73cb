// The built dashboard's Run Control tab as a process on an X server of the
// test's own: real clicks and keys on the tab's title, the key lists and
// two test boxes, then Execute, whose terminal stand-in logs the command.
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
using guitest::eventually;

// One xdotool run moves the pointer, clicks and then types, so the keys go to whatever the click
// gave the focus. Coordinates are those of the root window, and an empty text means a click alone.
// A failed run marks the test failed but does not stop it.
void xdotool(int x, int y, const std::string& text = "") {
  std::vector<std::string> argv{"xdotool",         "mousemove", std::to_string(x),
                                std::to_string(y), "click",     "1"};
  if (!text.empty()) argv.insert(argv.end(), {"type", "--delay", "20", text});
  auto c = common::run_argv_capture(argv);
  EXPECT_EQ(c.status, 0) << c.err;
}

TEST(DashboardRunControlProcess, RealClicksAndKeysMakeTheCommandThatExecuteHandsOn) {
  zvtest::TempDir xdir;
  twtest::WindowArea w{{{"arch", "x86"}, {"os", "linux"}}, false};
  ZV_GUI_XSERVER(x, xdir.str());
  dashtest::write_config(w.area.path, w.dir.path / "links");
  for (const char* t : {"alpha", "beta", "delta", "eps", "gamma"})
    zvtest::write_file(w.area.path + "/tests/" + t + "/testconfig", "[ezsteps]\n");
  const dashtest::DashboardDirs d(w.dir.path);
  const fs::path bin = w.dir.path / "bin", log = w.dir.path / "xterm.log";
  // Writes each argument on a line of its own, which lets the log check at the end tell where an
  // argument starts.
  zvtest::write_file(bin / "xterm",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >" +
                         zvtest::shell_quote(log.string()) + "\n",
                     true);

  const pid_t pid = dashtest::start_dashboard(x, w.area.path, d, w.dir.path / "err",
                                              {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  guitest::Reap reap{pid};
  const auto err = [&] { return zvtest::read_file(w.dir.path / "err"); };

  gui::testing::Probe probe(d.probes.string(), pid);
  // Fatal, because the at(0) below needs a match, and the window comes up some time after the
  // process starts.
  ASSERT_TRUE(eventually([&] { return probe.find("", "tabs").size() == 1; })) << err();
  const int tabs = probe.find("", "tabs").at(0);
  probe.idle();
  // Tab positions count from 0, so 3 is the fourth title.
  const gui::Rect title = probe.rect(tabs, 3);
  xdotool(title.x + title.w / 2, title.y + title.h / 2);
  ASSERT_TRUE(eventually([&] { return probe.get(tabs, "VALUEPOS") == "3"; })) << err();

  for (const auto& [key, text] : {std::pair{"arch", "x86"}, std::pair{"os", "linux"}}) {
    const gui::Rect r = probe.rect(probe.find("list", std::string("target:") + key).at(0));
    xdotool(r.x + 10, r.y + 12, text);
  }
  const int command = probe.find("text", "command").at(0);
  // The keys arrive one by one, so the command is polled until both values are in it.
  EXPECT_TRUE(eventually([&] {
    return probe.get(command, "VALUE").value_or("").find("-target x86/linux ") != std::string::npos;
  })) << probe.get(command, "VALUE").value_or("");

  // The first two boxes at scroll 0.5/0.5, from (20, 20) upwards in the
  // drawing, 110 apart; the drawing is the canvas less its scroll bars.
  const gui::Rect cr = probe.rect(probe.find("canvas", "tests-canvas").at(0));
  const int h = cr.h - 16;
  // Each click lands 45 right of its box's left edge and 12 above its lower one: x is 20 + 45 =
  // 65, then 175 for the second box, and y is 20 + 12 = 32 up from the bottom of the drawing.
  for (int i = 0; i < 2; ++i) xdotool(cr.x + 65 + 110 * i, cr.y + h - 32);
  const int patts = probe.find("text", "test-patterns").at(0);
  EXPECT_TRUE(eventually([&] { return probe.get(patts, "VALUE") == "eps\ngamma"; }))
      << probe.get(patts, "VALUE").value_or("");

  const gui::Rect ex = probe.rect(probe.find("button", "Execute").at(0));
  xdotool(ex.x + ex.w / 2, ex.y + ex.h / 2);
  EXPECT_TRUE(eventually([&] {
    // The patterns, one per line in the text box, come out joined by a comma. The newline in front
    // shows that the command begins an argument; what follows ww is not compared.
    return zvtest::read_file(log).find(
               "\nzelvar -runtests eps,gamma -target x86/linux -runname ww") != std::string::npos;
  })) << zvtest::read_file(log)
      << err();
}

}  // namespace
