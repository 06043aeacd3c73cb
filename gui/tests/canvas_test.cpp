// The canvas on the recording backend: the display list in drawing
// coordinates, text sizes, scrolling and the mouse callbacks.
#include <gtest/gtest.h>

#include "gui/draw.hpp"
#include "gui/gui.hpp"
#include "gui/mouse_status.hpp"
#include "gui/testing.hpp"

namespace {

using gui::get;
using gui::set;
namespace draw = gui::draw;

// Turns the recorded display list into one line of text per operation, in drawing order, so a test
// can compare the whole list at once and a mismatch prints readably.
std::vector<std::string> ops(gui::Handle c) {
  std::vector<std::string> out;
  for (const auto& op : gui::testing::draw_ops(c)) out.push_back(draw::to_text(op));
  return out;
}

using Texts = std::vector<std::string>;

// Members are initialised in declaration order, so the recorder exists before gui::canvas() runs
// and is destroyed after the handle. Keep rec first.
struct CanvasTest : ::testing::Test {
  gui::testing::Recorder rec;
  gui::Handle c = gui::canvas();
};

TEST_F(CanvasTest, OperationsAreKeptInDrawingCoordinates) {
  draw::font(c, "Helvetica, -10");
  draw::foreground(c, "39 82 206");
  draw::box(c, 10, 100, 20, 45);
  // The arguments run x, x, y, y. Each pair is sorted before it is recorded, so 100, 10, 45, 20
  // comes out as "rect 10 100 20 45".
  draw::rect(c, 100, 10, 45, 20);  // corners in any order
  draw::text(c, 15, 25, "t1");
  EXPECT_EQ(ops(c), (Texts{"font Helvetica, -10", "foreground 39 82 206", "box 10 100 20 45",
                           "rect 10 100 20 45", "text 15 25 t1"}));
  // The recording backend counts 8 x 16 pixels a character whatever the font: 15 characters give
  // 120 by 16.
  EXPECT_EQ(draw::text_size(c, "abcdefghijklmno"), (draw::Extent{120, 16}));

  ::testing::internal::CaptureStderr();
  draw::foreground(c, "red");
  draw::font(c, "Helvetica");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot set FOREGROUND to \"red\""), std::string::npos) << err;
  EXPECT_NE(err.find("cannot set FONT to \"Helvetica\""), std::string::npos) << err;
  // The refused colour and font added nothing, so the list still holds the five operations from
  // above.
  EXPECT_EQ(ops(c).size(), 5u);

  draw::clear(c);
  EXPECT_TRUE(ops(c).empty());
  // Not a canvas: an ERROR line, nothing drawn.
  gui::Handle b = gui::button("b");
  ::testing::internal::CaptureStderr();
  draw::box(b, 0, 1, 0, 1);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: gui::draw::box: not a canvas"), std::string::npos) << err;
}

TEST_F(CanvasTest, ScrollingAndRedrawCallActionAndKeepWhatWasDrawn) {
  std::vector<std::pair<double, double>> actions;
  // The lambda holds the local vector by reference, so the callback must not fire after this
  // test's body ends.
  gui::set_callback(c, "ACTION", [&](gui::Handle h, const gui::Event& ev) {
    actions.emplace_back(ev.posx, ev.posy);
    set(h, "REDRAW", "ALL");  // asks again from within: no second call
    return gui::DEFAULT;
  });
  // Drawing outside ACTION, as the wheel handler does, stays for the next paint.
  draw::box(c, 0, 10, 0, 10);
  // A user's scroll stores both positions first and then calls ACTION once, which gives the first
  // {0.3, 0.7}. The REDRAW below gives the second with unchanged positions.
  gui::testing::scroll(c, 0.3, 0.7);
  EXPECT_EQ(get(c, "POSX"), "0.3");
  EXPECT_EQ(get(c, "POSY"), "0.7");
  set(c, "REDRAW", "ALL");
  // Firing ACTION with positions also stores them: POSY reads 0.25 at the end of the test because
  // of this call.
  gui::testing::fire(c, "ACTION", {{"posx", zv::Value(0.5)}, {"posy", zv::Value(0.25)}});
  EXPECT_EQ(actions, (std::vector<std::pair<double, double>>{{0.3, 0.7}, {0.3, 0.7}, {0.5, 0.25}}));
  // Three ACTION calls have run and the box is still there once: a repaint does not empty the
  // list, only draw::clear does.
  EXPECT_EQ(ops(c), (Texts{"box 0 10 0 10"}));
  // Setting POSX is no user action.
  set(c, "POSX", "0.9");
  EXPECT_EQ(actions.size(), 3u);
  ::testing::internal::CaptureStderr();
  set(c, "POSY", "1.5");
  ::testing::internal::GetCapturedStderr();
  // 1.5 is refused with a warning, which is captured just to keep the output quiet, and the old
  // position stays.
  EXPECT_EQ(get(c, "POSY"), "0.25");
}

TEST_F(CanvasTest, ButtonsAndWheelGiveWindowCoordinates) {
  gui::Handle d = gui::dialog(c);
  set(c, "SIZE", "400x300");  // 800 x 600 pixels
  gui::show(d);
  auto s = draw::size(c);
  EXPECT_EQ(s.w, 800);
  EXPECT_EQ(s.h, 600);
  // The size in millimetres assumes 96 pixels to the inch: 600 * 25.4 / 96 = 158.75.
  EXPECT_NEAR(s.h_mm, 600 * 25.4 / 96, 0.01);
  EXPECT_EQ(draw::origin(c), (draw::Point{0, 0}));

  std::vector<std::string> seen;
  gui::set_callback(c, "BUTTON_CB", [&](gui::Handle, const gui::Event& ev) {
    seen.push_back("button " + std::to_string(ev.button) + " " + std::to_string(ev.pressed) + " " +
                   std::to_string(ev.x) + "," + std::to_string(ev.y) + " " + ev.status);
    return gui::DEFAULT;
  });
  gui::set_callback(c, "WHEEL_CB", [&](gui::Handle, const gui::Event& ev) {
    // delta is cast to int because std::to_string on a floating value would print "1.000000".
    seen.push_back("wheel " + std::to_string(static_cast<int>(ev.delta)) + " " +
                   std::to_string(ev.x) + "," + std::to_string(ev.y));
    return gui::DEFAULT;
  });
  // y = 570 must arrive unchanged. The callback counts down from the window's top, whereas drawing
  // coordinates count up from the bottom, so a converted value would be near 30.
  gui::testing::canvas_button(c, 1, 1, 40, 570);
  gui::testing::canvas_button(c, 1, 0, 40, 570);
  gui::testing::wheel(c, 1, 5, 6);
  // No status is passed here, yet the callback sees "B3": it is derived from the button number.
  gui::testing::fire(c, "BUTTON_CB",
                     {{"button", zv::Value(3)},
                      {"pressed", zv::Value(1)},
                      {"x", zv::Value(1)},
                      {"y", zv::Value(2)}});
  gui::testing::fire(c, "WHEEL_CB",
                     {{"delta", zv::Value(-1)}, {"x", zv::Value(1)}, {"y", zv::Value(2)}});
  EXPECT_EQ(seen, (Texts{"button 1 1 40,570 B1", "button 1 0 40,570 B1", "wheel 1 5,6",
                         "button 3 1 1,2 B3", "wheel -1 1,2"}));
}

TEST(MouseStatus, ButtonsThenModifiers) {
  using gui::detail::MouseState;
  // The fields are the three buttons, then shift, ctrl and alt. Omitted ones are false, so {true,
  // false, false, true} reads "B1 shift". Words are joined by single spaces, and no state at all
  // gives an empty text.
  const std::vector<std::pair<MouseState, std::string>> cases = {
      {MouseState{}, ""},
      {MouseState{true}, "B1"},
      {MouseState{true, false, false, true}, "B1 shift"},
      {MouseState{false, true, true, false, true, true}, "B2 B3 ctrl alt"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(gui::detail::status_text(state), text);
}

}  // namespace
