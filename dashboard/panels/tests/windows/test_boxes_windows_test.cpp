// The test boxes in a real window on an X server of the test's own: the
// outlines and the selection mark where the box records say, before and
// after a redraw, read back from the window.
#include <gtest/gtest.h>

#include <cmath>

#include "dashboard/panels/test_boxes.hpp"
#include "gui/draw.hpp"
#include "gui/testing.hpp"
#include "testing/support.hpp"

namespace {

using gui::testing::Pixel;

TEST(TestBoxesWindow, PaintedWhereTheRecordsSay) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(server, xdir.str());
  gui::open();
  const gui::Handle c = gui::canvas();
  gui::set(c, "EXPAND", "YES");
  gui::set(c, "BGCOLOR", "255 255 255");
  const gui::Handle d = gui::dialog(c);
  gui::show(d);
  gui::testing::resize(d, 600 + gui::geometry(d).w - gui::geometry(c).w,
                       400 + gui::geometry(d).h - gui::geometry(c).h);
  const auto size = gui::draw::size(c);
  ASSERT_EQ(size.w, 600);
  ASSERT_EQ(size.h, 400);

  dcommon::tests_draw_state state;
  state.scalef = 8;
  state.test_browse_xoffset = 20;
  state.test_browse_yoffset = 20;
  state.selected_tests["delta"] = true;
  const std::vector<std::string> names{"alpha", "beta", "gamma", "delta", "eps"};
  auto paint = [&](double xadj, bool first) {
    gui::draw::clear(c);
    gui::draw::font(c, "Helvetica, -10");
    gui::draw::foreground(c, "0 0 0");
    if (first)
      dcommon::initial_draw_tests(c, xadj, 0.5, size.w, size.h, size.w_mm, size.h_mm, 0, 0, state,
                                  names);
    else
      dcommon::redraw_tests(c, xadj, 0.5, size.w, size.h, size.w_mm, size.h_mm, 0, 0, state, names);
    return gui::testing::capture(d);
  };
  const gui::Rect win = gui::testing::rect(d), cr = gui::testing::rect(c);
  // A pixel of the canvas, counted from its top left as mouse events count.
  auto at = [&](const gui::testing::Image& shot, double x, double y) {
    return shot.pixel(cr.x - win.x + static_cast<int>(std::lround(x)),
                      cr.y - win.y + static_cast<int>(std::lround(y)));
  };
  const Pixel black{0, 0, 0}, white{255, 255, 255};
  auto expect_box = [&](const gui::testing::Image& shot, const std::string& name) {
    SCOPED_TRACE(name);
    const dcommon::box_record& b = state.tests_info.at(name);
    const double mid = b.llx + b.width - 10;  // clear of the name
    EXPECT_EQ(at(shot, mid, b.top), black);
    EXPECT_EQ(at(shot, mid, b.top - 1), white);
    EXPECT_EQ(at(shot, mid, b.bottom - 1), black);
    EXPECT_EQ(at(shot, mid, b.bottom), white);
    EXPECT_EQ(at(shot, mid, b.top + 3), white);
    // The mark fills the lower left corner of the selected box only.
    EXPECT_EQ(at(shot, b.llx + 2, b.bottom - 3), name == "delta" ? black : white);
  };

  auto shot = paint(0.5, true);
  ASSERT_EQ(state.tests_info.at("delta").llx, 130);
  for (const auto& n : names) expect_box(shot, n);

  // The view moved: the boxes are painted, and recorded, 300 x 8 x 0.05 to
  // the right; where the old box ended is now the gap before it.
  shot = paint(0.55, false);
  EXPECT_NEAR(state.tests_info.at("delta").llx, 250, 1e-9);
  for (const auto& n : names) expect_box(shot, n);
  EXPECT_EQ(at(shot, 240, state.tests_info.at("delta").top), white);
  gui::destroy(d);
}

}  // namespace
