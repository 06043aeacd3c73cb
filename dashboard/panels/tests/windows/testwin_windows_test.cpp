// The test window's parts with real windows on an X server of the test's
// own: the colours the Set fields buttons show, a real click that writes a
// state, and a real terminal opened in a run directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "dashboard/panels/testwin_actions.hpp"
#include "dashboard/panels/testwin_fields.hpp"
#include "testing/gui_process.hpp"

namespace {

using gui::testing::Pixel;

Pixel colour(const std::string& text) {
  std::istringstream in(text);
  Pixel p;
  in >> p.r >> p.g >> p.b;
  return p;
}

// The colour inside a button's face, away from its edges and title.
std::string face(const gui::testing::Image& img, gui::Handle b) {
  const gui::Rect r = gui::geometry(b);
  return gui::testing::to_text(img.pixel(r.x + 3, r.y + 3));
}

using guitest::run_while;

TEST(SetFieldsWindow, ColoursAndARealClick) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(server, xdir.str());
  gui::open();
  twtest::WindowArea a({{"SYSTEM", "a"}, {"RELEASE", "b"}}, false);
  const int id = a.add("t1", "", "COMPLETED", "PASS", "old");
  gui::Handle panel = dtests::set_fields_panel(a.run, id, a.row(id), a.area);
  gui::Handle d = gui::dialog(panel);
  gui::show(d);
  dtests::update_state_status_buttons(a.row(id));
  auto img = gui::testing::capture(d);
  const std::string pass = gui::testing::to_text(colour("70  249 73"));
  const std::string neutral = "192 192 192";
  EXPECT_EQ(face(img, twtest::only("button", "COMPLETED")), pass);
  EXPECT_EQ(face(img, twtest::only("button", "PASS")), pass);
  for (const char* other : {"RUNNING", "KILLREQ", "ARCHIVED", "FAIL", "WAIVED", "ABORT"})
    EXPECT_EQ(face(img, twtest::only("button", other)), neutral) << other;

  const gui::Rect r = gui::testing::rect(twtest::only("button", "KILLREQ"));
  run_while([r] {
    auto c = common::run_argv_capture({"xdotool", "mousemove", std::to_string(r.x + r.w / 2),
                                       std::to_string(r.y + r.h / 2), "click", "1"});
    EXPECT_EQ(c.status, 0) << c.err;
  });
  const db::test row = a.row(id);
  EXPECT_EQ(row.state + "/" + row.status + "/" + row.comment, "KILLREQ/PASS/old");
  dtests::update_state_status_buttons(row);
  img = gui::testing::capture(d);
  EXPECT_EQ(face(img, twtest::only("button", "KILLREQ")), "39 82 206");
  EXPECT_EQ(face(img, twtest::only("button", "PASS")), "39 82 206");
  EXPECT_EQ(face(img, twtest::only("button", "COMPLETED")), neutral);
  gui::destroy(d);
}

// "Start Xterm" through the built zv_xterm and the real xterm: the user's
// shell runs in the run directory.
TEST(StartXtermWindow, TheShellRunsInTheRunDirectory) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(server, xdir.str());
  twtest::WindowArea a({{"SYSTEM", "a"}, {"RELEASE", "b"}}, false);
  zvtest::ScopedEnv env;
  const std::string out = a.dir / "shell.out";
  zvtest::write_file(a.dir / "shell",
                     "#!/bin/sh\nprintf '%s|%s\\n' \"$PWD\" \"$#\" > " + zvtest::shell_quote(out) +
                         ".tmp\nmv " + zvtest::shell_quote(out) + ".tmp " +
                         zvtest::shell_quote(out) + "\n",
                     true);
  env.set("SHELL", a.dir / "shell");
  env.set("ZV_PROGRAM_ZV_XTERM", std::string(ZV_XTERM_EXE));
  dtests::window_values w;
  w.area = &a.area;
  w.rundir = a.dir / "run dir";
  w.fullname = "t1/(a)";
  std::filesystem::create_directories(w.rundir);
  dtests::xterm(w);
  bool seen = false;
  for (int i = 0; i < 3000 && !seen; ++i) {
    seen = std::filesystem::exists(out);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen) << "the terminal's shell never ran";
  EXPECT_EQ(zvtest::read_file(out), w.rundir + "|0\n");
  EXPECT_TRUE(a.messages.get().empty());
}

}  // namespace
