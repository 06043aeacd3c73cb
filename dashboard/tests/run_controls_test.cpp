// The Run Control tab on the recording backend over a scratch area: the
// command line from every control, the run list, the target selector, the
// test canvas, and Execute with terminal and harness stand-ins.
#include "dashboard/run_controls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/spawn.hpp"
#include "dashboard/target_selector.hpp"
#include "dashboard/test_canvas.hpp"
#include "gui/draw.hpp"
#include "gui/testing.hpp"
#include "platform/clock.hpp"
#include "run_controls_fixture.hpp"

namespace {

using Strings = std::vector<std::string>;
namespace gt = gui::testing;
using gui::draw::Op;

// Wednesday of ISO week 7, 2026, noon UTC.
constexpr double wednesday_ww07 = 1770811200;

// Throws on zero and on several matches, so that a mistyped or repeated name stops the test here
// instead of acting on the wrong control.
gui::Handle named(const std::string& name) {
  const auto found = gt::find("", name);
  if (found.size() != 1) throw std::runtime_error("no single element named " + name);
  return found.front();
}

// The mark keeps a value that is not set apart from one that is empty.
std::string value(gui::Handle h) { return gui::get(h, "VALUE").value_or("<none>"); }

Strings items(gui::Handle lb) {
  Strings out;
  // List items are attributes named "1", "2" and so on up to COUNT, and so the loop starts at 1.
  // No COUNT is taken as an empty list.
  const int n = std::stoi(gui::get(lb, "COUNT").value_or("0"));
  for (int i = 1; i <= n; ++i) out.push_back(*gui::get(lb, std::to_string(i)));
  return out;
}

// Typing into a key list's edit field: the text, then the caret moving.
void type_key(const std::string& key, const std::string& text) {
  const gui::Handle lb = named("target:" + key);
  gt::edit(lb, text);
  // Caret columns count from 1, so the place after the last letter of "linux" is 6.
  gt::caret(lb, 1, static_cast<int>(text.size()) + 1);
}

// The clock and the recorder are declared before the area and so outlive it. The tab is built by
// build() and not in SetUp, because a test may want other keys or prepare files first.
struct RunControls : ::testing::Test {
  zv::clock::ScopedFake clock{wednesday_ww07};
  gt::Recorder rec;
  std::unique_ptr<rctest::RunControlArea> area;
  gui::Handle dialog, command, canvas;

  void build(std::vector<std::string> keys = {"arch", "os"}) {
    area = std::make_unique<rctest::RunControlArea>(keys);
    dialog = gui::dialog(dashboard::run_controls());
    // The canvas needs a size before boxes can be laid out on it or mouse positions converted.
    gt::resize(dialog, 1200, 900);
    command = named("command");
    canvas = named("tests-canvas");
  }
  // Ends the area, which puts the dashboard's globals back for the next test.
  void TearDown() override { area.reset(); }

  // The boxes the canvas paints: each name with its outline.
  std::vector<std::pair<std::string, Op>> painted() {
    std::vector<std::pair<std::string, Op>> out;
    const auto ops = gt::draw_ops(canvas);
    // A box is recognised by a text drawn directly before its rectangle. Writing the bound as i +
    // 1 < size keeps an empty list from wrapping around below zero.
    for (std::size_t i = 0; i + 1 < ops.size(); ++i)
      if (ops[i].kind == Op::Kind::text && ops[i + 1].kind == Op::Kind::rect)
        out.emplace_back(ops[i].text, ops[i + 1]);
    return out;
  }
  Op box_of(const std::string& name) {
    for (const auto& [n, op] : painted())
      if (n == name) return op;
    // An exception, since a function that returns a value cannot use the fatal assertions.
    throw std::runtime_error("no box painted for " + name);
  }
  // A press and a release at the middle of the painted box (mouse
  // coordinates: y down from the canvas's top).
  void click(const std::string& name) {
    const Op b = box_of(name);
    const int h = gui::draw::size(canvas).h;
    const int x = static_cast<int>((b.xmin + b.xmax) / 2);
    // Drawing counts y upwards and the mouse downwards. On a canvas 400 high, a box from 20 to 60
    // has its middle at 40, and the mouse has to go to 400 - 40 = 360.
    const int y = h - static_cast<int>((b.ymin + b.ymax) / 2);
    gt::canvas_button(canvas, 1, 1, x, y);
    gt::canvas_button(canvas, 1, 0, x, y);
  }
};

TEST_F(RunControls, TheCommandLineFollowsEveryControl) {
  build();
  // Before any action is chosen the line holds nothing but the program's name, although the stored
  // command is already runtests.
  EXPECT_EQ(value(command), "zelvar ");
  EXPECT_EQ(dashboard::data.command, "runtests");
  // Made from the fake clock: week 7, third day of the week.
  EXPECT_EQ(value(named("run-name")), "ww07.3");
  EXPECT_EQ(dashboard::data.run_name, "ww07.3");

  const gui::Handle action = named("action");
  EXPECT_EQ(items(action),
            (Strings{"runtests", "remove-runs", "set-state-status", "lock-runs", "unlock-runs"}));
  // Nothing chosen yet: any pattern, no target.
  gt::choose(action, 1);
  EXPECT_EQ(value(command), "zelvar -runtests % -target no-target-selected -runname ww07.3");

  type_key("arch", "linux");
  type_key("os", "x86");
  gt::edit(named("test-patterns"), "a\nb");
  // One pattern per line in the editor, joined with commas for the command.
  EXPECT_EQ(dashboard::data.test_patts, "a,b");
  EXPECT_EQ(value(command), "zelvar -runtests a,b -target linux/x86 -runname ww07.3");

  gt::toggle(gt::find("toggle", "COMPLETED").at(0));
  // ABORT is switched on before FAIL, and the command below still says FAIL,ABORT, so the order
  // does not come from the clicks.
  gt::toggle(gt::find("toggle", "ABORT").at(0));
  gt::toggle(gt::find("toggle", "FAIL").at(0));
  // States and statuses count only for removals.
  EXPECT_EQ(value(command), "zelvar -runtests a,b -target linux/x86 -runname ww07.3");
  gt::choose(action, 2);
  EXPECT_EQ(value(command),
            "zelvar -remove-runs -runname ww07.3 -target linux/x86 -testpatt a,b :state COMPLETED "
            ":status FAIL,ABORT");
  // With the last state switched off, the whole :state part goes and not just its value.
  gt::toggle(gt::find("toggle", "COMPLETED").at(0));
  EXPECT_EQ(value(command),
            "zelvar -remove-runs -runname ww07.3 -target linux/x86 -testpatt a,b :status "
            "FAIL,ABORT");
  gt::toggle(gt::find("toggle", "ABORT").at(0));
  gt::toggle(gt::find("toggle", "FAIL").at(0));
  // KILLED is a state, so with both statuses off the command has :state and no :status.
  gt::toggle(gt::find("toggle", "KILLED").at(0));
  EXPECT_EQ(value(command),
            "zelvar -remove-runs -runname ww07.3 -target linux/x86 -testpatt a,b :state KILLED");

  // The remaining three actions can be chosen but have no command line yet, and the field says so.
  for (int i : {3, 4, 5}) {
    gt::choose(action, i);
    EXPECT_EQ(value(command), " no valid command ") << i;
  }

  // Typed values reach the command as one shell word each.
  gt::choose(action, 1);
  gt::edit(named("run-name"), "x; touch F");
  // The blank and the semicolon would end the word or the command in a shell, so the name is put
  // in single quotes; plain names like ww07.3 stay bare.
  EXPECT_EQ(value(command), "zelvar -runtests a,b -target linux/x86 -runname 'x; touch F'");
  gt::edit(named("run-name"), "");
  // An empty name still takes its place as '', otherwise the option would be left without a value.
  EXPECT_EQ(value(command), "zelvar -runtests a,b -target linux/x86 -runname ''");
  gt::edit(named("test-patterns"), "");
  // Empty patterns, unlike an empty name, fall back to the one matching every test.
  EXPECT_EQ(value(command), "zelvar -runtests % -target linux/x86 -runname ''");
}

TEST_F(RunControls, TheRunListFollowsTheTargetNewestFirst) {
  build();
  const gui::Handle runs = named("run-list");
  // Without a target no run can match, so the proposed name stands alone.
  EXPECT_EQ(items(runs), (Strings{"ww07.3"}));
  type_key("arch", "linux");
  type_key("os", "x86");
  // The proposed name comes first, then r2 with time 200 before r1 with time 100. r3 belongs to
  // linux/arm and is left out.
  EXPECT_EQ(items(runs), (Strings{"ww07.3", "r2", "r1"}));
  // The list's value is the position of the chosen item, not its text.
  EXPECT_EQ(value(runs), "1");
  EXPECT_EQ(value(named("run-name")), "ww07.3");

  gt::choose(runs, 3);
  // The third item is r1, and choosing it replaces the run name as typing would.
  EXPECT_EQ(value(named("run-name")), "r1");
  EXPECT_EQ(value(command), "zelvar -runtests % -target linux/x86 -runname r1");
}

TEST(TargetRows, SectionsArePaddedAndCutToTheKeys) {
  // With two keys, "linux/x86/extra" loses its third part, "sun" is filled up with "na", and the
  // empty parts of "/a//b/" are skipped instead of being counted as values.
  EXPECT_EQ(dashboard::runconfig_rows({"default", "linux/x86/extra", "sun", "/a//b/"}, 2),
            (std::vector<dashboard::target_row>{
                {"default", "na"}, {"linux", "x86"}, {"sun", "na"}, {"a", "b"}}));
}

TEST_F(RunControls, TheKeyListsNarrowFromTheLeft) {
  build();
  const auto known = dashboard::read_known_targets();
  EXPECT_EQ(known.keys, (Strings{"arch", "os"}));
  // The database's targets, then the sections in sorted order.
  ASSERT_EQ(known.rows.size(), 5u);
  Strings db_part{known.rows[0][1], known.rows[1][1]};
  // The order of the database's targets is not part of the rule, so they are sorted before
  // comparing.
  std::sort(db_part.begin(), db_part.end());
  EXPECT_EQ(db_part, (Strings{"arm", "x86"}));
  EXPECT_EQ(known.rows[2], (Strings{"default", "na"}));
  EXPECT_EQ(known.rows[3], (Strings{"linux", "x86"}));
  EXPECT_EQ(known.rows[4], (Strings{"sun", "sparc"}));

  const gui::Handle arch = named("target:arch"), os = named("target:os");
  // Each value appears once, at the place where it is first met in the rows: linux from the
  // database, then default and sun.
  EXPECT_EQ(items(arch), (Strings{"linux", "default", "sun"}));
  // The second list depends on the first choice, so it is empty until there is one.
  EXPECT_EQ(items(os), Strings{});
  EXPECT_EQ(value(arch), "");

  type_key("arch", "linux");
  Strings second = items(os);
  std::sort(second.begin(), second.end());
  // Three rows begin with linux, two of them with x86, which is listed once.
  EXPECT_EQ(second, (Strings{"arm", "x86"}));
  // A key not yet chosen is held as an empty string, so the target has one entry per key
  // throughout.
  EXPECT_EQ(dashboard::data.target, (Strings{"linux", ""}));

  type_key("arch", "sun");
  EXPECT_EQ(items(os), (Strings{"sparc"}));

  // A value that is no candidate stays the choice, and nothing follows it.
  type_key("arch", "solaris");
  EXPECT_EQ(items(os), Strings{});
  EXPECT_EQ(value(arch), "solaris");
  EXPECT_EQ(items(arch), (Strings{"linux", "default", "sun"}));

  // Choosing an item puts it into the edit field.
  gt::choose(arch, 2);
  // Item 2 is default, whose row was filled up with "na", so that is the one value to follow.
  EXPECT_EQ(items(os), (Strings{"na"}));
  EXPECT_EQ(dashboard::data.target, (Strings{"default", ""}));
}

TEST_F(RunControls, WithoutRunconfigsOnlyTheDatabasesTargets) {
  build();
  // Removed after the tab was built, so the next keystroke shows that the file is looked up again
  // each time and that its absence is no error.
  std::filesystem::remove(area->dir / "runconfigs.config");
  testing::internal::CaptureStderr();
  type_key("arch", "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  // Both targets in the database begin with linux, which leaves a single item.
  EXPECT_EQ(items(named("target:arch")), (Strings{"linux"}));
}

TEST_F(RunControls, AnAreaWithoutKeysHasNoKeyLists) {
  build({});
  EXPECT_TRUE(gt::find("list", "target:arch").empty());
  gt::choose(named("action"), 1);
  // With no lists there is no way to choose a target, and the command shows the same placeholder
  // as before a choice.
  EXPECT_EQ(value(command), "zelvar -runtests % -target no-target-selected -runname ww07.3");
}

TEST(DrawTests, TheFirstCallSetsTheStateAndLaterOnesKeepIt) {
  gt::Recorder rec;
  const gui::Handle c = gui::canvas();
  gt::resize(gui::dialog(c), 600, 400);
  dcommon::tests_draw_state s;
  // The state is filled with values that the first call has to throw away, so that setting it up
  // can be told from leaving it alone.
  s.scalef = 3;
  s.selected_tests["stale"] = true;
  dashboard::draw_tests(c, 0.5, 0.5, s, {"a", "b"});
  EXPECT_FALSE(s.first_time);
  EXPECT_EQ(s.scalef, 8);
  EXPECT_EQ(s.test_browse_xoffset, 20);
  EXPECT_EQ(s.test_browse_yoffset, 20);
  EXPECT_TRUE(s.selected_tests.empty());
  EXPECT_EQ(s.tests_info.size(), 2u);
  EXPECT_EQ(s.tests_info.at("b").llx, 20);
  EXPECT_EQ(s.tests_info.at("b").lly, 20);

  s.selected_tests["a"] = true;
  s.test_browse_xoffset = 30;
  // Same arguments again, now with the state's own values changed: the selection and the offset
  // must survive, since the user's scrolling and choices live there.
  dashboard::draw_tests(c, 0.5, 0.5, s, {"a", "b"});
  EXPECT_EQ(s.selected_tests.at("a"), true);
  EXPECT_EQ(s.test_browse_xoffset, 30);
  // The mark of the selected box.
  const auto ops = gt::draw_ops(c);
  const dcommon::box_record a = s.tests_info.at("a");
  EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const Op& op) {
    // The mark is a filled box 5 wide that starts at the lower left corner of the test's box.
    return op.kind == Op::Kind::box && op.xmin == a.llx && op.ymin == a.lly && op.xmax == a.llx + 5;
  }));

  // No tests: cleared, nothing drawn.
  dcommon::tests_draw_state empty;
  dashboard::draw_tests(c, 0.5, 0.5, empty, {});
  // Choosing the font is all that remains in the drawing, so boxes of an earlier drawing cannot
  // linger.
  for (const Op& op : gt::draw_ops(c)) EXPECT_EQ(op.kind, Op::Kind::font);
  EXPECT_TRUE(empty.tests_info.empty());
}

TEST_F(RunControls, TheCanvasLaysTheTestsOutFourToARow) {
  build();
  gt::scroll(canvas, 0.5, 0.5);
  const auto boxes = painted();
  ASSERT_EQ(boxes.size(), 5u);
  // Sorted by waitons and names; the last one at the lower left.
  EXPECT_EQ(boxes[0].first, "gamma");
  EXPECT_EQ(boxes[0].second.xmin, 20);
  EXPECT_EQ(boxes[0].second.ymin, 20);
  for (int i = 1; i < 4; ++i) {
    // Boxes start 110 apart: 20, 130, 240 and 350. The fifth goes back to 20 and moves up by 55,
    // from 20 to 75.
    EXPECT_EQ(boxes[i].second.xmin, 20 + i * 110) << i;
    EXPECT_EQ(boxes[i].second.ymin, 20) << i;
  }
  EXPECT_EQ(boxes[4].second.xmin, 20);
  EXPECT_EQ(boxes[4].second.ymin, 75);
  EXPECT_EQ(boxes[4].first, "alpha");
}

TEST_F(RunControls, ClicksOnBoxesEditThePatterns) {
  build();
  gt::scroll(canvas, 0.5, 0.5);
  const gui::Handle patts = named("test-patterns");
  click("delta");
  EXPECT_EQ(value(patts), "delta");
  click("alpha");
  // A new name is put in front of the existing ones, so the last click comes first in the list and
  // in the command.
  EXPECT_EQ(value(patts), "alpha\ndelta");
  EXPECT_EQ(dashboard::data.test_patts, "alpha,delta");
  EXPECT_EQ(value(command),
            "zelvar -runtests alpha,delta -target no-target-selected -runname ww07.3");
  // The marks show on the redraw the click made.
  const Op a = box_of("alpha");
  const auto ops = gt::draw_ops(canvas);
  EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const Op& op) {
    return op.kind == Op::Kind::box && op.xmin == a.xmin && op.ymin == a.ymin;
  }));

  // A second click removes every line equal to the name.
  gt::edit(patts, "delta\nalpha\ndelta");
  click("delta");
  // Both delta lines go with one click, so a name entered twice by hand does not stay selected.
  EXPECT_EQ(value(patts), "alpha");
  EXPECT_EQ(dashboard::data.test_patts, "alpha");

  // A line holding blanks becomes several patterns.
  gt::edit(patts, "x y\talpha");
  click("eps");
  // Blanks and tabs separate patterns as line ends do, and the text is rewritten with one per line
  // when the click adds eps.
  EXPECT_EQ(value(patts), "eps\nx\ny\nalpha");

  // The border is outside; a release alone does nothing.
  const Op e = box_of("eps");
  const int h = gui::draw::size(canvas).h;
  // Pressed exactly on the left edge and 5 above the lower one, which does not count as inside.
  // The release 20 further right is well within the box and must not select it either.
  gt::canvas_button(canvas, 1, 1, static_cast<int>(e.xmin), h - static_cast<int>(e.ymin) - 5);
  gt::canvas_button(canvas, 1, 0, static_cast<int>(e.xmin) + 20, h - static_cast<int>(e.ymin) - 5);
  EXPECT_EQ(value(patts), "eps\nx\ny\nalpha");
}

TEST_F(RunControls, WheelAndScrollMoveThePaintedAndStoredBoxesAlike) {
  build();
  gt::scroll(canvas, 0.5, 0.5);
  // The positions before, after one and after two wheel steps show that both steps are equally
  // long and that the second one starts from the first.
  const double y0 = box_of("gamma").ymin;
  const int h = gui::draw::size(canvas).h;
  gt::wheel(canvas, 1, 10, 10);
  const double y1 = box_of("gamma").ymin;
  gt::wheel(canvas, 1, 10, 10);
  const double y2 = box_of("gamma").ymin;
  EXPECT_NE(y1, y0);
  EXPECT_NEAR(y2 - y0, 2 * (y1 - y0), 1e-6);
  // One step: the stored origin minus the new one.
  EXPECT_NEAR(y1 - y0, (h / 2.0) * 8 * 0.01, 1e-6);
  // The wheel shifts the boxes without touching the scroll bar's position.
  EXPECT_EQ(gui::get(canvas, "POSY"), "0.5");

  gt::scroll(canvas, 0.4, 0.6);
  // Every box is where a click finds it.
  const gui::Handle patts = named("test-patterns");
  // click() aims at the painted box while the tab searches its stored ones, so each name coming
  // back shows that the two still agree after wheel and scroll together.
  for (const auto& name : rctest::test_names) {
    gt::edit(patts, "");
    click(name);
    EXPECT_EQ(value(patts), name);
  }
}

// Execute with a terminal stand-in first on PATH.
struct Execute : RunControls {
  // Declared before env and cwd, so the directory is removed after the path and the working
  // directory have been put back.
  zvtest::TempDir work;
  zvtest::ScopedEnv env;
  std::unique_ptr<zvtest::ScopedCwd> cwd;
  void SetUp() override {
    env.set("PATH", work.str() + "/bin:" + zvtest::env("PATH").value_or("/usr/bin:/bin"));
    cwd = std::make_unique<zvtest::ScopedCwd>(work.path);
  }
  void TearDown() override {
    // Leaves the scratch directory before anything is taken down.
    cwd.reset();
    RunControls::TearDown();
  }
  // Polls cond every 20 ms until it holds or the time is up, and asks at least once. It uses the
  // steady clock because the fixture's own clock is fake and stands still.
  template <class F>
  bool within(double seconds, F cond) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_F(Execute, TheTerminalGetsTheCommandAsOneArgumentAndRunsOn) {
  const std::string args = work / "args", done = work / "done";
  zvtest::write_file(work / "bin/xterm",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >" +
                         zvtest::shell_quote(args) + "\nsleep 5\n: >" + zvtest::shell_quote(done) +
                         "\n",
                     true);
  build();
  gt::choose(named("action"), 1);
  gt::press(gt::find("button", "Execute").at(0));
  // The button returned while the terminal was still sleeping, so the dashboard does not wait for
  // it.
  EXPECT_FALSE(std::filesystem::exists(done));
  // Waits for the end of the last argument and not just for the file, which the shell creates
  // empty before it fills it.
  ASSERT_TRUE(
      within(5, [&] { return zvtest::read_file(args).find("read -n 1") != std::string::npos; }));
  // Everything after -c is a single line here, so the command and the wait for a key reached the
  // terminal as one argument for bash.
  EXPECT_EQ(zvtest::read_file(args),
            "-geometry\n180x20\n-e\nbash\n-c\nzelvar -runtests % -target no-target-selected "
            "-runname ww07.3;echo Press any key to continue;bash -c 'read -n 1 -s'\n");
  ASSERT_TRUE(within(10, [&] { return std::filesystem::exists(done); }));
  // The ended child must also be collected, or it would stay behind as a zombie.
  EXPECT_TRUE(within(5, [] { return common::reaper_pending() == 0; }));
}

TEST_F(Execute, ATypedRunNameReachesTheHarnessAsOneWord) {
  const std::string log = work / "zelvar.log";
  // The terminal runs the text after -c, as a real one would, without a
  // keyboard.
  zvtest::write_file(work / "bin/xterm", "#!/bin/sh\nshift 3\nexec \"$@\" </dev/null\n", true);
  // Takes the place of the harness and records the words it receives, which shows how the shell
  // really split the command.
  zvtest::write_file(work / "bin/zelvar",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >" +
                         zvtest::shell_quote(log) + "\n",
                     true);
  build();
  gt::choose(named("action"), 1);
  // A blank, a semicolon and a double quote in one name. Unquoted, the shell would run touch as a
  // second command.
  gt::edit(named("run-name"), "x; touch F\"");
  gt::press(gt::find("button", "Execute").at(0));
  ASSERT_TRUE(within(10, [&] { return !zvtest::read_file(log).empty(); }));
  EXPECT_EQ(zvtest::read_file(log),
            "-runtests\n%\n-target\nno-target-selected\n-runname\nx; touch F\"\n");
  EXPECT_TRUE(within(5, [] { return common::reaper_pending() == 0; }));
  // The process started in the scratch directory, so that is where a touch let loose would have
  // left F.
  EXPECT_FALSE(std::filesystem::exists(work / "F"));
}

}  // namespace

namespace {

TEST_F(RunControls, AFailingQueryLeavesTheTabAsItWas) {
  build();
  type_key("arch", "linux");
  const std::string before = value(command);
  // The database directory becomes a file: every read fails.
  const std::string dbdir = db::dbfile_path(std::nullopt, dashboard::area_dat);
  // Open connections would go on reading the renamed files, so they are closed first to force a
  // new opening, which fails.
  db::close_all(*dashboard::dbstruct_local, dashboard::area_dat);
  std::filesystem::rename(dbdir, dbdir + ".away");
  zvtest::write_file(dbdir, "not a directory");
  testing::internal::CaptureStderr();
  // Every keystroke reads the known targets again, so this one meets the failure; it must end as a
  // message and not as an exception out of the control.
  type_key("arch", "sun");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
  EXPECT_EQ(gt::find("list", "target:arch").size(), 1u);
  std::filesystem::remove(dbdir);
  std::filesystem::rename(dbdir + ".away", dbdir);
  type_key("arch", "linux");
  // With the directory back in place the same keystroke gives the same command, so the failure
  // left no damage in the tab's state.
  EXPECT_EQ(value(command), before);
}

}  // namespace

namespace {

TEST_F(Execute, NoTerminalToStartIsReportedAndTheTabGoesOn) {
  // Replaces the path from SetUp with the scratch bin alone, which holds no xterm in this test.
  env.set("PATH", work.str() + "/bin");
  build();
  testing::internal::CaptureStderr();
  gt::press(gt::find("button", "Execute").at(0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: cannot start xterm"), std::string::npos) << err;
  // Another control is used after the failed start, to show that its error did not stop the tab
  // from updating the command.
  gt::choose(named("action"), 2);
  EXPECT_EQ(value(command).rfind("zelvar -remove-runs ", 0), 0u);
}

}  // namespace
