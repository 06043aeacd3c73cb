#include "dashboard/panels/testwin_fields.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "dashboard/panels/testwin_dialogs.hpp"
#include "platform/sqlite.hpp"

namespace {

using twtest::only;

std::string bg(gui::Handle h) { return gui::get(h, "BGCOLOR").value_or(""); }

struct Fields : twtest::WindowArea {
  int id = add("t1", "", "COMPLETED", "PASS", "old");
  gui::Handle panel = dtests::set_fields_panel(run, id, row(id), area);
  gui::Handle box = twtest::comment_box(panel);
  gui::Handle button(const std::string& name) { return only("button", name); }
  // The buttons of a row (state 1, status 2) with their colours.
  std::vector<std::pair<std::string, std::string>> colours(int line) {
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = twtest::children(twtest::children(panel)[0]);
    for (gui::Handle b : twtest::children(rows[line]))
      if (gui::kind(b) == "button") out.emplace_back(gui::get(b, "TITLE").value_or(""), bg(b));
    return out;
  }
  // Every button neutral but the named ones, which carry the colour.
  static std::vector<std::pair<std::string, std::string>> expect(
      const std::vector<std::string>& names, const std::vector<std::string>& coloured,
      const std::string& colour) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : names)
      out.emplace_back(n, std::find(coloured.begin(), coloured.end(), n) != coloured.end()
                              ? colour
                              : "192 192 192");
    return out;
  }
};

// Polls cond for at most 10 s.
template <class F>
bool soon(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

const std::vector<std::string> states{"COMPLETED",       "NOT_STARTED", "RUNNING",
                                      "REMOTEHOSTSTART", "LAUNCHED",    "KILLED",
                                      "KILLREQ",         "STUCK",       "ARCHIVED"};
const std::vector<std::string> statuses{"PASS",   "WARN", "FAIL",    "CHECK",      "n/a",
                                        "WAIVED", "SKIP", "DELETED", "STUCK/DEAD", "ABORT"};

TEST(SetFields, Layout) {
  Fields f;
  EXPECT_EQ(gui::get(f.panel, "TITLE"), "Set fields");
  auto rows = twtest::children(twtest::children(f.panel)[0]);
  // The comment, the states, the statuses and the label of a failed write.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(gui::get(rows[3], "NAME"), "write-status");
  EXPECT_EQ(twtest::child_titles(rows[0])[0], "Comment:");
  EXPECT_EQ(gui::get(f.box, "VALUE"), "old");
  std::vector<std::string> want{"STATE:"};
  want.insert(want.end(), states.begin(), states.end());
  EXPECT_EQ(twtest::child_titles(rows[1]), want);
  want = {"STATUS:"};
  want.insert(want.end(), statuses.begin(), statuses.end());
  EXPECT_EQ(twtest::child_titles(rows[2]), want);
  gui::Handle b = f.button("STUCK/DEAD");
  EXPECT_EQ(gui::get(b, "SIZE"), "50x");
  EXPECT_EQ(gui::get(b, "FONT"), "Courier New, -10");
  EXPECT_EQ(gui::get(b, "EXPAND"), "HORIZONTAL");
  EXPECT_FALSE(dtests::state_status[2]);
}

TEST(SetFields, Recolouring) {
  Fields f;
  db::test r = f.row(f.id);
  gui::testing::clear_writes();
  dtests::update_state_status_buttons(r);
  EXPECT_EQ(f.colours(1), Fields::expect(states, {"COMPLETED"}, "70  249 73"));
  EXPECT_EQ(f.colours(2), Fields::expect(statuses, {"PASS"}, "70  249 73"));
  // Only the two coloured buttons were painted: the rest are neutral already.
  EXPECT_EQ(gui::testing::writes().size(), 2u);

  gui::testing::clear_writes();
  dtests::update_state_status_buttons(r);
  EXPECT_TRUE(gui::testing::writes().empty());

  r.state = "RUNNING";
  r.status = "n/a";
  dtests::update_state_status_buttons(r);
  EXPECT_EQ(f.colours(1), Fields::expect(states, {"RUNNING"}, "9 131 232"));
  EXPECT_EQ(f.colours(2), Fields::expect(statuses, {"n/a"}, "9 131 232"));

  // Within 3 of the target in every component: left as it is.
  gui::set(f.button("RUNNING"), "BGCOLOR", "12 128 235");
  gui::set(f.button("WARN"), "BGCOLOR", "195 189 192");
  gui::testing::clear_writes();
  dtests::update_state_status_buttons(r);
  EXPECT_TRUE(gui::testing::writes().empty());
  gui::set(f.button("WARN"), "BGCOLOR", "196 192 192");
  dtests::update_state_status_buttons(r);
  EXPECT_EQ(bg(f.button("WARN")), "192 192 192");

  // A state outside the standard names leaves its whole row neutral.
  r.state = "BOGUS";
  dtests::update_state_status_buttons(r);
  EXPECT_EQ(f.colours(1), Fields::expect(states, {}, ""));
}

TEST(SetFields, Writes) {
  Fields f;
  // The writes go to a thread of their own, in order.
  gui::testing::press(f.button("KILLREQ"));
  ASSERT_TRUE(soon([&] { return f.updates() == std::vector<std::string>{"KILLREQ|PASS|old"}; }));
  const db::test r = f.row(f.id);
  EXPECT_EQ(r.state + "/" + r.status + "/" + r.comment, "KILLREQ/PASS/old");
  // The colours follow only at the next pass.
  EXPECT_EQ(bg(f.button("KILLREQ")), "192 192 192");
  dtests::update_state_status_buttons(r);
  EXPECT_EQ(bg(f.button("KILLREQ")), "39 82 206");

  gui::testing::press(f.button("FAIL"));
  ASSERT_TRUE(soon([&] { return f.updates().back() == "KILLREQ|FAIL|old"; }));

  // WAIVED asks first and writes nothing.
  const std::size_t before = f.updates().size();
  gui::testing::press(f.button("WAIVED"));
  EXPECT_EQ(f.updates().size(), before);
  EXPECT_EQ(gui::testing::find("dialog", "SET WAIVER").size(), 1u);
}

TEST(SetFields, TheLastCommentTextWinsAndAStatusAfterItLandsAfterIt) {
  twtest::WindowArea a;
  const int id = a.add("t2", "", "COMPLETED", "PASS", "");
  gui::Handle box = twtest::comment_box(dtests::set_fields_panel(a.run, id, a.row(id), a.area));
  EXPECT_EQ(gui::get(box, "VALUE").value_or(""), "");
  gui::testing::type(box, "abc");
  gui::testing::press(only("button", "FAIL"));
  ASSERT_TRUE(soon([&] {
    return !a.updates().empty() && a.updates().back() == "COMPLETED|FAIL|abc";
  })) << a.updates().size();
  // Keystrokes that had not gone out yet went with the latest text.
  for (const auto& u : a.updates())
    EXPECT_TRUE(u.rfind("COMPLETED|PASS|a", 0) == 0 || u == "COMPLETED|FAIL|abc") << u;
  EXPECT_EQ(a.row(id).comment, "abc");
  EXPECT_EQ(gui::get(only("label", "write-status"), "TITLE").value_or(""), "");
}

// The waiver dialog, opened from the panel's WAIVED button.
struct Waiver : Fields {
  explicit Waiver(const std::optional<std::string>& pattern) {
    if (pattern) area.configdat->set("setup", "waivercommentpatt", *pattern);
  }
  gui::Handle open() {
    gui::testing::press(button("WAIVED"));
    auto d = gui::testing::find("dialog", "SET WAIVER");
    return d.empty() ? gui::Handle{} : d.back();
  }
  // The dialog's label of the pattern and its justification box.
  gui::Handle pattern_label(gui::Handle d) { return twtest::children(twtest::children(d)[0])[1]; }
  gui::Handle justification(gui::Handle d) { return twtest::children(twtest::children(d)[0])[2]; }
  void apply(gui::Handle d) {
    for (gui::Handle b : gui::testing::find("button", "Apply and Close "))
      if (gui::detail::lookup(b)->dialog() == gui::detail::lookup(d)) gui::testing::press(b);
  }
};

TEST(WaiverDialog, Justifications) {
  const std::string invalid_label =
      "Comment pattern REF-[ in [setup] waivercommentpatt is not a valid regular expression: ";
  struct Case {
    std::optional<std::string> pattern;
    std::string justification;
    bool applied;
    std::string label;  // after the typing; a prefix for the invalid pattern
  };
  const Case cases[] = {
      {"REF-[0-9]+", "see REF-12", false, "Comment does not match REF-[0-9]+"},
      {"REF-[0-9]+", "REF-12", true, "Comment matches REF-[0-9]+"},
      {std::nullopt, "", true, ""},
      {std::nullopt, "ok", true, ""},
      {"REF-[", "REF-12", false, invalid_label},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.value_or("none") + " / " + c.justification);
    Waiver w(c.pattern);
    gui::Handle d = w.open();
    ASSERT_TRUE(d);
    EXPECT_EQ(twtest::child_titles(twtest::children(d)[0])[0],
              "Enter justification for waiving test t1");
    gui::Handle label = w.pattern_label(d);
    const std::string first = gui::get(label, "TITLE").value_or("");
    if (!c.pattern) {
      EXPECT_EQ(first, "");
    } else if (c.applied || c.label.starts_with("Comment does")) {
      EXPECT_EQ(first, "Comment must match pattern " + *c.pattern);
    }
    gui::Handle box = w.justification(d);
    EXPECT_EQ(gui::get(box, "VALUE"), "old");  // the panel's comment is offered
    gui::testing::edit(box, "");
    gui::testing::type(box, c.justification);
    const std::string shown = gui::get(label, "TITLE").value_or("");
    EXPECT_TRUE(shown.starts_with(c.label)) << shown;
    // The panel's comment box typed nothing: no write yet.
    EXPECT_TRUE(w.updates().empty());
    w.apply(d);
    if (c.applied) {
      // The dialog closes at once; the write follows on the panel's writer.
      EXPECT_EQ(gui::get(w.box, "VALUE"), c.justification);
      EXPECT_EQ(dtests::dashboard_comment_share_slot, w.box);
      EXPECT_TRUE(gui::testing::find("dialog", "SET WAIVER").empty());
      const std::string want = "COMPLETED|WAIVED|" + c.justification;
      ASSERT_TRUE(soon([&] { return !w.updates().empty() && w.updates().back() == want; }));
      const db::test r = w.row(w.id);
      EXPECT_EQ(r.state + "|" + r.status + "|" + r.comment, want);
    } else {
      EXPECT_TRUE(w.updates().empty());
      EXPECT_EQ(gui::get(w.box, "VALUE"), "old");
      // The box follows the stored comment from the start, waiver or not.
      EXPECT_EQ(dtests::dashboard_comment_share_slot, w.box);
      EXPECT_EQ(gui::testing::find("dialog", "SET WAIVER").size(), 1u);
    }
  }
}

TEST(WaiverDialog, SecondWaiverCancelAndItemLabel) {
  Waiver w(std::nullopt);
  w.apply(w.open());
  ASSERT_EQ(dtests::dashboard_comment_share_slot, w.box);
  // Once set, the slot is not taken over by a later waiver.
  gui::Handle earlier = gui::text();
  dtests::dashboard_comment_share_slot = earlier;
  gui::Handle second = w.open();
  gui::testing::edit(w.justification(second), "again");
  w.apply(second);
  EXPECT_EQ(gui::get(w.box, "VALUE"), "again");
  EXPECT_EQ(dtests::dashboard_comment_share_slot, earlier);
  ASSERT_TRUE(soon([&] { return w.row(w.id).comment == "again"; }));

  // Cancel writes nothing and calls no comment command.
  std::vector<std::string> written;
  const auto record = [&](const std::string& text) { written.push_back(text); };
  int called = 0;
  auto row = std::make_shared<db::test>(w.row(w.id));
  gui::Handle d = dashboard_tests::waiver(
      row, "typed", record, [&](const std::string&) { ++called; }, w.area);
  gui::testing::press(twtest::children(twtest::children(twtest::children(d)[0])[3])[1]);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(called, 0);
  EXPECT_EQ(gui::detail::lookup(d), nullptr);

  // The item path joins the test name; no offered text takes the comment.
  const int item = w.add("t1", "x", "COMPLETED", "FAIL", "stored");
  row = std::make_shared<db::test>(w.row(item));
  d = dashboard_tests::waiver(row, std::nullopt, record, nullptr, w.area);
  EXPECT_EQ(twtest::child_titles(twtest::children(d)[0])[0],
            "Enter justification for waiving test t1/x");
  EXPECT_EQ(gui::get(w.justification(d), "VALUE"), "stored");
  w.apply(d);
  EXPECT_EQ(row->status, "WAIVED");
  EXPECT_EQ(written, std::vector<std::string>{"stored"});
}

// While the run's database is held by another writer (a stopped server's
// stand-in), applying a waiver returns at once and closes the dialog; the
// waiver lands after the status write clicked before it, once the database
// is free.
TEST(WaiverDialog, ApplyDoesNotWaitForTheWrite) {
  Waiver w(std::nullopt);
  std::promise<void> held, release;
  std::thread holder([&] {
    auto c = zv::sqlite::Connection::open(w.run_db());
    c->busy_timeout(10000);
    c->exec("BEGIN IMMEDIATE;");
    held.set_value();
    // Bounded: should the click wait for the write, it goes on after this.
    release.get_future().wait_for(std::chrono::seconds(20));
    c->exec("COMMIT;");
  });
  held.get_future().wait();
  gui::testing::press(w.button("FAIL"));
  gui::Handle d = w.open();
  gui::testing::edit(w.justification(d), "held");
  w.apply(d);
  // Nothing has landed yet: the click did not wait for the database.
  const auto early = w.updates();
  release.set_value();
  holder.join();
  EXPECT_TRUE(early.empty()) << early.back();
  EXPECT_TRUE(gui::testing::find("dialog", "SET WAIVER").empty());
  EXPECT_EQ(gui::get(w.box, "VALUE"), "held");
  ASSERT_TRUE(soon([&] { return w.updates().size() >= 3; })) << w.updates().size();
  // The waiver's status and comment are two updates of the row.
  EXPECT_EQ(w.updates(), (std::vector<std::string>{"COMPLETED|FAIL|old", "COMPLETED|WAIVED|old",
                                                   "COMPLETED|WAIVED|held"}));
}

}  // namespace
