// The matrix on the recording backend: its cell store, counts, clearing,
// fitting and clicks.
#include <gtest/gtest.h>

#include "gui/gui.hpp"
#include "gui/testing.hpp"

namespace {

using gui::get;
using gui::set;

struct MatrixTest : ::testing::Test {
  gui::testing::Recorder rec;
  gui::Handle m = gui::matrix();
  void SetUp() override {
    set(m, "NUMLIN", "3");
    set(m, "NUMCOL", "2");
  }
};

TEST_F(MatrixTest, CellsTitlesCountsAndClearing) {
  set(m, "2:1", "x");
  set(m, "0:1", "Name");
  set(m, "1:0", "first");
  EXPECT_EQ(get(m, "2:1"), "x");
  EXPECT_EQ(get(m, "0:1"), "Name");
  EXPECT_EQ(get(m, "NUMLIN"), "3");

  set(m, "CLEARVALUE", "CONTENTS");
  // CONTENTS empties just the cells whose line and column are both at least 1. ALL, tried next in
  // lower case because names and values ignore case, takes the titles too.
  EXPECT_EQ(get(m, "0:1"), "Name");
  EXPECT_EQ(get(m, "1:0"), "first");
  EXPECT_EQ(get(m, "2:1"), "");

  set(m, "2:1", "x");
  set(m, "clearvalue", "all");
  EXPECT_EQ(get(m, "0:1"), "");
  EXPECT_EQ(get(m, "1:0"), "");
  EXPECT_EQ(get(m, "2:1"), "");

  // Lowering the count drops the cells beyond; raising it brings empty ones.
  set(m, "2:1", "x");
  set(m, "1:1", "y");
  set(m, "NUMLIN", "1");
  EXPECT_EQ(get(m, "2:1"), "");
  set(m, "NUMLIN", "3");
  EXPECT_EQ(get(m, "2:1"), "");
  EXPECT_EQ(get(m, "1:1"), "y");

  // A write outside is ignored.
  set(m, "5:1", "z");
  set(m, "1:7", "z");
  EXPECT_EQ(get(m, "5:1"), "");
  set(m, "NUMLIN", "5");
  set(m, "NUMCOL", "7");
  // Reading "5:1" while it was outside gave an empty text either way. Only after growing to 5 by 7
  // does this prove that the earlier writes were not stored.
  EXPECT_EQ(get(m, "5:1"), "");
  EXPECT_EQ(get(m, "1:7"), "");
  EXPECT_EQ(get(m, "1:1"), "y");
}

TEST_F(MatrixTest, CellColoursAreClearedLikeValues) {
  set(m, "BGCOLOR1:1", "255 172  13");
  set(m, "BGCOLOR0:1", "1 2 3");
  // The colour is kept as it was written, double space included, not rebuilt from its three
  // numbers.
  EXPECT_EQ(get(m, "BGCOLOR1:1"), "255 172  13");
  // A cell without a colour reads as nullopt, unlike a cell without a value, which reads as an
  // empty text.
  EXPECT_EQ(get(m, "BGCOLOR2:2"), std::nullopt);
  set(m, "BGCOLOR9:1", "1 2 3");
  EXPECT_EQ(get(m, "BGCOLOR9:1"), std::nullopt);

  ::testing::internal::CaptureStderr();
  set(m, "BGCOLOR1:1", "red");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: " + gui::to_text(m) + ": cannot set BGCOLOR1:1 to \"red\""),
            std::string::npos)
      << err;
  // A refused colour leaves the previous one in place.
  EXPECT_EQ(get(m, "BGCOLOR1:1"), "255 172  13");

  set(m, "CLEARATTRIB", "CONTENTS");
  EXPECT_EQ(get(m, "BGCOLOR1:1"), std::nullopt);
  EXPECT_EQ(get(m, "BGCOLOR0:1"), "1 2 3");
  set(m, "CLEARATTRIB", "ALL");
  EXPECT_EQ(get(m, "BGCOLOR0:1"), std::nullopt);
}

TEST_F(MatrixTest, RefusedValues) {
  // One bad value for each kind of attribute: counts, widths, the fit target, alignment, and the
  // fixed words. Each must warn, and the counts must keep the values from SetUp.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"NUMLIN", "abc"},      {"NUMCOL", "-1"},       {"WIDTH1", "wide"}, {"FITTOTEXT", "L1"},
      {"ALIGNMENT1", "LEFT"}, {"CLEARVALUE", "SOME"}, {"REDRAW", "PART"}, {"RESIZEMATRIX", "maybe"},
  };
  for (const auto& [name, value] : bad) {
    ::testing::internal::CaptureStderr();
    set(m, name, value);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: "), std::string::npos) << name << " " << value;
  }
  EXPECT_EQ(get(m, "NUMLIN"), "3");
  EXPECT_EQ(get(m, "NUMCOL"), "2");
}

TEST_F(MatrixTest, WidthsAndFitToText) {
  // Metrics 8 x 16: a size unit is 2 pixels, a line 16 + the cell's padding.
  gui::Handle d = gui::dialog(m);
  set(m, "WIDTHDEF", "40");
  set(m, "WIDTH0", "0");
  gui::show(d);
  gui::Rect title = gui::testing::cell_rect(m, 0, 1);
  gui::Rect cell = gui::testing::cell_rect(m, 2, 2);
  // WIDTHDEF 40 is in size units of 2 pixels, hence 80.
  EXPECT_EQ(title.w, 80);
  EXPECT_EQ(cell.x - title.x, 80);
  EXPECT_EQ(cell.y - title.y, 2 * title.h);
  EXPECT_EQ(gui::testing::cell_rect(m, 1, 0).w, 0);

  set(m, "0:1", "Step");
  set(m, "FITTOTEXT", "C1");
  const int fitted = gui::testing::cell_rect(m, 0, 1).w;
  EXPECT_LT(fitted, 80);
  // "Step" needs 4 * 8 = 32 pixels, so the fitted width lies from 32 up to below the default 80.
  EXPECT_GE(fitted, 4 * 8);
  set(m, "2:1", "a much longer text than the title");
  EXPECT_EQ(gui::testing::cell_rect(m, 0, 1).w, fitted);  // fitted only when asked
  set(m, "FITTOTEXT", "C1");
  // The new text has 33 characters, so the column needs at least 264 pixels. Column 2 keeps its
  // 80, as C1 names column 1 alone.
  EXPECT_GE(gui::testing::cell_rect(m, 0, 1).w, 33 * 8);
  EXPECT_EQ(gui::testing::cell_rect(m, 0, 2).w, 80);
}

TEST_F(MatrixTest, ClickFiresForAnyCellTitlesIncluded) {
  std::vector<std::tuple<int, int, std::string>> clicks;
  gui::set_callback(m, "CLICK_CB", [&](gui::Handle, const gui::Event& ev) {
    clicks.emplace_back(ev.line, ev.column, ev.status);
    return gui::DEFAULT;
  });
  gui::testing::click_cell(m, 0, 2);
  gui::testing::click_cell(m, 3, 0);
  gui::testing::click_cell(m, 4, 1);  // no such line: nothing
  // fire() takes the cell as arguments, and the status it was not given arrives as "B1", the same
  // as for a simulated click.
  gui::testing::fire(m, "CLICK_CB", {{"line", zv::Value(2)}, {"column", zv::Value(1)}});
  // This has to be an ASSERT: with fewer clicks the indexing below would run past the end of the
  // vector.
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(clicks[0], std::make_tuple(0, 2, std::string("B1")));
  EXPECT_EQ(clicks[1], std::make_tuple(3, 0, std::string("B1")));
  EXPECT_EQ(clicks[2], std::make_tuple(2, 1, std::string("B1")));
  // Both line and column are required; leaving one out throws instead of assuming a cell.
  EXPECT_THROW(gui::testing::fire(m, "CLICK_CB", {{"line", zv::Value(2)}}), std::invalid_argument);
}

}  // namespace
