// Attributes: names, refused values, defaults, the write log and handles.
#include <gtest/gtest.h>

#include "common/tests/debug_lines.hpp"
#include "gui/element.hpp"
#include "gui/gui.hpp"
#include "gui/testing.hpp"

namespace {

// Checks what set and get do with attribute text: case, defaults, refusals, numbered names, and
// the effect of one element's value on others. Each test that makes elements first creates a
// Recorder, which restarts the numbering and the write log, so printed handles such as "#<label
// 1>" can be predicted. Refusals are observed by capturing debug lines around the bad write. The
// parsers for names, fonts and colours are also called directly, without any element.
TEST(GuiAttributes, NamesAndKeywordsAreCaseInsensitive) {
  gui::testing::Recorder rec;
  auto b = gui::button("x");
  gui::set(b, "expand", "yes");
  EXPECT_EQ(gui::get(b, "EXPAND"), "yes");
  EXPECT_EQ(gui::get(b, "Expand"), "yes");
  auto t = gui::text();
  gui::set(t, "EXPAND", "horizontal");
  auto d = gui::dialog(gui::hbox({b, t}));
  gui::set(d, "SIZE", "100x");
  gui::show(d);
  // With characters 8 pixels wide a SIZE width of 100 comes to 200 pixels, and the expanding text
  // ends at that edge.
  EXPECT_EQ(gui::geometry(t).x + gui::geometry(t).w, 200);
}

TEST(GuiAttributes, ColoursReadBackAsWrittenAndDefault) {
  gui::testing::Recorder rec;
  auto b = gui::button("x");
  EXPECT_EQ(gui::get(b, "BGCOLOR"), "192 192 192");
  EXPECT_EQ(gui::get(b, "FGCOLOR"), "0 0 0");
  // The two spaces must survive: the text is kept as written, not rebuilt from the parsed numbers.
  gui::set(b, "BGCOLOR", "70  249 73");
  EXPECT_EQ(gui::get(b, "BGCOLOR"), "70  249 73");
}

TEST(GuiAttributes, RefusedValuesWarnOnceAndKeepTheOldValue) {
  struct Case {
    const char* name;
    const char* good;
    const char* bad;
  };
  const Case cases[] = {
      {"BGCOLOR", "1 2 3", "red"},     {"SIZE", "10x10", "abc"},
      {"FGCOLOR", "0 0 0", "256 0 0"}, {"FONT", "Courier, 12", "Courier"},
      {"EXPAND", "YES", "sideways"},   {"MARGIN", "1x2", "1"},
  };
  gui::testing::Recorder rec;
  for (const Case& c : cases) {
    auto b = gui::button("x");
    gui::set(b, c.name, c.good);
    // Capture starts after the good write, so the single line expected can come only from the bad
    // one.
    DebugLines lines(1);
    gui::set(b, c.name, c.bad);
    ASSERT_EQ(lines.lines.size(), 1u) << c.name;
    const std::string& line = lines.lines[0];
    // A search from the end limited to position 0 matches only a prefix.
    EXPECT_EQ(line.rfind("WARNING: ", 0), 0u) << line;
    EXPECT_NE(line.find(gui::to_text(b)), std::string::npos) << line;
    EXPECT_NE(line.find(c.name), std::string::npos) << line;
    EXPECT_NE(line.find(c.bad), std::string::npos) << line;
    EXPECT_EQ(gui::get(b, c.name), c.good);
  }
  // Kind-specific values.
  auto tm = gui::timer();
  auto tg = gui::toggle("t");
  auto l = gui::list();
  DebugLines lines(1);
  gui::set(tm, "TIME", "-5");
  gui::set(tg, "VALUE", "maybe");
  // The list is empty, so item 3 would leave 1 and 2 missing, and VALUE 1 below would select an
  // item that does not exist. Both are refused, and COUNT stays 0.
  gui::set(l, "3", "skips two");
  gui::set(l, "VALUE", "1");
  EXPECT_EQ(lines.lines.size(), 4u) << lines.all();
  // TIME has no default and reads as unset after the refusal, while a toggle falls back to OFF.
  EXPECT_EQ(gui::get(tm, "TIME"), std::nullopt);
  EXPECT_EQ(gui::get(tg, "VALUE"), "OFF");
  EXPECT_EQ(gui::get(l, "COUNT"), "0");
}

TEST(GuiAttributes, UnknownNamesAreStoredAndNumberedNamesParsed) {
  gui::testing::Recorder rec;
  auto b = gui::button("x");
  gui::set(b, "MYDATA", "42");
  EXPECT_EQ(gui::get(b, "mydata"), "42");
  EXPECT_EQ(gui::get(b, "OTHER"), std::nullopt);

  using gui::detail::parse_name;
  auto n = parse_name("title3");
  EXPECT_EQ(n.base, "TITLE");
  EXPECT_EQ(n.number, 3);
  // Zero is a real number here, distinct from a name that has none.
  n = parse_name("TABTITLE0");
  EXPECT_EQ(n.base, "TABTITLE");
  EXPECT_EQ(n.number, 0);
  n = parse_name("2:3");
  EXPECT_EQ(n.base, "");
  EXPECT_EQ(n.lin, 2);
  EXPECT_EQ(n.col, 3);
  n = parse_name("BGCOLOR2:3");
  EXPECT_EQ(n.base, "BGCOLOR");
  EXPECT_EQ(n.lin, 2);
  EXPECT_EQ(n.col, 3);
  // The 2 belongs to the line and column pair, so it must not also count as a trailing number.
  EXPECT_FALSE(n.number);
  n = parse_name("VALUE");
  EXPECT_TRUE(n.plain());
  // With no column after the colon the name does not split, and the whole text becomes the base.
  n = parse_name("A1:");
  EXPECT_EQ(n.base, "A1:");
}

TEST(GuiAttributes, HandlesPrintTheirKindAndNumber) {
  gui::testing::Recorder rec;
  // Labels take numbers 1 to 6, and the button gets 7 because the count is shared by all kinds.
  for (int i = 0; i < 6; ++i) gui::label("");
  auto b = gui::button("seventh");
  EXPECT_EQ(gui::to_text(b), "#<button 7>");
  gui::testing::Recorder again;
  EXPECT_EQ(gui::to_text(gui::text()), "#<text 1>");
}

TEST(GuiAttributes, EveryWriteIsLoggedButAnUnchangedOneDoesNothing) {
  gui::testing::Recorder rec;
  auto l = gui::label("a");
  auto d = gui::dialog(l);
  gui::show(d);
  gui::set(l, "TITLE", "b");
  gui::set(l, "TITLE", "b");
  using W = gui::testing::Write;
  // The title given at creation and the showing of the dialog leave no entry; the two set calls
  // do, though the second repeats the value.
  EXPECT_EQ(gui::testing::writes(),
            (std::vector<W>{{"#<label 1>", "TITLE", "b"}, {"#<label 1>", "TITLE", "b"}}));
  gui::testing::clear_writes();
  EXPECT_TRUE(gui::testing::writes().empty());
}

TEST(GuiAttributes, ListItemsCountRemoveAndValue) {
  gui::testing::Recorder rec;
  auto l = gui::list();
  gui::set(l, "1", "alpha");
  gui::set(l, "2", "beta");
  gui::set(l, "3", "gamma");
  // Writing to a number in use replaces that item, so the count stays at 3.
  gui::set(l, "2", "BETA");
  EXPECT_EQ(gui::get(l, "COUNT"), "3");
  EXPECT_EQ(gui::get(l, "2"), "BETA");
  gui::set(l, "VALUE", "3");
  // BETA moves from 2 to 1 and gamma from 3 to 2, so VALUE drops from 3 to 2.
  gui::set(l, "REMOVEITEM", "1");
  EXPECT_EQ(gui::get(l, "1"), "BETA");
  EXPECT_EQ(gui::get(l, "VALUE"), "2");  // the selection moved with its item
  gui::set(l, "REMOVEITEM", "all");
  EXPECT_EQ(gui::get(l, "COUNT"), "0");
  EXPECT_EQ(gui::get(l, "VALUE"), "0");
  auto e = gui::list();
  // With an edit box VALUE holds free text, where a plain list takes an item number.
  gui::set(e, "EDITBOX", "YES");
  gui::set(e, "VALUE", "typed");
  EXPECT_EQ(gui::get(e, "VALUE"), "typed");
}

TEST(GuiAttributes, RadioValueNamesTheActiveToggle) {
  gui::testing::Recorder rec;
  auto a = gui::toggle("A"), b = gui::toggle("B");
  gui::set(a, "NAME", "ta");
  gui::set(b, "NAME", "tb");
  // The toggles sit inside a box, not directly under the radio, and must still exclude each other.
  auto r = gui::radio(gui::vbox({a, b}));
  gui::set(a, "VALUE", "ON");
  EXPECT_EQ(gui::get(r, "VALUE"), "ta");
  gui::set(b, "VALUE", "on");
  EXPECT_EQ(gui::get(r, "VALUE"), "tb");
  EXPECT_EQ(gui::get(a, "VALUE"), "OFF");
  // The radio can also be written: the toggle with that NAME goes on and the other goes off.
  gui::set(r, "VALUE", "ta");
  EXPECT_EQ(gui::get(a, "VALUE"), "ON");
  EXPECT_EQ(gui::get(b, "VALUE"), "OFF");
}

TEST(GuiAttributes, FontsAndColoursParse) {
  using namespace gui::detail;
  auto f = parse_font("Courier New, Bold 12");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->face, 1);
  EXPECT_TRUE(f->bold);
  EXPECT_EQ(f->size, 12);
  f = parse_font("Times, Bold Italic -14");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->face, 2);
  EXPECT_TRUE(f->italic);
  EXPECT_EQ(f->size, -14);
  f = parse_font("Sans, 10");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->face, 0);
  // An unknown face falls back to face 0, but an unknown style word, as in the next check, refuses
  // the whole font.
  EXPECT_EQ(parse_font("Fancy, 9")->face, 0);
  EXPECT_FALSE(parse_font("Sans, Heavy 10"));
  // Tabs and outer blanks are accepted between and around the numbers, but there must be exactly
  // three and no commas.
  EXPECT_TRUE(parse_colour(" 1\t2  3 "));
  EXPECT_FALSE(parse_colour("1 2"));
  EXPECT_FALSE(parse_colour("1 2 3 4"));
  EXPECT_FALSE(parse_colour("1,2,3"));
}

}  // namespace
