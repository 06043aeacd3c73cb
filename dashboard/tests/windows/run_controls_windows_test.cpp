// The Run Control tab in a real window on an X server of the test's own:
// real clicks and keys choose the target and two test boxes, and Execute
// hands the command line to a terminal stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/process.hpp"
#include "dashboard/run_controls.hpp"
#include "dashboard/tests/run_controls_fixture.hpp"
#include "gui/draw.hpp"
#include "gui/testing.hpp"
#include "testing/gui_process.hpp"

namespace {

namespace gt = gui::testing;

using guitest::run_while;

std::function<void()> xdotool(std::vector<std::string> args) {
  return [args] {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c = common::run_argv_capture(argv);
    EXPECT_EQ(c.status, 0) << c.err;
  };
}

std::vector<std::string> click_at(int x, int y) {
  return {"mousemove", std::to_string(x), std::to_string(y), "click", "1"};
}

gui::Handle named(const std::string& name) {
  const auto found = gt::find("", name);
  if (found.size() != 1) throw std::runtime_error("no single element named " + name);
  return found.front();
}

TEST(RunControlsWindow, RealClicksAndKeysMakeTheCommandThatExecuteRuns) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(server, xdir.str());
  rctest::RunControlArea area;
  const std::string log = area.dir / "xterm.log";
  zvtest::write_file(area.dir / "bin/xterm",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >" +
                         zvtest::shell_quote(log) + "\n",
                     true);
  zvtest::ScopedEnv env;
  env.set("PATH", area.dir / "bin:" + zvtest::env("PATH").value_or("/usr/bin:/bin"));

  gui::open();
  const gui::Handle tabs =
      gui::tabs({gui::vbox({}), gui::vbox({}), gui::vbox({}), dashboard::run_controls()});
  for (int i = 0; i < 4; ++i)
    gui::set(tabs, "TABTITLE" + std::to_string(i),
             std::vector<std::string>{"Summary", "Runs", "Run Summary", "Run Control"}[i]);
  const gui::Handle d = gui::dialog(tabs);
  gui::show(d);
  gt::resize(d, 1100, 800);
  gt::flush();

  const gui::Rect title = gt::rect(tabs, 3);
  run_while(xdotool(click_at(title.x + title.w / 2, title.y + title.h / 2)));
  ASSERT_EQ(gui::get(tabs, "VALUEPOS"), "3");

  for (const auto& [key, text] : {std::pair{"arch", "linux"}, std::pair{"os", "x86"}}) {
    const gui::Rect r = gt::rect(named(std::string("target:") + key));
    auto args = click_at(r.x + 10, r.y + 12);
    args.insert(args.end(), {"type", "--delay", "20", text});
    run_while(xdotool(args));
  }
  EXPECT_EQ(dashboard::data.target, (std::vector<std::string>{"linux", "x86"}));

  // The first two boxes of the layout at scroll 0.5/0.5: the last two tests
  // of the sorted list, from (20, 20) upwards and 110 apart.
  const gui::Handle canvas = named("tests-canvas");
  const gui::Rect cr = gt::rect(canvas);
  const int h = gui::draw::size(canvas).h;
  for (int i = 0; i < 2; ++i) run_while(xdotool(click_at(cr.x + 65 + 110 * i, cr.y + h - 32)));
  EXPECT_EQ(gui::get(named("test-patterns"), "VALUE"), "eps\ngamma");
  // The two clicked boxes show their mark at the lower left corner; the
  // third, not clicked, does not.
  const gui::testing::Image shot = gt::capture(d);
  const gui::Rect win = gt::rect(d);
  auto at = [&](int x, int y) { return shot.pixel(cr.x - win.x + x, cr.y - win.y + h - y); };
  const gt::Pixel background = at(100, 40);
  EXPECT_NE(at(22, 22), background);
  EXPECT_NE(at(132, 22), background);
  EXPECT_EQ(at(242, 22), background);

  const gui::Rect ex = gt::rect(gt::find("button", "Execute").at(0));
  run_while(xdotool(click_at(ex.x + ex.w / 2, ex.y + ex.h / 2)));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zvtest::read_file(log).find("read -n") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(
      zvtest::read_file(log).find("\nzelvar -runtests eps,gamma -target linux/x86 -runname ww"),
      std::string::npos)
      << zvtest::read_file(log);
  gui::destroy(d);
}

}  // namespace
