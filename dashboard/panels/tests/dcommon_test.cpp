// The menu bar, the run update over a scratch area, the minimised test rows,
// the test-pattern forms and the steps matrix, on the recording backend.
#include "dashboard/panels/dcommon.hpp"

#include <gtest/gtest.h>

#include "gui/element.hpp"
#include "gui/testing.hpp"
#include "runs/tests/run_area.hpp"

namespace {

using zv::Value;
using Strings = std::vector<std::string>;

// The records are told apart by their types.
static_assert(!std::is_convertible_v<dboard::tab, dboard::data> &&
              !std::is_convertible_v<dboard::data, dboard::tab> &&
              !std::is_convertible_v<dboard::filter, dboard::data>);

TEST(TestPatterns, CommasAndLines) {
  // Each pair is checked in both directions. An empty part between two commas becomes an empty
  // line and comes back as one, and the empty pattern stays empty.
  const std::pair<const char*, const char*> to_lines[] = {
      {"a,b,c", "a\nb\nc"}, {"a", "a"}, {"", ""}, {"a,,b", "a\n\nb"}};
  for (const auto& [patt, lines] : to_lines) {
    EXPECT_EQ(dboard::test_patt_to_lines(patt), lines) << patt;
    EXPECT_EQ(dboard::lines_to_test_patt(lines), patt) << patt;
  }
}

TEST(MinimizeTestData, RowsBecomeNamePathAndIdStateStatus) {
  // One row is a vector and the other a list, and both forms must be accepted. The sixth element,
  // "extra", must not appear in the result, while the id moves from the front into the inner list.
  const Value row = Value::vector({7, "t1", "a/b", "COMPLETED", "PASS", "extra"});
  EXPECT_EQ(dcommon::minimize_test_data({row, Value::list({8, "t2", "", "RUNNING", "n/a"})}),
            (zv::ValueList{Value::list({"t1", "a/b", Value::list({7, "COMPLETED", "PASS"})}),
                           Value::list({"t2", "", Value::list({8, "RUNNING", "n/a"})})}));
  EXPECT_TRUE(dcommon::minimize_test_data({}).empty());
}

// ---- the menu bar --------------------------------------------------------------

struct Menu : ::testing::Test {
  gui::testing::Recorder rec;
  dboard::data data;
  // The menu maker and the source box are kept in dcommon, outside the fixture, so they are reset
  // here; otherwise the next test would start with this one's menu and a stale handle.
  void TearDown() override {
    dcommon::set_main_menu(nullptr);
    dcommon::source_tb = {};
  }
  // Describes the direct children only, as "kind title", with "-" for one that has no title.
  static Strings entries(gui::Handle h) {
    Strings out;
    for (auto* child : gui::detail::lookup(h)->children)
      out.push_back(child->kind + " " + child->attr("TITLE").value_or("-"));
    return out;
  }
  static gui::Handle find_item(const std::string& title) {
    const auto found = gui::testing::find("item", title);
    EXPECT_EQ(found.size(), 1u) << title;
    // A failed count does not stop the test, so an empty result must not reach front().
    return found.empty() ? gui::Handle{} : found.front();
  }
};

TEST_F(Menu, FilesAndToolsInOrder) {
  const gui::Handle bar = dcommon::main_menu(data);
  ASSERT_EQ(gui::kind(bar), "menu");
  EXPECT_EQ(entries(bar), (Strings{"submenu Files", "submenu Tools"}));
  // A submenu's single child is the menu that holds its items, hence the second step down; at()
  // throws if a submenu has none.
  const auto* files = gui::detail::lookup(bar)->children[0]->children.at(0);
  const auto* tools = gui::detail::lookup(bar)->children[1]->children.at(0);
  EXPECT_EQ(entries(files->handle()), (Strings{"item Open", "item Save", "item Exit"}));
  EXPECT_EQ(entries(tools->handle()), (Strings{"item Create new blah"}));
}

TEST_F(Menu, SaveAndCreatePrintTheirLinesAndExitEndsTheLoop) {
  dcommon::main_menu(data);
  // Looked up before the press because the expected output contains the text of this very handle.
  const gui::Handle save = find_item("Save");
  ::testing::internal::CaptureStdout();
  gui::testing::press(save);
  gui::testing::press(find_item("Create new blah"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "File->save " + gui::to_text(save) + "\nTools->new blah\n");
  EXPECT_EQ(gui::to_text(save).rfind("#<item ", 0), 0u);

  gui::show(gui::dialog(gui::label("keeps the loop running")));
  // The press is posted so that it happens inside the loop, while the dialog is still shown. That
  // main_loop returns at all is the proof that Exit ended it.
  gui::post([] { gui::testing::press(find_item("Exit")); });
  EXPECT_EQ(gui::main_loop(), 0);
}

TEST_F(Menu, OpenPutsTheChosenDirectoryIntoTheSourceBox) {
  dcommon::main_menu(data);
  const gui::Handle open = find_item("Open");
  // The answer must be ready before the press, since pressing Open runs the chooser at once.
  gui::testing::answer_file_dialog("/some/dir");
  gui::testing::press(open);
  ASSERT_TRUE(dcommon::source_tb);
  EXPECT_EQ(gui::kind(dcommon::source_tb), "text");
  EXPECT_EQ(gui::get(dcommon::source_tb, "EXPAND"), "HORIZONTAL");
  EXPECT_EQ(gui::get(dcommon::source_tb, "VALUE"), "/some/dir");
  // The chooser asked for a directory and is gone afterwards.
  bool asked_dir = false;
  // The chooser no longer exists at this point, so what it was asked for can be seen only in the
  // recorded writes.
  for (const auto& w : gui::testing::writes())
    if (w.name == "DIALOGTYPE" && w.value == "DIR") asked_dir = true;
  EXPECT_TRUE(asked_dir);
  EXPECT_TRUE(gui::testing::find("file_dialog", "").empty());

  // A cancelled chooser must leave the directory chosen earlier in the box.
  gui::testing::cancel_file_dialog();
  gui::testing::press(open);
  EXPECT_EQ(gui::get(dcommon::source_tb, "VALUE"), "/some/dir");
  EXPECT_TRUE(gui::testing::find("file_dialog", "").empty());
}

TEST_F(Menu, TheProgramsOwnMenuTakesItsPlace) {
  gui::Handle made;
  // The function refers to the local variable made, so it must be unset before the test ends.
  dcommon::set_main_menu([&made] {
    made = gui::menu({gui::item("Mine")});
    return made;
  });
  const gui::Handle bar = dcommon::main_menu(data);
  // The bar is the very handle the program's function returned, not a copy or a wrapper around it.
  EXPECT_EQ(bar, made);
  EXPECT_EQ(entries(bar), (Strings{"item Mine"}));
  dcommon::set_main_menu(nullptr);
  EXPECT_EQ(entries(dcommon::main_menu(data)), (Strings{"submenu Files", "submenu Tools"}));
}

// ---- the run update ------------------------------------------------------------

struct RunUpdate : ::testing::Test {
  // The name r1 is what the fetch test looks for in the printed runs.
  runstest::RunArea r{"r1"};
  dboard::data data;
  // Sets up the chain the update follows: the current tab id gives an area name through tab_ids,
  // and that name gives the tab in areas, which holds the area.
  void SetUp() override {
    dboard::tab tab;
    tab.area_dat = r.a.area;
    data.areas.emplace("area-a", tab);
    data.tab_ids.emplace("tab-0", "area-a");
    data.current_tab_id = "tab-0";
  }
  std::string run() {
    ::testing::internal::CaptureStdout();
    // The capture has to be ended on an exception too, as Google Test allows only one capture of
    // standard output at a time.
    try {
      dcommon::run_update(data);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(RunUpdate, FetchesAndPrintsTheRunsWhenNeeded) {
  data.update_needed = true;
  const auto lines = zvtest::split_lines(run());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("all-runs-dat: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"r1\""), std::string::npos) << lines[0];
}

TEST_F(RunUpdate, NothingWhenNotNeededAndAnErrorForAnUnknownTab) {
  int sent = 0;
  // Takes the place of the real sender and counts the requests, so the final check shows that
  // neither the idle update nor the two failing ones asked for anything.
  rmt::ScopedSender count(
      [&sent](std::string_view, std::optional<int>, const Value&, const rmt::area_t&) {
        ++sent;
        return Value::nil();
      });
  EXPECT_EQ(run(), "");
  data.update_needed = true;
  // Breaks the first link, from tab id to area name; further down the second link, from area name
  // to tab, is broken instead.
  data.current_tab_id = "tab-9";
  EXPECT_THROW(run(), std::out_of_range);
  data.current_tab_id = "tab-0";
  data.tab_ids["tab-0"] = "area-z";
  EXPECT_THROW(run(), std::out_of_range);
  EXPECT_EQ(sent, 0);
}

// ---- the steps matrix ----------------------------------------------------------

struct Steps : ::testing::Test {
  gui::testing::Recorder rec;
  // Members are built in the order of their declaration, so the recorder is in place before this
  // matrix is made.
  gui::Handle m = gui::matrix();
  void SetUp() override {
    gui::set(m, "NUMLIN", "30");
    gui::set(m, "NUMCOL", "6");
  }
  static std::string cell(int l, int c) { return std::to_string(l) + ":" + std::to_string(c); }
  std::string at(int l, int c) { return gui::get(m, cell(l, c)).value_or(""); }
  // Lines 1-4 full, column 6 of lines 3-4 as given.
  void fill_four(bool column6_of_3_and_4) {
    for (int l = 1; l <= 4; ++l)
      for (int c = 1; c <= 6; ++c)
        if (c < 6 || l < 3 || column6_of_3_and_4) gui::set(m, cell(l, c), "old");
  }
  // The second row differs where the conversion to text matters: a false end must give an empty
  // cell, and a real duration of 1.5 must give "1.5" beside the first row's string "5".
  static std::vector<tdb::step_row> two_steps() {
    tdb::step_row a;
    a.stepname = "s1";
    a.start = "10:00:00";
    a.end = "10:00:05";
    a.status = 0;
    a.duration = "5";
    a.logfile = "s1.log";
    tdb::step_row b = a;
    b.stepname = "s2";
    b.end = Value(false);
    b.status = 42;
    b.duration = 1.5;
    return {a, b};
  }
  // The cells written, in order, as "L:C=value", and the other writes by name.
  static Strings log() {
    Strings out;
    for (const auto& w : gui::testing::writes()) out.push_back(w.name + "=" + w.value);
    return out;
  }
};

TEST_F(Steps, RowsAreWrittenAndLongerOldContentsBlanked) {
  struct Case {
    bool column6;        // column 6 of lines 3-4 held text
    bool line6_reached;  // the blank in column 6 of line 4 carried the scan through line 5
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.column6);
    fill_four(c.column6);
    gui::set(m, cell(6, 2), "line 6");
    gui::set(m, cell(8, 2), "line 8");
    // Drops the writes made while filling, so that the log holds only those of populate_steps.
    gui::testing::clear_writes();
    dcommon::populate_steps(two_steps(), m);

    const Strings w = log();
    const Strings first{"1:1=s1", "1:2=10:00:00", "1:3=10:00:05", "1:4=0",
                        "1:5=5",  "1:6=s1.log",   "2:1=s2",       "2:2=10:00:00",
                        "2:3=",   "2:4=42",       "2:5=1.5",      "2:6=s1.log"};
    // Makes sure there are twelve cells and the closing redraw; the iterator ranges below would be
    // invalid on a shorter log.
    ASSERT_GE(w.size(), first.size() + 1);
    EXPECT_EQ(Strings(w.begin(), w.begin() + 12), first);
    EXPECT_EQ(w.back(), "REDRAW=ALL");
    // Every cell that held text below the rows is blanked, nothing else is written.
    Strings blanked(w.begin() + 12, w.end() - 1);
    // Builds the expected blanks line by line: 12 cells and then 6:2 in the first case, 10 cells
    // in the second.
    Strings want;
    for (int l = 3; l <= 4; ++l)
      for (int col = 1; col <= 6; ++col)
        if (col < 6 || c.column6) want.push_back(cell(l, col) + "=");
    if (c.line6_reached) want.push_back("6:2=");  // which carries it through line 7
    EXPECT_EQ(blanked, want);
    EXPECT_EQ(at(6, 2), c.line6_reached ? "" : "line 6");
    EXPECT_EQ(at(8, 2), "line 8");
    gui::set(m, "CLEARVALUE", "CONTENTS");
  }
}

TEST_F(Steps, NoRowsClearTheContentsOnly) {
  fill_four(true);
  gui::testing::clear_writes();
  dcommon::populate_steps({}, m);
  // Exactly one write: no cell is blanked singly and no redraw is requested on this path.
  EXPECT_EQ(log(), (Strings{"CLEARVALUE=CONTENTS"}));
  EXPECT_EQ(at(1, 1), "");
}

TEST_F(Steps, MoreRowsThanLinesRaiseTheLineCount) {
  // One row more than the 30 lines given in SetUp.
  std::vector<tdb::step_row> rows(31);
  for (int i = 0; i < 31; ++i) rows[i].stepname = "step" + std::to_string(i + 1);
  dcommon::populate_steps(rows, m);
  EXPECT_EQ(gui::get(m, "NUMLIN"), "31");
  EXPECT_EQ(at(31, 1), "step31");
  // Never lowered.
  dcommon::populate_steps({rows[0]}, m);
  EXPECT_EQ(gui::get(m, "NUMLIN"), "31");
  EXPECT_EQ(at(1, 1), "step1");
  // The second row of the earlier, longer filling must be gone although the line count stays.
  EXPECT_EQ(at(2, 1), "");
}

}  // namespace
