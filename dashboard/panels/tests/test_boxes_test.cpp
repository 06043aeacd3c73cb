// The test boxes on a recorded canvas: the origin, the rows of four, the
// box records, the selection marks and the redraws that follow the origin.
#include "dashboard/panels/test_boxes.hpp"

#include <gtest/gtest.h>

#include "gui/draw.hpp"
#include "gui/testing.hpp"

namespace {

using dcommon::box_record;
using gui::draw::Op;
using Names = std::vector<std::string>;

struct Boxes : ::testing::Test {
  gui::testing::Recorder rec;  // 8 pixels a character
  gui::Handle cnv = gui::canvas();
  dcommon::tests_draw_state state;
  // The longest measures 88 pixels.
  const Names five{"alpha", "beta-eleven", "gamma", "delta", "eps"};

  void SetUp() override {
    state.scalef = 8;
    state.test_browse_xoffset = 20;
    state.test_browse_yoffset = 20;
  }
  void layout(double xadj, double yadj, const Names& names) {
    gui::draw::clear(cnv);
    dcommon::initial_draw_tests(cnv, xadj, yadj, 800, 600, 211.7, 158.8, 0, 0, state, names);
  }
  void redraw(double xadj, double yadj, const Names& names) {
    gui::draw::clear(cnv);
    dcommon::redraw_tests(cnv, xadj, yadj, 800, 600, 211.7, 158.8, 0, 0, state, names);
  }
  std::vector<Op> ops() { return gui::testing::draw_ops(cnv); }
  // The outline drawn for each name, by the text drawn inside it.
  std::map<std::string, Op> outlines() {
    std::map<std::string, Op> out;
    const auto o = ops();
    for (std::size_t i = 0; i + 1 < o.size(); ++i)
      if (o[i].kind == Op::Kind::text && o[i + 1].kind == Op::Kind::rect) out[o[i].text] = o[i + 1];
    return out;
  }
  static box_record at(double llx, double lly, double w) {
    return {llx, llx + w, 600 - (lly + 25), 600 - lly, lly, w, 25};
  }
};

TEST_F(Boxes, TheOriginFollowsTheViewPositions) {
  struct Case {
    double xadj, yadj, scalef, xtorig, ytorig;
  };
  for (const Case c : {Case{0.5, 0.5, 8, 20, 20}, Case{0.5, 0.5, 4, 20, 20},
                       Case{0.25, 0.5, 8, 820, 20}, Case{0.5, 0.75, 8, 20, 620}}) {
    SCOPED_TRACE(::testing::Message() << c.xadj << " " << c.yadj << " " << c.scalef);
    state = {};
    state.scalef = c.scalef;
    state.test_browse_xoffset = 20;
    state.test_browse_yoffset = 20;
    layout(c.xadj, c.yadj, five);
    EXPECT_DOUBLE_EQ(*state.xtorig, c.xtorig);
    EXPECT_DOUBLE_EQ(*state.ytorig, c.ytorig);
    // The last name sits at the origin.
    EXPECT_EQ(state.tests_info.at("eps"), at(c.xtorig, c.ytorig, 90));
  }
  // No scale factor counts as 8.
  state.scalef.reset();
  state.tests_info.clear();
  layout(0.25, 0.5, five);
  EXPECT_DOUBLE_EQ(*state.xtorig, 820);
}

TEST_F(Boxes, FiveNamesMakeARowOfFourAndOneAbove) {
  layout(0.5, 0.5, five);
  // The last name first, at the lower left; the first name in the row above.
  const std::map<std::string, box_record> want{{"eps", at(20, 20, 90)},
                                               {"delta", at(130, 20, 90)},
                                               {"gamma", at(240, 20, 90)},
                                               {"beta-eleven", at(350, 20, 90)},
                                               {"alpha", at(20, 75, 90)}};
  EXPECT_EQ(state.tests_info, want);
  // What is drawn: per box the name at the inset, then its outline; nothing else.
  const auto o = ops();
  ASSERT_EQ(o.size(), 10u);
  const Names order{"eps", "delta", "gamma", "beta-eleven", "alpha"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const box_record& b = want.at(order[i]);
    EXPECT_EQ(o[2 * i].kind, Op::Kind::text);
    EXPECT_EQ(o[2 * i].text, order[i]);
    EXPECT_DOUBLE_EQ(o[2 * i].xmin, b.llx + 5);
    EXPECT_DOUBLE_EQ(o[2 * i].ymin, b.lly + 5);
    EXPECT_EQ(o[2 * i + 1].kind, Op::Kind::rect);
    EXPECT_EQ(
        (std::array{o[2 * i + 1].xmin, o[2 * i + 1].xmax, o[2 * i + 1].ymin, o[2 * i + 1].ymax}),
        (std::array{b.llx, b.urx, b.lly, b.lly + 25}));
  }
}

TEST_F(Boxes, ALongestNameWiderThanTheBoxWidensEveryBox) {
  layout(0.5, 0.5, {"a", "fifteen-chars-x", "b"});  // 120 pixels
  EXPECT_EQ(state.tests_info.at("b"), at(20, 20, 130));
  EXPECT_EQ(state.tests_info.at("fifteen-chars-x"), at(170, 20, 130));
  EXPECT_EQ(state.tests_info.at("a"), at(320, 20, 130));
  // Names counted by character: ten two-byte letters measure 80 and keep 90.
  state.tests_info.clear();
  layout(0.5, 0.5,
         {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"});
  EXPECT_DOUBLE_EQ(state.tests_info.begin()->second.width, 90);
}

TEST_F(Boxes, ASelectedTestGetsItsMarkInTheLayoutAndTheRedraw) {
  state.selected_tests = {{"gamma", true}, {"delta", false}};
  auto marks = [this] {
    std::vector<std::array<double, 4>> out;
    for (const auto& op : ops())
      if (op.kind == Op::Kind::box) out.push_back({op.xmin, op.xmax, op.ymin, op.ymax});
    return out;
  };
  layout(0.5, 0.5, five);
  EXPECT_EQ(marks(), (std::vector<std::array<double, 4>>{{240, 245, 20, 25}}));
  // The mark follows its box's outline.
  const auto o = ops();
  for (std::size_t i = 1; i < o.size(); ++i)
    if (o[i].kind == Op::Kind::box) {
      EXPECT_EQ(o[i - 1].kind, Op::Kind::rect);
    }
  state.selected_tests["eps"] = true;
  // yadj 0.25 puts the origin 600 lower; stored minus new moves the boxes up.
  redraw(0.5, 0.25, five);
  const double dy = 600;
  EXPECT_EQ(marks(), (std::vector<std::array<double, 4>>{{20, 25, 20 + dy, 25 + dy},
                                                         {240, 245, 20 + dy, 25 + dy}}));
}

TEST_F(Boxes, AnEmptyListDrawsNothingButStoresTheOrigin) {
  state.tests_info["kept"] = at(1, 2, 90);
  layout(0.25, 0.75, {});
  EXPECT_TRUE(ops().empty());
  EXPECT_DOUBLE_EQ(*state.xtorig, 820);
  EXPECT_DOUBLE_EQ(*state.ytorig, 620);
  EXPECT_EQ(state.tests_info, (std::map<std::string, box_record>{{"kept", at(1, 2, 90)}}));
  redraw(0.5, 0.5, {});
  EXPECT_TRUE(ops().empty());
  EXPECT_DOUBLE_EQ(*state.xtorig, 20);
  EXPECT_EQ(state.tests_info, (std::map<std::string, box_record>{{"kept", at(1, 2, 90)}}));
}

TEST_F(Boxes, ARedrawMovesEveryBoxByTheStoredMinusTheNewOrigin) {
  layout(0.5, 0.5, five);
  const auto first = state.tests_info;
  auto moved = [&first](double dx, double dy) {
    std::map<std::string, box_record> out;
    for (const auto& [name, b] : first) out[name] = at(b.llx + dx, b.lly + dy, b.width);
    return out;
  };
  auto expect_boxes = [this](const std::map<std::string, box_record>& want) {
    ASSERT_EQ(state.tests_info.size(), want.size());
    const auto drawn = outlines();
    for (const auto& [name, b] : want) {
      const box_record& got = state.tests_info.at(name);
      for (auto [g, w] : {std::pair{got.llx, b.llx},
                          {got.urx, b.urx},
                          {got.top, b.top},
                          {got.bottom, b.bottom},
                          {got.lly, b.lly}})
        EXPECT_NEAR(g, w, 1e-9) << name;
      EXPECT_EQ(got.width, b.width);
      EXPECT_EQ(got.height, b.height);
      // What is painted is what is stored.
      ASSERT_TRUE(drawn.count(name)) << name;
      EXPECT_NEAR(drawn.at(name).xmin, got.llx, 1e-9) << name;
      EXPECT_NEAR(drawn.at(name).ymin, got.lly, 1e-9) << name;
    }
  };

  // The x offset moved from 20 to 30: every box 10 to the left.
  state.test_browse_xoffset = 30;
  redraw(0.5, 0.5, five);
  expect_boxes(moved(-10, 0));
  state.test_browse_xoffset = 20;
  redraw(0.5, 0.5, five);
  expect_boxes(first);

  // xadj 0.45: the origin goes to 180, the boxes by 400 x 8 x 0.05 = 160 left.
  redraw(0.45, 0.5, five);
  expect_boxes(moved(-160, 0));
  redraw(0.5, 0.5, five);
  expect_boxes(first);

  // Unchanged arguments draw every box where it was.
  redraw(0.3, 0.7, five);
  const auto direct = state.tests_info;
  redraw(0.3, 0.7, five);
  expect_boxes(direct);
  // The same place directly or by way of another position.
  redraw(0.5, 0.5, five);
  redraw(0.45, 0.5, five);
  redraw(0.3, 0.7, five);
  expect_boxes(direct);
  // 0.3/0.7 from 0.5/0.5: x by -(400 x 8 x 0.2), y by -(300 x 8 x 0.2).
  expect_boxes(moved(-640, -480));
}

TEST_F(Boxes, ARedrawSkipsANameWithoutABox) {
  layout(0.5, 0.5, five);
  Names more = five;
  more.insert(more.begin() + 2, "newcomer");
  redraw(0.45, 0.5, more);
  EXPECT_FALSE(state.tests_info.count("newcomer"));
  EXPECT_EQ(state.tests_info.size(), 5u);
  EXPECT_EQ(outlines().size(), 5u);
  EXPECT_FALSE(outlines().count("newcomer"));
}

TEST_F(Boxes, MissingBrowseOffsetsAreNamed) {
  struct Case {
    bool x, y;
    const char* key;
  };
  for (const Case c :
       {Case{false, true, "test_browse_xoffset"}, Case{true, false, "test_browse_yoffset"}}) {
    for (bool first : {true, false}) {
      SCOPED_TRACE(std::string(c.key) + (first ? " layout" : " redraw"));
      state = {};
      state.test_browse_xoffset = 20;
      state.test_browse_yoffset = 20;
      layout(0.5, 0.5, five);
      if (!c.x) state.test_browse_xoffset.reset();
      if (!c.y) state.test_browse_yoffset.reset();
      try {
        if (first)
          layout(0.5, 0.5, five);
        else
          redraw(0.5, 0.5, five);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
      }
    }
  }
  // A redraw before any layout has no stored origin.
  state = {};
  state.test_browse_xoffset = 20;
  state.test_browse_yoffset = 20;
  EXPECT_THROW(redraw(0.5, 0.5, five), std::invalid_argument);
}

}  // namespace
