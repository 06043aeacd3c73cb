/*
 * Builds the test window's panels on the recording backend, feeds them rows the way a re-read
 * does, and checks both the titles shown and the log of widget writes. Building a panel registers
 * its updaters in a table, so each test builds first, looks up the labels it wants, and only then
 * makes a pass over the table. Panels brings a table of its own, while the metadata and comment
 * box tests use the window's global tables. The comment box test also stores comments in a real
 * run database, because it depends on when the box's own writes land.
 */
#include "dashboard/panels/testwin_panels.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "dashboard/panels/testwin_fields.hpp"

namespace {

using gui::testing::Write;
using twtest::only;

// Formats in the zone in force at the call, so the expected text and the panel's text must be made
// under the same TZ.
std::string local_time(const char* format, std::time_t t) {
  char buf[64];
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Holds TZ at UTC for its lifetime. Each change is followed by tzset because localtime_r need not
// read TZ again by itself. Declare it before the panels whose dates are checked.
struct PinnedTz {
  zvtest::ScopedEnv env;
  PinnedTz() {
    env.set("TZ", "UTC");
    ::tzset();
  }
  ~PinnedTz() {
    env.set("TZ", std::nullopt);
    ::tzset();
  }
};

db::test sample_row() {
  db::test r;
  r.id = 7;
  r.run_id = 1;
  r.testname = "t1";
  r.item_path = "x";
  r.state = "COMPLETED";
  r.status = "PASS";
  // 22:13:20 UTC on a Tuesday of ISO week 46, hence "ww46.2 22:13" below.
  r.event_time = 1700000000;
  r.host = "box1";
  r.cpuload = 1.5;
  r.diskfree = 123456;
  r.uname = "Linux box1";
  // 3600 + 2 x 60 + 5 seconds, shown as "1hr 2m 5s".
  r.run_duration = 3725;
  r.final_logf = "t1.log";
  r.comment = "fine";
  r.attemptnum = 4242;
  return r;
}

// The store keeps a reference to widgets, so widgets is declared before it and a Panels must not
// be copied or moved.
struct Panels {
  twtest::CleanWindowState clean;
  gui::testing::Recorder recorder;
  dtests::updater_table<db::test> widgets;
  dtests::store_proc<db::test> store = dtests::make_store(widgets);
  // Plays one re-read: each updater gets the same row. The table is unordered, so no check may
  // rest on the order in which different labels are written.
  void pass(const db::test& r) {
    for (auto& [name, updater] : widgets) updater(r);
  }
  std::string title(gui::Handle h) { return gui::get(h, "TITLE").value_or(""); }
};

TEST(TestWindowPanels, PlaceholdersThenValues) {
  PinnedTz tz;
  Panels p;
  const db::test r = sample_row();
  gui::Handle info = dtests::test_info_panel(r, p.store, p.widgets);
  gui::Handle host = dtests::host_info_panel(r, p.store);
  EXPECT_EQ(p.title(info), "Test Info");
  EXPECT_EQ(p.title(host), "Remote host and Test Run Info");
  // The placeholders are matched by their exact text, padding included, and the first pass
  // overwrites them, so the handles are taken now.
  gui::Handle comment = only("label", "TestComment" + std::string(29, ' '));
  gui::Handle id = only("label", "TestId" + std::string(29, ' '));
  gui::Handle date = only("label", "TestDate" + std::string(27, ' '));
  gui::Handle uname = only("label", std::string(51, ' '));
  // Host values other than the uname start as the row's.
  gui::Handle duration = only("label", "1hr 2m 5s");
  for (const char* v : {"box1", "123456", "1.5", "t1.log", "4242"}) only("label", v);
  // Both panels register in the one table, so a name used by both would replace an updater and
  // lower this count.
  EXPECT_EQ(p.widgets.size(), 14u);

  p.pass(r);
  EXPECT_EQ(p.title(comment), "fine");
  EXPECT_EQ(p.title(id), "7");
  EXPECT_EQ(p.title(date), local_time("ww%V.%u %H:%M", 1700000000));
  // The literal catches a mistake that the panel and local_time would share, such as a wrong zone.
  EXPECT_EQ(p.title(date), "ww46.2 22:13");
  EXPECT_EQ(p.title(uname), "Linux box1");

  // A label is written only when its text changes.
  gui::testing::clear_writes();
  p.pass(r);
  EXPECT_TRUE(gui::testing::writes().empty());
  // Two fields differ from the row last passed, so just two titles may be written.
  db::test later = r;
  later.run_duration = 59;
  later.cpuload = 0.25;
  p.pass(later);
  EXPECT_EQ(p.title(duration), "59s");
  EXPECT_EQ(gui::testing::writes().size(), 2u);

  // A name registered again replaces the earlier updater.
  gui::Handle other = gui::label("other");
  p.store("testid", other, [](const db::test&) { return "replaced"; });
  p.pass(r);
  EXPECT_EQ(p.title(other), "replaced");
  // The replaced updater is gone from the table, so the old label keeps the text it had.
  EXPECT_EQ(p.title(id), "7");
}

TEST(TestWindowPanels, StatusLabelChangesOnlyWithTheStatus) {
  Panels p;
  db::test r = sample_row();
  dtests::test_info_panel(r, p.store, p.widgets);
  gui::Handle status = only("label", "PASS");
  // The write log names widgets by their printed handle, so that is what the filter compares.
  const std::string printed = gui::to_text(status);
  auto status_writes = [&] {
    std::vector<Write> out;
    for (const auto& w : gui::testing::writes())
      if (w.handle == printed) out.push_back(w);
    return out;
  };
  gui::testing::clear_writes();
  // Only the state differs here; the status is still PASS, so neither the colour nor the title may
  // be written again.
  r.state = "ARCHIVED";
  p.pass(r);
  EXPECT_TRUE(status_writes().empty());
  EXPECT_EQ(gui::get(status, "FGCOLOR"), "0 0 0");
  r.state = "COMPLETED";
  r.status = "FAIL";
  p.pass(r);
  // The comparison includes the order: the colour is written before the title.
  const std::vector<Write> want{{printed, "FGCOLOR", "223 33 49"}, {printed, "TITLE", "FAIL"}};
  EXPECT_EQ(status_writes(), want);
}

TEST(TestWindowPanels, Description) {
  gui::testing::Recorder recorder;
  db::testmeta m = db::make_testmeta();
  std::string words;
  // Twenty words of four letters, "aaaa" to "tttt", with 19 spaces between them: 80 + 19 = 99
  // characters. Eight words fill 39 columns and a ninth would need 44, so the expected lines break
  // after every eighth word.
  for (int i = 0; i < 20; ++i) words += (i ? " " : "") + std::string(4, static_cast<char>('a' + i));
  ASSERT_EQ(words.size(), 99u);
  struct Case {
    std::string description, wrapped;
  };
  // Longer than a line, so it must stand on a line of its own without being split.
  const std::string long_word(50, 'w');
  const Case cases[] = {
      {words,
       "aaaa bbbb cccc dddd eeee ffff gggg hhhh\niiii jjjj kkkk llll mmmm nnnn oooo pppp\n"
       "qqqq rrrr ssss tttt"},
      {"a " + long_word + " b", "a\n" + long_word + "\nb"},
      {"  one\n\ttwo  ", "one two"},
      {"", ""},
  };
  for (const auto& c : cases) {
    m.description = c.description;
    EXPECT_EQ(dtests::test_meta_panel_get_description(m), c.wrapped);
  }

  twtest::CleanWindowState clean;
  m = db::make_testmeta();
  m.author = "ann";
  m.reviewed = 3;
  auto store = dtests::make_store(dtests::meta_updaters);
  gui::Handle f = dtests::test_meta_panel(m, store);
  EXPECT_EQ(gui::get(f, "TITLE"), "Test Meta Data");
  auto columns = twtest::children(twtest::children(f)[0]);
  EXPECT_EQ(twtest::child_titles(columns[0]),
            (std::vector<std::string>{
                "Author: ", "Owner: ", "Reviewed: ", "Tags: ", "Description: ", ""}));
  auto values = twtest::children(columns[1]);
  // The last caption is an empty one with no value beside it, so this column is one shorter than
  // the captions.
  EXPECT_EQ(twtest::child_titles(columns[1]), (std::vector<std::string>{"ann", "", "3", "", ""}));
  EXPECT_EQ(gui::get(values[4], "SIZE"), "x50");
  EXPECT_EQ(dtests::meta_updaters.size(), 5u);
}

TEST(TestWindowPanels, RunPanel) {
  PinnedTz tz;
  struct Case {
    db::keyval_list keys;
    std::vector<std::string> captions, values;
  };
  const Case cases[] = {
      {{{"arch", "x86"}, {"os", "linux"}},
       {"arch ", "os ", "runname ", "run-id", "run-date"},
       {"x86", "linux", "r1"}},
      {{}, {"runname ", "run-id", "run-date"}, {"r1"}},
  };
  // Each round has its own area with its own keys; the empty list shows that the fixed rows do not
  // depend on there being a key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.size());
    twtest::WindowArea a(c.keys);
    auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, a.area), true);
    db::test r = sample_row();
    r.run_id = a.run;
    // The run's time comes from the database rather than from the sample row, so the expected date
    // is worked out from the stored value.
    const db::run_record info = db::get_run_info(*h, a.area, a.run);
    ASSERT_TRUE(info.row);
    const auto t = db::get_value_by_header(*info.row, info.header, "event_time");
    ASSERT_TRUE(t && t->is_number());
    gui::Handle f = dtests::run_info_panel(*h, c.keys, r, "r1", a.area);
    EXPECT_EQ(gui::get(f, "TITLE"), "Zelvar Run Info");
    auto columns = twtest::children(twtest::children(f)[0]);
    EXPECT_EQ(twtest::child_titles(columns[0]), c.captions);
    std::vector<std::string> values = c.values;
    values.push_back(std::to_string(a.run));
    // Unlike the test's date, this one starts with the two-digit year and uses %w, which counts
    // Sunday as 0 where %u has 7.
    values.push_back(local_time("%yww%V.%w %H:%M", static_cast<std::time_t>(t->as_real())));
    values.push_back("");  // the filler
    EXPECT_EQ(twtest::child_titles(columns[1]), values);
    auto labels = twtest::children(columns[1]);
    // Key values stretch sideways and the filler takes the spare height. With two keys there are
    // six labels: 0 and 1 are HORIZONTAL, 2 to 4 are NO and 5 is VERTICAL.
    for (std::size_t i = 0; i < labels.size(); ++i)
      EXPECT_EQ(gui::get(labels[i], "EXPAND").value_or("NO"), i < c.keys.size() ? "HORIZONTAL"
                                                              : i + 1 == labels.size() ? "VERTICAL"
                                                                                       : "NO");
    db::close_all(*h, a.area);
  }
}

// The shared comment box follows the stored comment, but not back to one of
// its own writes that the database shows late.
TEST(TestWindowPanels, CommentBoxFollowsOnlyOtherWriters) {
  twtest::WindowArea a;
  const int id = a.add("t1", "", "COMPLETED", "PASS", "old");
  db::test r = a.row(id);
  auto store = dtests::make_store(dtests::updaters);
  dtests::test_info_panel(r, store, dtests::updaters);
  gui::Handle box = twtest::comment_box(dtests::set_fields_panel(a.run, id, r, a.area));
  // Passes a chosen comment whatever the database holds, which is how a late re-read is played.
  auto pass = [&](const std::string& stored) {
    r.comment = stored;
    for (auto& [name, updater] : dtests::updaters) updater(r);
  };
  gui::Handle label = only("label", "TestComment" + std::string(29, ' '));

  // Unset share slot: only the label follows.
  gui::testing::edit(box, "");
  gui::testing::type(box, "abc");
  gui::testing::clear_writes();
  pass("old");
  EXPECT_EQ(gui::get(label, "TITLE"), "old");
  EXPECT_EQ(gui::get(box, "VALUE"), "abc");
  for (const auto& w : gui::testing::writes()) EXPECT_NE(w.handle, gui::to_text(box));

  dtests::dashboard_comment_share_slot = box;
  // "old" is the text from before the typing and "ab" a stage on the way to "abc". Either may turn
  // up again after a newer one has been seen, and the box must still keep "abc".
  for (const char* lagging : {"old", "ab", "old", "abc", "ab"}) {
    pass(lagging);
    EXPECT_EQ(gui::get(box, "VALUE"), "abc") << lagging;
  }
  // The box's own writes land first (they go out from a thread of their own).
  for (int i = 0; i < 1000 && a.row(id).comment != "abc"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait ends after 1000 sleeps of 10 ms, about ten seconds, so a write that never lands fails
  // here instead of hanging.
  ASSERT_EQ(a.row(id).comment, "abc");
  // Stored only once "abc" is in, since a box write landing later would overwrite it.
  a.store_comment(id, "new");
  pass(a.row(id).comment);
  EXPECT_EQ(gui::get(box, "VALUE"), "new");
  EXPECT_EQ(gui::get(label, "TITLE"), "new");
  // From then on an earlier text is a change from elsewhere again.
  pass("old");
  EXPECT_EQ(gui::get(box, "VALUE"), "old");

  // A write of the box that has landed, then a change from elsewhere back
  // to the text the box took before it (a re-run writes the comment of the
  // run before): the box shows it.
  gui::testing::edit(box, "waived");
  for (int i = 0; i < 1000 && a.row(id).comment != "waived"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(a.row(id).comment, "waived");
  // A re-read from before the write landed: the box must not go back.
  pass("old");
  EXPECT_EQ(gui::get(box, "VALUE"), "waived");
  // This pass shows the box its own write. After it the same "old" counts as a change made
  // elsewhere, the opposite of the outcome just above.
  pass("waived");
  a.store_comment(id, "old");
  pass(a.row(id).comment);
  EXPECT_EQ(gui::get(box, "VALUE"), "old");
}

}  // namespace
