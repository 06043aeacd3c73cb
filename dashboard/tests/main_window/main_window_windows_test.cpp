// The dashboard's main window in real windows on an X server of the test's
// own: real clicks on a tab title, a control and a toggle, the tab colour on
// screen, and Quit ending the event loop with status 0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/process.hpp"
#include "common/state.hpp"
#include "dashboard/main_window.hpp"
#include "gui/testing.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

namespace gt = gui::testing;

class MainWindowReal : public guitest::XvfbSuite<MainWindowReal> {};

gui::Handle one(const std::string& kind, const std::string& text) {
  const auto found = gt::find(kind, text);
  if (found.size() != 1) throw std::runtime_error(kind + " " + text);
  return found[0];
}

// Clicks with xdotool at the centre of r while the loop runs; the loop ends
// once done() holds (status 0), or after 10 s (status 1).
int click_until(const gui::Rect& r, const std::function<bool()>& done) {
  std::atomic<bool> finished{false};
  std::thread th([&] {
    auto c = common::run_argv_capture({"xdotool", "mousemove", std::to_string(r.x + r.w / 2),
                                       std::to_string(r.y + r.h / 2), "click", "1"});
    EXPECT_EQ(c.status, 0) << c.err;
    for (int i = 0; i < 1000 && !finished; ++i) {
      gui::post([&] {
        gt::flush();
        if (done && done()) {
          finished = true;
          gui::quit(0);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!finished) gui::post([] { gui::quit(1); });
  });
  const int status = gui::main_loop();
  finished = true;
  th.join();
  return status;
}

TEST_F(MainWindowReal, TabsControlsAndQuitTakeRealClicks) {
  zvtest::TempDir dir;
  auto db = db::make_dbstruct(dir.str(), true);
  zelvar::area area;
  area.path = dir.str();
  common::user.set("ann");
  dashboard::uidat = dashboard::make_dashboard_buttons(*db, 8, 15, {"arch", "os", "runname"}, area);
  gt::flush();
  const gui::Handle tabs = one("", "tabs");
  const gui::Handle dlg = one("dialog", "Zelvar dashboard ann:" + dir.str());

  // The Runs tab's title, clicked: the tab shows and its cells are on screen.
  EXPECT_EQ(gui::get(tabs, "VALUEPOS"), "0");
  ASSERT_EQ(click_until(gt::rect(tabs, 1), [&] { return gui::get(tabs, "VALUEPOS") == "1"; }), 0);
  EXPECT_EQ(dashboard::current_tab_number, 1);
  EXPECT_TRUE(dashboard::please_update_buttons);
  const gui::Rect cell = gt::rect(one("button", "cell:0,0"));
  const gui::Rect win = gt::rect(dlg);
  EXPECT_GT(cell.w, 0);
  EXPECT_GT(cell.h, 0);
  EXPECT_GE(cell.x, win.x);
  EXPECT_GE(cell.y, win.y);

  const gui::Handle hide_empty = one("button", "HideEmpty");
  ASSERT_EQ(
      click_until(gt::rect(hide_empty), [&] { return gui::get(hide_empty, "TITLE") == "+HideE"; }),
      0);
  EXPECT_TRUE(dashboard::hide_empty_runs);

  // A status chosen: the tab control turns the filter colour on screen.
  const gui::Handle fail = one("toggle", "FAIL");
  ASSERT_EQ(
      click_until(gt::rect(fail), [&] { return dashboard::status_ignore_hash.count("FAIL") > 0; }),
      0);
  EXPECT_EQ(gui::get(tabs, "BGCOLOR"), "190 180 190");
  const gt::Image shot = gt::capture(dlg);
  // The title of the tab shown wears the tab control's colour.
  const gui::Rect tr = gt::rect(tabs, 1);
  int filter_colour = 0;
  for (int y = tr.y; y < tr.y + tr.h; ++y)
    for (int x = tr.x; x < tr.x + tr.w; ++x)
      if (gt::to_text(shot.pixel(x - win.x, y - win.y)) == "190 180 190") ++filter_colour;
  EXPECT_GT(filter_colour, tr.w * tr.h / 3);

  // Quit ends the loop with status 0.
  EXPECT_EQ(click_until(gt::rect(one("button", "Quit")), nullptr), 0);
  dashboard::uidat.reset();
}

}  // namespace
