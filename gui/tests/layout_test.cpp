// Layout on the recording backend (characters 8 x 16 pixels, so one size
// unit is 2 pixels both ways).
#include <gtest/gtest.h>

#include "gui/gui.hpp"
#include "gui/testing.hpp"

namespace {

using gui::Rect;

TEST(GuiLayout, LabelAndExpandingTextInAnHbox) {
  gui::testing::Recorder rec;
  auto l = gui::label("Name");
  gui::set(l, "SIZE", "60x15");
  auto t = gui::text();
  gui::set(t, "EXPAND", "HORIZONTAL");
  auto d = gui::dialog(gui::hbox({l, t}));
  gui::set(d, "SIZE", "200x");
  gui::show(d);
  EXPECT_EQ(gui::geometry(l), (Rect{0, 0, 120, 30}));
  EXPECT_EQ(gui::geometry(t).x, 120);
  EXPECT_EQ(gui::geometry(t).w, 280);
  EXPECT_EQ(gui::geometry(d).w, 400);
  gui::testing::resize(d, 500, gui::geometry(d).h);
  EXPECT_EQ(gui::geometry(t).w, 380);
  EXPECT_EQ(gui::geometry(l).w, 120);
}

TEST(GuiLayout, LeftOverSpaceGoesInEqualShares) {
  gui::testing::Recorder rec;
  auto l = gui::label("");
  gui::set(l, "SIZE", "20x");
  auto a = gui::text(), b = gui::text();
  gui::set(a, "EXPAND", "horizontal");
  gui::set(b, "EXPAND", "YES");
  auto d = gui::dialog(gui::hbox({l, a, b}));
  gui::set(d, "SIZE", "200x");
  gui::show(d);
  EXPECT_EQ(gui::geometry(l).w, 40);
  EXPECT_EQ(gui::geometry(a), (Rect{40, 0, 180, gui::geometry(a).h}));
  EXPECT_EQ(gui::geometry(b).x, 220);
  EXPECT_EQ(gui::geometry(b).w, 180);
  // b expands across too: it fills the box's height, a keeps its own.
  EXPECT_EQ(gui::geometry(b).h, gui::geometry(d).h);
}

TEST(GuiLayout, FillPushesTheLastButtonToTheBottom) {
  gui::testing::Recorder rec;
  auto a = gui::button("A"), b = gui::button("B");
  auto d = gui::dialog(gui::vbox({a, gui::fill(), b}));
  gui::set(d, "SIZE", "x200");
  gui::show(d);
  EXPECT_EQ(gui::geometry(a).y, 0);
  Rect rb = gui::geometry(b);
  EXPECT_EQ(rb.y + rb.h, 400);
}

TEST(GuiLayout, GapMarginAndNaturalSizes) {
  gui::testing::Recorder rec;
  auto a = gui::button("OK"), b = gui::button("Cancel");
  auto box = gui::hbox({a, b});
  gui::set(box, "GAP", "5");
  gui::set(box, "MARGIN", "3x4");
  auto d = gui::dialog(box);
  gui::show(d);
  // A button: its text plus 6 pixels each side and 4 above and below.
  EXPECT_EQ(gui::geometry(a), (Rect{3, 4, 16 + 12, 16 + 8}));
  EXPECT_EQ(gui::geometry(b), (Rect{3 + 28 + 5, 4, 48 + 12, 24}));
  EXPECT_EQ(gui::geometry(d), (Rect{0, 0, 3 + 28 + 5 + 60 + 3, 4 + 24 + 4}));
  // A label's MARGIN pads its text on each side.
  auto l = gui::label("abc");
  gui::set(l, "MARGIN", "2x1");
  auto d2 = gui::dialog(l);
  gui::show(d2);
  EXPECT_EQ(gui::geometry(l), (Rect{0, 0, 24 + 4, 16 + 2}));
}

TEST(GuiLayout, AGrowingTitleKeepsItsGeometryUntilRefresh) {
  gui::testing::Recorder rec;
  auto l = gui::label("ab");
  auto d = gui::dialog(gui::vbox({l}));
  gui::show(d);
  EXPECT_EQ(gui::geometry(l).w, 16);
  gui::set(l, "TITLE", "abcdef");
  EXPECT_EQ(gui::geometry(l).w, 16);
  gui::refresh(l);
  EXPECT_EQ(gui::geometry(l).w, 48);
}

TEST(GuiLayout, FramesTabsAndSplits) {
  gui::testing::Recorder rec;
  auto inner = gui::label("x");
  auto f = gui::frame(inner);
  gui::set(f, "TITLE", "Box");
  auto p0 = gui::button("zero"), p1 = gui::button("one");
  auto t = gui::tabs({p0, p1});
  auto left = gui::text(), right = gui::text();
  gui::set(left, "EXPAND", "YES");
  gui::set(right, "EXPAND", "YES");
  auto s = gui::split(left, right);
  gui::set(s, "ORIENTATION", "VERTICAL");
  gui::set(s, "VALUE", "250");
  gui::set(s, "SIZE", "200x50");
  auto d = gui::dialog(gui::vbox({f, t, s}));
  gui::show(d);
  // The frame: a 4-pixel border and its title line above the child.
  EXPECT_EQ(gui::geometry(inner), (Rect{4, 4 + 16, 8, 16}));
  EXPECT_EQ(gui::geometry(f).h, 16 + 8 + 16);
  // Both pages lie at the same place below the tab row (16 + 8) and border.
  Rect r0 = gui::geometry(p0), r1 = gui::geometry(p1);
  EXPECT_EQ(r0.y, r1.y);
  EXPECT_EQ(r0.y, gui::geometry(t).y + 24 + 2);
  // A vertical split puts its two side by side, the first a quarter.
  Rect rs = gui::geometry(s), rl = gui::geometry(left), rr = gui::geometry(right);
  EXPECT_EQ(rs.w, 400);
  EXPECT_EQ(rl.w, (400 - 5) / 4);
  EXPECT_EQ(rr.x, rl.x + rl.w + 5);
  EXPECT_EQ(rl.w + rr.w + 5, 400);
  EXPECT_EQ(rl.h, 100);
}

TEST(GuiLayout, ExpandNoOnAContainerStopsItsChildren) {
  gui::testing::Recorder rec;
  auto t = gui::text();
  gui::set(t, "EXPAND", "YES");
  auto inner = gui::hbox({t});
  gui::set(inner, "EXPAND", "NO");
  auto d = gui::dialog(gui::vbox({inner}));
  gui::set(d, "SIZE", "200x100");
  gui::show(d);
  EXPECT_LT(gui::geometry(t).w, 400);
}

}  // namespace
