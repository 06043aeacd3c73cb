// The test examination window on the recording backend with the fake
// clock, over a scratch area whose run database and per-test databases are
// made through their own procedures.
#include "dashboard/panels/examine_test.hpp"

#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/tests/debug_lines.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "dashboard/panels/testwin_dialogs.hpp"
#include "platform/clock.hpp"
#include "stores/testdb.hpp"

namespace {

namespace fs = std::filesystem;
using twtest::children;
using twtest::only;
using zv::Value;

// Run r1 on x86/linux: t1 COMPLETED/PASS without items, with steps s1 and
// s2 and their logs and three data rows in its testdat.db; t2 with item
// a/b, whose run directory is not there yet.
struct Examine : twtest::WindowArea {
  // The base WindowArea is built first, so dir exists when the two run directories below are
  // derived from it, and the fake clock is in place before the constructor body writes its rows.
  zv::clock::ScopedFake clock;
  std::string rundir1 = (dir.path / "runs" / "t1").string();
  // An item path with a slash becomes nested directories, so a/b lies two levels below t2.
  std::string rundir2 = (dir.path / "runs" / "t2" / "a" / "b").string();
  int t1 = 0, t2 = 0;

  Examine() : twtest::WindowArea({{"arch", "x86"}, {"os", "linux"}}) {
    // The directory has to exist before add_data opens a test database in it.
    fs::create_directories(rundir1);
    t1 = add("t1", "", "COMPLETED", "PASS", "", rundir1);
    rmt::test_set_log(run, t1, "t1.log", area);
    // The loop variable is a std::string rather than a char pointer so that s + ".log" below joins
    // strings.
    for (const std::string s : {"s1", "s2"}) {
      rmt::teststep_set_status(run, t1, s, "start", "-", Value(false), Value(false), area);
      // The log name is given with the end record, after the start record of the same step.
      rmt::teststep_set_status(run, t1, s, "end", "0", Value(false), s + ".log", area);
      zvtest::write_file(rundir1 + "/" + s + ".log", s + "\n");
    }
    // The rows differ on purpose: one is full, one has blank type and comment, and one has a
    // variable name wider than its column.
    add_data(rundir1, t1,
             {{"cat1", "v1", "1", "1", "0", "PASS", "ms", "t", "c"},
              {"cat1", "v2", "2.5", "3", "1", "FAIL", "s", "", ""},
              {"cat2", "averylongvar", "7", "7", "0", "PASS", "", "", "long"}});
    t2 = add("t2", "a/b", "RUNNING", "n/a", "", rundir2);
    dashboard::tim = gui::timer();
    // The period equals the 300 ms that tick() advances, so one tick() covers one period of this
    // timer.
    gui::set(dashboard::tim, "TIME", "300");
    gui::set(dashboard::tim, "RUN", "YES");
  }

  // A row must hold nine strings in column order, since they are indexed without a check. Value,
  // expected and tol go through std::stod, which throws on text that is no number, and are stored
  // as doubles, which is why "1" is displayed as 1.0.
  void add_data(const std::string& rundir, int test,
                const std::vector<std::vector<std::string>>& rows) {
    tdb::handle h = tdb::open_test_db(rundir, area);
    for (const auto& r : rows)
      h.db->run(
          "INSERT INTO test_data (test_id,category,variable,value,expected,tol,status,units,type,"
          "comment) VALUES (?,?,?,?,?,?,?,?,?,?);",
          {zv::sqlite::Cell(std::int64_t{test}), r[0], r[1], std::stod(r[2]), std::stod(r[3]),
           std::stod(r[4]), r[5], r[6], r[7], r[8]});
    // Closed here so that the fixture keeps no connection of its own to the file the window reads.
    h.db->close();
  }
  // Writes to the run database from outside the window, which has to notice the change by itself
  // at a later tick.
  void sql(const std::string& s) { dbtest::sqlite3_cmd(run_db(), s); }
  // 300 ms is longer than the 250 ms the window waits between re-reads, so a single tick is enough
  // to pick up a changed file.
  void tick() { gui::testing::advance(300); }
  // The window's own elements.
  gui::Handle dialog() { return only("dialog", title); }
  // Returns the first element of the given kind, or an empty handle when there is none. With attr
  // left empty the kind alone decides; otherwise the attribute must also equal value.
  static gui::Handle first(const std::string& kind, const std::string& attr = "",
                           const std::string& value = "") {
    for (auto* e : gui::detail::all_elements())
      if (e->kind == kind && (attr.empty() || e->attr(attr) == value)) return e->handle();
    return {};
  }
  // The command field is of kind "text" as well, so the data box is told apart by its MULTILINE
  // attribute.
  gui::Handle data_box() { return first("text", "MULTILINE", "YES"); }
  gui::Handle steps() { return first("matrix"); }
  // The test name, a slash and the item path; a test without items therefore ends in the slash.
  // dialog() searches by this, so open() must set it first.
  std::string title = "t1/";
  std::string box() { return gui::get(data_box(), "VALUE").value_or(""); }
  // An id other than t1 is taken to be t2, so the fixture opens just these two windows.
  void open(int id) {
    title = id == t1 ? "t1/" : "t2/a/b";
    dtests::examine_test(run, id, area);
  }
  // Sets a file's time (and its log's) to seconds since the epoch.
  static void set_mtime(const std::string& path, std::int64_t secs) {
    // A write may have reached the -wal file and not yet the database itself, so both get the same
    // time. The log may be absent, in which case it is skipped.
    for (const std::string& p : {path, path + "-wal"}) {
      if (!fs::exists(p)) continue;
      // The first entry is the access time and the second the modification time, both on a whole
      // second.
      struct timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
      ::utimes(p.c_str(), tv);
    }
  }
};

// Columns are 10, 10, 10, 10, 7, 7, 6 and 6 characters wide, with the comment running free at the
// end. The expected data rows in the tests are padded to the same widths.
const std::string title_line =
    "Category  Variable  Value     Expected  Tol    Status Units Type  Comment";
const std::string rule_line =
    "========  ========  =====     ========  ===    ====== ===== ====  =======";

}  // namespace

TEST(ExamineTest, TheWindowIsBuiltAsLaidOut) {
  Examine a;
  a.open(a.t1);
  const gui::Handle d = a.dialog();
  ASSERT_TRUE(d);
  // The dialog has one container as its child, and the five parts of the window are that
  // container's children.
  const auto parts = children(children(d).at(0));
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(twtest::child_titles(parts[0]),
            (std::vector<std::string>{"Zelvar Run Info", "Test Info", "Test Meta Data"}));
  EXPECT_EQ(gui::get(parts[1], "TITLE"), "Remote host and Test Run Info");
  EXPECT_EQ(gui::get(parts[2], "TITLE"), "Actions");
  // The frame again holds one container: its first row is the buttons, its second the command text
  // with its Execute! button.
  const auto rows = children(children(parts[2]).at(0));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(twtest::child_titles(rows[0]),
            (std::vector<std::string>{"View Log", "Start Xterm", "Run Test", "Clean Test",
                                      "CleanRunExecute!", "Kill All Jobs", "Close"}));
  for (auto b : children(rows[0])) EXPECT_EQ(gui::get(b, "SIZE"), "80x");
  EXPECT_EQ(gui::kind(children(rows[1]).at(0)), "text");
  EXPECT_EQ(gui::get(children(rows[1]).at(1), "TITLE"), "Execute!");
  EXPECT_EQ(gui::get(parts[3], "TITLE"), "Set fields");
  EXPECT_EQ(gui::kind(parts[4]), "tabs");
  EXPECT_EQ(gui::get(parts[4], "TABTITLE0"), "Steps");
  EXPECT_EQ(gui::get(parts[4], "TABTITLE1"), "Test Data");

  const gui::Handle m = a.steps();
  std::vector<std::string> titles;
  for (int c = 1; c <= 6; ++c) titles.push_back(gui::get(m, "0:" + std::to_string(c)).value_or(""));
  EXPECT_EQ(titles, (std::vector<std::string>{"Step Name", "Start", "End", "Status", "Duration",
                                              "Log File"}));
  EXPECT_EQ(gui::get(m, "WIDTH3"), "50");
  EXPECT_EQ(gui::get(m, "WIDTH4"), "50");
  // The steps are already there without a tick, unlike the test data.
  EXPECT_EQ(gui::get(m, "1:1"), "s1");
  EXPECT_EQ(gui::get(m, "2:1"), "s2");
  EXPECT_EQ(gui::get(m, "1:6"), "s1.log");
  // Nothing is read into the data box before the first tick.
  EXPECT_EQ(a.box(), "");
}

TEST(ExamineTest, TheTitleIsTheFullName) {
  Examine a;
  a.open(a.t2);
  // dialog() looks for t2/a/b, so this fails if the item path is left out of the title.
  EXPECT_TRUE(a.dialog());
  EXPECT_EQ(gui::testing::find("dialog", "t1/").size(), 0u);
}

TEST(ExamineTest, TheFirstTickReadsTheDataRows) {
  Examine a;
  a.open(a.t1);
  a.tick();
  // A name that overflows its column is not cut: averylongvar has 12 letters in a column of 10, so
  // the rest of that row moves right by two. Blank units and type still take up their 6 characters
  // each, and no newline follows the last row.
  EXPECT_EQ(a.box(),
            title_line + "\n" + rule_line + "\n" +
                "cat1      v1        1.0       1.0       0.0    PASS   ms    t     c\n" +
                "cat1      v2        2.5       3.0       1.0    FAIL   s           \n" +
                "cat2      averylongvar7.0       7.0       0.0    PASS               long");
}

TEST(ExamineTest, AStatusChangeRecoloursTheLabelAndTheButtons) {
  Examine a;
  a.open(a.t1);
  a.tick();
  // Only the status changes; the state stays COMPLETED, which the button colours below depend on.
  a.sql("UPDATE tests SET status='FAIL' WHERE id=" + std::to_string(a.t1) + ";");
  a.tick();
  const auto labels = gui::testing::find("label", "FAIL");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(gui::get(labels[0], "FGCOLOR"), "223 33 49");
  EXPECT_EQ(gui::get(only("button", "FAIL"), "BGCOLOR"), "223 33 49");
  // The state button is coloured by state and status together, so COMPLETED turns red along with
  // FAIL, while the PASS button falls back to grey.
  EXPECT_EQ(gui::get(only("button", "COMPLETED"), "BGCOLOR"), "223 33 49");
  EXPECT_EQ(gui::get(only("button", "PASS"), "BGCOLOR"), "192 192 192");
}

TEST(ExamineTest, TheRereadWaitsFor250msAndTheFilesOr10s) {
  Examine a;
  a.open(a.t1);
  dtests::refreshdat();  // the requested first re-read
  const std::string id = std::to_string(a.t1);
  // Exactly one label must carry the status, so a leftover or doubled label counts as not shown.
  const auto shows = [](const std::string& status) {
    return gui::testing::find("label", status).size() == 1;
  };
  a.sql("UPDATE tests SET status='WARN' WHERE id=" + id + ";");
  // 0.2 s is still inside the 250 ms wait, so the change must stay unseen although the file is
  // newer. The next 0.06 s brings the sum to 0.26 s and lets it through.
  a.clock.advance(0.2);
  dtests::refreshdat();
  EXPECT_FALSE(shows("WARN"));
  a.clock.advance(0.06);
  dtests::refreshdat();
  EXPECT_TRUE(shows("WARN"));

  // A file time older than the one seen: only the 10 s bound re-reads.
  a.sql("UPDATE tests SET status='FAIL' WHERE id=" + id + ";");
  // Both databases are set back, because the newer of their times is what gets compared; one left
  // at the present could trigger the re-read early.
  Examine::set_mtime(a.run_db(), 1000);
  Examine::set_mtime(a.rundir1 + "/testdat.db", 1000);
  // 33 steps of 0.3 s make 9.9 s since the last re-read, just short of the bound; the 0.2 s after
  // the loop takes it to 10.1 s.
  for (int i = 0; i < 33; ++i) {
    a.clock.advance(0.3);
    dtests::refreshdat();
  }
  EXPECT_FALSE(shows("FAIL"));  // 9.9 s
  a.clock.advance(0.2);
  dtests::refreshdat();
  EXPECT_TRUE(shows("FAIL"));
}

TEST(ExamineTest, ADeletedTestKeepsTheWindowUsable) {
  Examine a;
  a.open(a.t1);
  a.tick();
  // Counted rather than assumed, so that the check after the deletion shows the old values were
  // left as they were.
  const std::size_t pass_labels = gui::testing::find("label", "PASS").size();
  a.sql("DELETE FROM tests WHERE id=" + std::to_string(a.t1) + ";");
  a.tick();
  EXPECT_EQ(gui::testing::find("label", "DEAD OR DELETED TEST").size(), 1u);
  EXPECT_EQ(gui::testing::find("label", "PASS").size(), pass_labels);
  EXPECT_EQ(gui::testing::find("label", "COMPLETED").size(), 1u);
  // The command is still put together from what the window kept of the test, although its row is
  // gone.
  gui::testing::press(only("button", "Run Test"));
  // The path is dialog, container, Actions frame (third part), its container, then the rows; the
  // command text opens the second row. For a test without items the pattern is its name, a slash
  // and the % wildcard.
  auto rows = children(children(children(children(a.dialog()).at(0)).at(2)).at(0));
  EXPECT_EQ(gui::get(children(rows.at(1)).at(0), "VALUE"),
            "zelvar -target x86/linux -runname r1 -runtests t1/%");
}

TEST(ExamineTest, ARunFileThatIsNoDatabaseIsReportedAndOutlived) {
  Examine a;
  a.open(a.t1);
  a.tick();
  // The whole file is kept in memory so that the same bytes can be put back later.
  const std::string good = zvtest::read_file(a.run_db());
  {
    DebugLines log(1);
    {
      // Opening for both reading and writing keeps the file from being truncated, so the bytes are
      // overwritten in place in the same file. The inner block closes the stream, and so flushes
      // it, before the tick reads.
      std::fstream f(a.run_db(), std::ios::in | std::ios::out | std::ios::binary);
      // As many bytes as the file had, so that nothing of the database is left, its header
      // included.
      f << std::string(good.size(), 'x');
    }
    a.tick();
    // The damage may show up at either of two places in the reading code, so one of the two
    // messages is enough.
    EXPECT_TRUE(log.has("ERROR: sqlite3 issue") ||
                log.has("INFO: (0) test db access issue in examine test for run-id " +
                        std::to_string(a.run) + ", test-id " + std::to_string(a.t1) + ": "))
        << log.all();
  }
  EXPECT_EQ(gui::testing::find("label", "DEAD OR DELETED TEST").size(), 1u);
  {
    std::fstream f(a.run_db(), std::ios::in | std::ios::out | std::ios::binary);
    f << good;
  }
  DebugLines quiet(0);
  // Up to 40 ticks, or 12 s, which is more than the 10 s bound, in case the file times alone do
  // not bring on the re-read. The loop ends as soon as the label is gone.
  for (int i = 0; i < 40 && !gui::testing::find("label", "DEAD OR DELETED TEST").empty(); ++i)
    a.tick();
  EXPECT_EQ(gui::testing::find("label", "DEAD OR DELETED TEST").size(), 0u);
  EXPECT_EQ(gui::testing::find("label", "t1").size(), 1u);
}

// The run's file emptied while the window is open, then mended: copied back
// in place, or a good copy moved over it. The window shows the test again.
TEST(ExamineTest, AnEmptiedRunFileMendedIsReadAgain) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "a copy moved over it" : "copied back in place");
    // A fresh area for each round, so that the second way of mending does not start from the state
    // the first one left.
    Examine a;
    a.open(a.t1);
    a.tick();
    const std::string good = zvtest::read_file(a.run_db());
    {
      DebugLines quiet(0);
      fs::resize_file(a.run_db(), 0);
      // Waits for the window to notice the empty file before it is mended; otherwise the mending
      // could go untested.
      for (int i = 0; i < 40 && gui::testing::find("label", "DEAD OR DELETED TEST").empty(); ++i)
        a.tick();
      EXPECT_EQ(gui::testing::find("label", "DEAD OR DELETED TEST").size(), 1u);
      // Reading must leave the file at zero bytes: SQLite takes an empty file for an empty
      // database, so a careless write would put tables into it.
      EXPECT_EQ(fs::file_size(a.run_db()), 0u);
      const std::string target = moved ? a.run_db() + ".new" : a.run_db();
      zvtest::write_file(target, good);
      // The rename puts a different file under the same path, while a connection opened earlier
      // would still refer to the old one. Copying in place keeps the file and changes its
      // contents.
      if (moved) fs::rename(target, a.run_db());
      for (int i = 0; i < 40 && !gui::testing::find("label", "DEAD OR DELETED TEST").empty(); ++i)
        a.tick();
    }
    EXPECT_EQ(gui::testing::find("label", "DEAD OR DELETED TEST").size(), 0u);
    EXPECT_EQ(gui::testing::find("label", "t1").size(), 1u);
    // The window only reads, so the mended file must still match the saved copy byte for byte.
    EXPECT_EQ(zvtest::read_file(a.run_db()), good);
  }
}

TEST(ExamineTest, DataThatAppearsLaterShowsAndAMissingRunFileIsNoError) {
  Examine a;
  a.open(a.t2);
  a.tick();
  // With no run directory there is no data to read, and the box shows just the two heading lines.
  EXPECT_EQ(a.box(), title_line + "\n" + rule_line);
  fs::create_directories(a.rundir2);
  a.add_data(a.rundir2, a.t2, {{"c", "v", "1", "1", "0", "PASS", "", "", ""}});
  a.tick();
  // Blank units and type fill 6 characters each, which gives the 12 spaces, and the empty comment
  // adds nothing.
  EXPECT_EQ(a.box(), title_line + "\n" + rule_line + "\n" +
                         "c         v         1.0       1.0       0.0    PASS   " +
                         std::string(12, ' '));

  fs::remove(a.run_db());
  // The side files go too, so that nothing of the old database is left beside the path.
  for (const std::string ext : {"-wal", "-shm"}) fs::remove(a.run_db() + ext);
  DebugLines log(1);
  // The newer time is now the data file's, older than the one seen: the
  // re-read comes with the 10 s bound.
  for (int i = 0; i < 40; ++i) a.tick();
  // Neither an error nor a message at level 1 is expected, and the check after it makes sure that
  // reading did not create the file anew.
  EXPECT_EQ(log.all(), "");
  EXPECT_FALSE(fs::exists(a.run_db()));
  EXPECT_EQ(gui::testing::find("label", "DEAD OR DELETED TEST").size(), 1u);
}

TEST(ExamineTest, StepCellsOpenTheLogOrTheStepDialog) {
  Examine a;
  zvtest::ScopedEnv env;
  const std::string bin = a.dir / "bin", got = a.dir / "opened";
  zvtest::write_file(bin + "/xdg-open",
                     "#!/bin/sh\necho \"$1\" > " + got + ".new && mv " + got + ".new " + got + "\n",
                     true);
  // The scratch directory comes first so that its xdg-open is the one found; the system
  // directories are still needed for mv.
  env.set("PATH", bin + ":/usr/bin:/bin");
  a.open(a.t1);
  a.tick();
  // Column 6 is the log file; a click in another column opens the step's dialog instead.
  gui::testing::click_cell(a.steps(), 1, 6);
  // The opener is a separate process running in real time, so the fake clock is no help here. The
  // wait is at most 1000 times 10 ms, or 10 s.
  for (int i = 0; i < 1000 && !fs::exists(got); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zvtest::read_file(got), a.rundir1 + "/s1.log\n");

  gui::testing::click_cell(a.steps(), 1, 2);
  EXPECT_EQ(gui::testing::find("dialog", "s1").size(), 1u);

  // A click in the heading line is handled like one on a step, with the heading "Step Name" taken
  // as the step's name. The dialog opens, and the re-run then reports that no such step exists.
  gui::testing::click_cell(a.steps(), 0, 3);
  const auto d = gui::testing::find("dialog", "Step Name");
  ASSERT_EQ(d.size(), 1u);
  // The dialog for s1 is still open, so the button is picked by the dialog it belongs to.
  for (auto b : gui::testing::find("button", "Re-run"))
    if (gui::detail::lookup(b)->dialog()->id == d[0].id) gui::testing::press(b);
  EXPECT_EQ(a.messages.get(), (std::vector<std::string>{"No step named \"Step Name\" in test t1"}));
}

TEST(ExamineTest, CloseAndTheDialogsCloseEndTheLoopWith0) {
  for (bool button : {true, false}) {
    SCOPED_TRACE(button);
    Examine a;
    a.open(a.t1);
    // Posted so that it happens while the loop runs. The lambda holds references to locals, which
    // is fine because main_loop returns before they go out of scope.
    gui::post([&] {
      if (button)
        gui::testing::press(only("button", "Close"));
      else
        gui::testing::close(a.dialog());
    });
    EXPECT_EQ(gui::main_loop(), 0);
  }
}
