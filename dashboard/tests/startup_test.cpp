// The dashboard's start-up in-process, on the recording backend, over a
// scratch area on disk (keys arch and os), with stand-ins for the windows
// and the grid's loading that record what they were given.
#include "dashboard/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/args.hpp"
#include "common/program.hpp"
#include "common/state.hpp"
#include "dashboard/dashboardrc.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/dcommon.hpp"
#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "dashboard/seams.hpp"
#include "dashboard/state.hpp"
#include "dashboard/wiring.hpp"
#include "db/tests/fixture.hpp"
#include "gui/testing.hpp"
#include "platform/scheme.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// The handle and the area are kept as addresses, not copies, so that a test can check that the
// window got the dashboard's own objects and not equal ones.
struct ButtonsCall {
  db::dbstruct* db = nullptr;
  int nruns = 0, ntests = 0;
  std::vector<std::string> keynames;
  const zelvar::area* area = nullptr;
};

// status stays empty in two cases: start_up ended through a fatal exit, or it returned no exit
// status because a window was opened. end.thrown tells them apart, so tests check it first.
struct Start {
  zvtest::FatalEnd end;
  std::optional<int> status;
};

// The dialogs made so far.
int dialogs() {
  int n = 0;
  for (const auto* e : gui::detail::all_elements())
    if (e->kind == "dialog") ++n;
  return n;
}

// The dialog holding the element.
gui::Handle dialog_of(gui::Handle h) {
  // The walk goes up to the topmost ancestor, whatever its kind, so callers that need a dialog
  // check the kind themselves. An unknown element gives an empty handle.
  const gui::detail::Element* e = gui::detail::lookup(h);
  while (e && e->parent) e = e->parent;
  return e ? e->handle() : gui::Handle{};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A scratch area with its zelvar.config, a home directory of its own and
// the stand-ins; everything the start-up changes comes back at the end.
struct StartArea {
  twtest::WindowArea w{{{"arch", "x86"}, {"os", "linux"}}, true};
  zvtest::TempDir home;
  zvtest::ScopedEnv env;
  // Members are built in order of declaration and destroyed in reverse. cwd needs w's path, so it
  // must stand after w, and it ends before w does.
  zvtest::ScopedCwd cwd{w.area.path};
  // Read while the members are initialised, before the constructor's body points home at the
  // scratch directory; the destructor puts this value back.
  std::optional<std::string> saved_home = common::home.get();
  int most_tests = 0;  // update_rundat's answer
  // The row count as it stood when the first page was loaded. It can differ from the final one,
  // since the answer of that load may size the grid: with 50 tests it is 15 here and 20
  // afterwards.
  int rows_at_load = 0;
  std::vector<std::tuple<std::string, int, std::string, dashboard::key_patterns>> rundat;
  std::optional<ButtonsCall> buttons;
  std::optional<std::pair<int, std::int64_t>> test;
  std::optional<std::pair<db::dbstruct*, const zelvar::area*>> monitor;

  explicit StartArea(const std::string& more_config = "") {
    write_config(more_config);
    for (const char* name : {"ZV_RUN_AREA_HOME", "ZV_LINKTREE", "ZV_DEBUG_MODE", "PATH"})
      env.keep(name);
    // Unset, so that a value in the shell running the tests cannot size the grid. A test that
    // wants the variable sets it after constructing the area.
    env.set("DASHBOARDROWS", std::nullopt);
    // The start-up file is looked for in this home, so a developer's own .dashboardrc has no
    // effect; rc() writes the one a test needs.
    common::home.set(home.str());
    args::clear_arg_hash();
    dashboard::hooks.update_rundat = [this](const std::string& r, int n, const std::string& t,
                                            const dashboard::key_patterns& k) {
      rundat.emplace_back(r, n, t, k);
      rows_at_load = dashboard::num_tests;
      return most_tests;
    };
    dashboard::hooks.make_dashboard_buttons = [this](db::dbstruct& db, int nruns, int ntests,
                                                     const std::vector<std::string>& names,
                                                     const zelvar::area& area) {
      buttons = ButtonsCall{&db, nruns, ntests, names, &area};
      return dashboard::grid_handles{};
    };
    dashboard::hooks.examine_test = [this](int run, std::int64_t id, const zelvar::area&) {
      test = {run, id};
    };
    dashboard::hooks.gui_monitor = [this](db::dbstruct& db, const zelvar::area& area) {
      monitor = {&db, &area};
    };
  }
  ~StartArea() {
    // Closing comes first because it still needs the open handle and area_dat, both given up or
    // reset further down. The handle is null if the start-up stopped before opening the databases.
    if (dashboard::dbstruct_local) db::close_all(*dashboard::dbstruct_local, dashboard::area_dat);
    tasks::close_db(dashboard::area_dat);
    dashboard::hooks = {};
    dashboard::reset_state();
    dashboard::forget_dashboardrc();
    dashboard::tim = {};
    dashboard::dbstruct_local.reset();
    dcommon::set_main_menu(nullptr);
    program::set_message_window(nullptr);
    program::clear_help();
    args::clear_arg_hash();
    common::home.set(saved_home);
  }
  StartArea(const StartArea&) = delete;
  StartArea& operator=(const StartArea&) = delete;

  // The extra text follows directly on the [setup] lines, so a bare "monitordir ..." belongs to
  // that section, while text that opens with "[dashboard]" starts its own. Each call writes the
  // whole file anew.
  void write_config(const std::string& more) {
    zvtest::write_file(
        w.area.path + "/zelvar.config",
        "[fields]\narch\nos\n\n[setup]\nlinktree " + (w.dir.path / "links").string() + "\n" + more);
  }
  void rc(const std::string& text) { zvtest::write_file(home.path / ".dashboardrc", text); }

  // The words are split at white space, so an option value with a space in it cannot be passed
  // this way. Options are cleared on each call, which lets one area be started twice without the
  // first call's options showing up in the second.
  Start run(const std::string& words, const std::string& argv0 = "dashboard") {
    std::vector<std::string> argv{argv0};
    std::istringstream in(words);
    for (std::string word; in >> word;) argv.push_back(word);
    args::clear_arg_hash();
    Start s;
    wire_dashboard_seams();
    // A fatal exit inside start_up comes back as a value along with the captured output, instead
    // of ending the test program.
    s.end = zvtest::catch_fatal([&] { s.status = dashboard::start_up(argv); });
    return s;
  }
};

}  // namespace

TEST(DashboardStartUp, TheGridRowsFollowTheOptionTheVariableOrTheRuns) {
  struct Case {
    std::string args;
    std::optional<std::string> env;
    int most;
    int rows;
    std::string warning;
    // This default holds whenever the rows come from the runs. A valid option or variable is
    // already in force during the load, so those cases give their own number.
    int at_load = 15;  // the row count while the first page loads
  };
  // The option beats the variable, which beats the runs, and the runs' answer is held between 8
  // and 20: 50 gives 20, 5 gives 8, 12 stays 12. A bad option does not fall back to the variable:
  // "-rows abc" with 15 in the variable takes 12 from the runs.
  const std::vector<Case> cases = {
      {"-rows 30", "12", 5, 30, "", 30},
      {"", "12", 50, 12, "", 12},
      {"", std::nullopt, 50, 20, ""},
      {"", std::nullopt, 5, 8, ""},
      {"", std::nullopt, 0, 8, ""},
      {"", std::nullopt, 12, 12, ""},
      {"-rows abc", "15", 12, 12, "WARNING: -rows value abc is not a positive whole number"},
      {"-rows 0", std::nullopt, 3, 8, "WARNING: -rows value 0 is not a positive whole number"},
      {"", "-3", 30, 20, "WARNING: DASHBOARDROWS value -3 is not a positive whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " DASHBOARDROWS=" + c.env.value_or("(unset)"));
    StartArea a;
    // This must follow the construction of the area, which unsets the variable.
    a.env.set("DASHBOARDROWS", c.env);
    a.most_tests = c.most;
    const Start s = a.run(c.args);
    ASSERT_FALSE(s.end.thrown) << s.end.out << s.end.err;
    EXPECT_FALSE(s.status.has_value());
    EXPECT_EQ(dashboard::num_tests, c.rows);
    EXPECT_EQ(a.rows_at_load, c.at_load);
    // The first page is loaded once, also when the rows are given.
    ASSERT_EQ(a.rundat.size(), 1u);
    EXPECT_EQ(a.rundat[0],
              std::make_tuple(std::string("%"), 8, std::string("%/%"), dashboard::key_patterns{}));
    ASSERT_TRUE(a.buttons);
    EXPECT_EQ(a.buttons->ntests, c.rows);
    // Any warning at all fails the cases that expect none, not just one about the rows.
    if (c.warning.empty()) {
      EXPECT_FALSE(has(s.end.err, "WARNING")) << s.end.err;
    } else {
      EXPECT_TRUE(has(s.end.err, c.warning + ", sizing the grid from the runs")) << s.end.err;
    }
  }
}

TEST(DashboardStartUp, TheMainWindowGetsTheLocalHandleKeysAndAreaAndTheTimerItsAction) {
  StartArea a;
  a.most_tests = 10;
  const Start s = a.run("");
  ASSERT_FALSE(s.end.thrown) << s.end.err;
  ASSERT_TRUE(a.buttons);
  EXPECT_EQ(a.buttons->db, dashboard::dbstruct_local.get());
  EXPECT_EQ(a.buttons->nruns, 8);
  EXPECT_EQ(a.buttons->ntests, 10);
  // The window gets the configured fields with "runname" added at the end, while dashboard::keys,
  // checked below, holds the fields alone.
  EXPECT_EQ(a.buttons->keynames, (std::vector<std::string>{"arch", "os", "runname"}));
  EXPECT_EQ(a.buttons->area, &dashboard::area_dat);
  EXPECT_TRUE(dashboard::uidat.has_value());
  EXPECT_EQ(dashboard::keys, (std::vector<std::string>{"arch", "os"}));
  EXPECT_EQ(gui::get(dashboard::tim, "TIME"), "300");
  EXPECT_EQ(gui::get(dashboard::tim, "RUN"), "YES");
  // The paths of the area's files, and the start directory gone for the top.
  EXPECT_EQ(dashboard::dbdir, (a.w.dir.path / "links" / ".db").string());
  EXPECT_EQ(dashboard::db_file_path, dashboard::dbdir + "/main.db");
  EXPECT_EQ(dashboard::monitor_db_path, dashboard::dbdir + "/monitor.db");
  EXPECT_TRUE(fs::exists(dashboard::monitor_db_path));
  // The scratch path may run through a symbolic link, and the current directory is reported
  // resolved, so the expected side is resolved too.
  EXPECT_EQ(fs::current_path(), fs::canonical(a.w.area.path));
  EXPECT_EQ(program::help(), dashboard::help_text());
  EXPECT_FALSE(a.test || a.monitor);

  // The timer's action is the main window's: a tick runs one pass.
  int passes = 0;
  // The hook is replaced after the start-up and still gets the tick, so the timer's action must
  // look the hook up when it fires rather than keep the one it started with.
  dashboard::hooks.run_update = [&](int) { ++passes; };
  // 300 is exactly the timer's TIME, so one period passes and one pass is expected.
  gui::testing::advance(300);
  EXPECT_EQ(passes, 1);

  // The pop-up from library code, from another thread: one dialog a call.
  std::thread t([] {
    program::message_window("Directory /no/such/dir not found");
    program::message_window("Directory /no/such/dir not found");
  });
  t.join();
  // Dialogs asked for on the other thread appear only when this thread drains the queue. Joining
  // first makes sure both requests are in it.
  gui::testing::drain();
  const auto labels = gui::testing::find("label", "Directory /no/such/dir not found");
  // The same text is sent twice on purpose: two labels in two different dialogs show that equal
  // messages are not merged.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_NE(dialog_of(labels[0]), dialog_of(labels[1]));
  for (const gui::Handle l : labels) {
    EXPECT_EQ(gui::get(l, "MARGIN"), "40x40");
    EXPECT_EQ(gui::kind(dialog_of(l)), "dialog");
    EXPECT_FALSE(gui::get(dialog_of(l), "TITLE").has_value());
  }
}

TEST(DashboardStartUp, TheSortIndexComesFromTestsort) {
  // The sign is part of the choice: +statestatus gives 4 and -statestatus gives 5. An unknown name
  // falls back to 3, the same index as with no setting.
  const std::vector<std::pair<std::string, int>> cases = {
      {"[dashboard]\ntestsort +testname\n", 0},
      {"[dashboard]\ntestsort +statestatus\n", 4},
      {"[dashboard]\ntestsort -statestatus\n", 5},
      {"[dashboard]\ntestsort bogus\n", 3},
      {"", 3},
  };
  for (const auto& [config, index] : cases) {
    SCOPED_TRACE(config);
    StartArea a(config);
    const Start s = a.run("");
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    EXPECT_EQ(dashboard::tests_sort_reverse, index);
  }
}

TEST(DashboardStartUp, TheRunCountLeavesRemovedRunsOutAndTheMonitorDirIsFollowed) {
  StartArea a;
  const fs::path mon = a.w.dir.path / "mon";
  a.write_config("monitordir " + mon.string() + "\n");
  {
    // The runs are added through a handle of their own, closed before the block ends, so the
    // command below and the start-up open the databases afresh.
    auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, a.w.area), true);
    for (const std::string name : {"r2", "r3"})
      db::register_run(*h, a.w.area, {{"arch", "x86"}, {"os", "linux"}}, name, "new", "n/a", "me");
    db::close_all(*h, a.w.area);
  }
  // The row stays and only its state changes, so the count has to filter by state. The expected 2
  // is r2 and the run the area came with.
  dbtest::sqlite3_cmd(db::dbfile_path(0, a.w.area),
                      "UPDATE runs SET state='deleted' WHERE runname='r3';");
  const Start s = a.run("");
  ASSERT_FALSE(s.end.thrown) << s.end.err;
  EXPECT_EQ(dashboard::tot_run_count, 2);
  EXPECT_EQ(dashboard::monitor_db_path, mon.string() + "/monitor.db");
  // The test never creates this directory, so the start-up has to make it along with the database.
  EXPECT_TRUE(fs::exists(mon / "monitor.db"));
}

TEST(DashboardStartUp, TheProgramPathIsResolvedBeforeTheDirectoryChanges) {
  StartArea a;
  const fs::path sub = fs::path(a.w.area.path) / "sub";
  fs::create_directories(sub);
  // Starting one level below the top makes the order visible: resolved after the move to the top,
  // "./dashboard" would lose the "sub" part. No such program exists there, so a relative path is
  // completed without looking for the file.
  fs::current_path(sub);
  const Start s = a.run("", "./dashboard");
  ASSERT_FALSE(s.end.thrown) << s.end.err;
  EXPECT_EQ(dashboard::program_path, (fs::canonical(sub) / "dashboard").string());
  EXPECT_EQ(fs::current_path(), fs::canonical(a.w.area.path));

  // A bare name is looked up on PATH; an empty entry is the current directory.
  zvtest::TempDir bin;
  zvtest::write_file(bin.path / "dash", "#!/bin/sh\n", true);
  // Written without the executable flag, so the search must pass over it; a name found nowhere
  // comes back unchanged.
  zvtest::write_file(bin.path / "plain", "not a program\n");
  const std::string p = "/no/such:" + bin.str();
  EXPECT_EQ(dashboard::resolve_program_path("dash", "/x", p), (bin.path / "dash").string());
  EXPECT_EQ(dashboard::resolve_program_path("plain", "/x", p), "plain");
  // The list ends in a colon, which leaves an empty last entry. It stands for the directory given
  // as second argument, here the one holding dash.
  EXPECT_EQ(dashboard::resolve_program_path("dash", bin.str(), std::string("/no/such:")),
            (bin.path / "dash").string());
  // The path is worked out from its text: /x/y with ../b/dash becomes /x/b/dash, though none of
  // these directories need exist.
  EXPECT_EQ(dashboard::resolve_program_path("../b/dash", "/x/y", p), "/x/b/dash");
  EXPECT_EQ(dashboard::resolve_program_path("/opt/bin/dashboard", "/x", p), "/opt/bin/dashboard");
}

TEST(DashboardStartUp, TheModesGoByRunTestAndGuimonitor) {
  struct Case {
    std::string args;
    std::optional<std::pair<int, std::int64_t>> test;
  };
  // Only the first two numbers count: a third is ignored, and the empty part in "3,,4" is skipped.
  // A negative run id passes, and -test wins over -guimonitor.
  for (const Case& c : std::vector<Case>{{"-test 3,4", std::pair{3, 4}},
                                         {"-test 3,4,9", std::pair{3, 4}},
                                         {"-test 3,,4", std::pair{3, 4}},
                                         {"-test -2,4", std::pair{-2, 4}},
                                         {"-test 3,4 -guimonitor", std::pair{3, 4}}}) {
    SCOPED_TRACE(c.args);
    StartArea a;
    const Start s = a.run(c.args);
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    EXPECT_FALSE(s.status.has_value());
    EXPECT_EQ(a.test, c.test);
    EXPECT_FALSE(a.buttons || a.monitor);
    EXPECT_FALSE(dashboard::uidat.has_value());
  }
  // Each value fails for its own reason: no test id, a run id that is not a number, a test id that
  // is not a number, and a negative test id, which is refused although a negative run id is
  // accepted above.
  for (const std::string v : {"3", "x,4", "3,y", "3,-1"}) {
    SCOPED_TRACE(v);
    StartArea a;
    Start s = a.run("-test " + v);
    EXPECT_TRUE(s.end.thrown);
    EXPECT_EQ(s.end.status, 1);
    EXPECT_FALSE(has(s.end.err, "INFO:")) << s.end.err;
    // The second start in the same area shows that the explanation appears only at the raised
    // debug level; the exit status is 1 both times.
    s = a.run("-debug 3 -test " + v);
    EXPECT_EQ(s.end.status, 1);
    EXPECT_TRUE(has(s.end.err, "INFO: tried to open test with invalid run-id,test-id. " + v))
        << s.end.err;
    EXPECT_FALSE(a.test || a.buttons);
  }
  {
    StartArea a;
    const Start s = a.run("-guimonitor");
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    ASSERT_TRUE(a.monitor);
    EXPECT_EQ(a.monitor->first, dashboard::dbstruct_local.get());
    EXPECT_EQ(a.monitor->second, &dashboard::area_dat);
  }
  // -run is handled before the other modes and ends with status 0 and no window, even when -test
  // or -guimonitor is also given.
  for (const std::string args : {"-run 12", "-run 12 -test 3,4", "-run 12 -guimonitor"}) {
    SCOPED_TRACE(args);
    StartArea a;
    const Start s = a.run(args);
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    EXPECT_EQ(s.status, 0);
    EXPECT_FALSE(a.test || a.buttons || a.monitor);
    EXPECT_EQ(dialogs(), 0);
  }
  {
    StartArea a;
    // The valid -test does not rescue the start: the run id is checked first, and its message goes
    // to standard output, not to the error stream.
    const Start s = a.run("-run abc -test 3,4");
    EXPECT_EQ(s.end.status, 1);
    EXPECT_EQ(s.end.out, "ERROR: runid is not a number abc\n");
    EXPECT_FALSE(a.test);
  }
  {
    // A value option standing last is dropped without a word.
    StartArea a;
    const Start s = a.run("-rows");
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    EXPECT_TRUE(a.buttons);
    EXPECT_EQ(s.end.out, "");
  }
}

TEST(DashboardStartUp, TheStartUpFileCanChangeTheValuesOfTheBridge) {
  {
    StartArea a;
    a.most_tests = 5;
    // The file runs after the grid was sized, so its 12 replaces the 8 that five tests would give.
    // The sort index moves on from its default 3 to 4.
    a.rc("(set! *num-tests* 12)\n(next-sort-option)\n");
    const Start s = a.run("");
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    ASSERT_TRUE(a.buttons);
    EXPECT_EQ(a.buttons->ntests, 12);
    EXPECT_EQ(dashboard::tests_sort_reverse, 4);
  }
  {
    // The procedures see what the file set before them.
    StartArea a;
    // The index set to 5 is the last one, so next-sort-option wraps to 0, and get-curr-sort then
    // returns the entry for 0, which makes the comparison true. The updater is only stored at this
    // point; *num-runs* changes when tab 3 is called.
    a.rc(
        "(set! *tests-sort-reverse* 5)\n(define s1 (next-sort-option))\n"
        "(set! *hide-not-hide* (equal? (get-curr-sort) '(\"Sort +a\" testname \"ASC\")))\n"
        "(mark-for-update)\n"
        "(hash-set! *updaters* 3 (lambda () (set! *num-runs* 99)))\n");
    const Start s = a.run("");
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    EXPECT_EQ(dashboard::tests_sort_reverse, 0);
    EXPECT_TRUE(dashboard::hide_not_hide);
    EXPECT_EQ(dashboard::last_db_update_time, 0);
    EXPECT_TRUE(dashboard::call_tab_updater(3));
    EXPECT_FALSE(dashboard::call_tab_updater(4));
    EXPECT_EQ(zv::scheme::eval_one("*num-runs*").display, "99");
  }
  {
    StartArea a;
    a.most_tests = 5;
    // Three kinds of bad value: a string for a number, an index past 5, and a number where a
    // boolean is needed. Each is refused by itself with a warning, and the value from before the
    // file is kept.
    a.rc("(set! *num-tests* \"x\")\n(set! *tests-sort-reverse* 6)\n(set! *hide-empty-runs* 1)\n");
    const Start s = a.run("");
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    EXPECT_EQ(a.buttons->ntests, 8);
    EXPECT_TRUE(has(s.end.err, "WARNING: .dashboardrc set *num-tests* to \"x\", keeping 8"))
        << s.end.err;
    EXPECT_TRUE(has(s.end.err, "WARNING: .dashboardrc set *tests-sort-reverse* to 6, keeping 3"));
    EXPECT_TRUE(has(s.end.err, "WARNING: .dashboardrc set *hide-empty-runs* to 1, keeping #f"));
    EXPECT_EQ(dashboard::tests_sort_reverse, 3);
    EXPECT_FALSE(dashboard::hide_empty_runs);
  }
  {
    // What ran before the error keeps its effect, and the window opens.
    StartArea a;
    // The first form is complete and takes effect before the reader reaches the unfinished one, so
    // 13 rows are expected despite the error.
    a.rc("(set! *num-tests* 13)\n(((\n");
    const Start s = a.run("");
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    EXPECT_TRUE(
        has(s.end.err, "ERROR: problem in " + (a.home.path / ".dashboardrc").string() + ": "))
        << s.end.err;
    ASSERT_TRUE(a.buttons);
    EXPECT_EQ(a.buttons->ntests, 13);
  }
  {
    // Without the file nothing is evaluated: a value defined beforehand stays.
    StartArea a;
    // The start-up must not write its own values into the interpreter when there is no file; if it
    // did, this 77 would be replaced.
    ASSERT_TRUE(zv::scheme::eval_one("(define *num-tests* 77)"));
    const Start s = a.run("");
    ASSERT_FALSE(s.end.thrown) << s.end.err;
    EXPECT_EQ(zv::scheme::eval_one("*num-tests*").display, "77");
    // The updater for tab 3 set in an earlier block must not be found here, since each area begins
    // without any.
    EXPECT_FALSE(dashboard::call_tab_updater(3));
  }
}

TEST(DashboardStartUp, UntilItsOwnUnitTheMainWindowIsATitledDialogWithTheMenu) {
  StartArea a;
  dashboard::hooks.make_dashboard_buttons = nullptr;
  const Start s = a.run("-rows 9");
  ASSERT_FALSE(s.end.thrown) << s.end.err;
  // Put together after the start, because the area's path is filled in during it.
  const std::string title =
      "Zelvar dashboard " + stores::login_name() + ":" + dashboard::area_dat.path;
  const auto found = gui::testing::find("dialog", title);
  ASSERT_EQ(found.size(), 1u) << title;
  EXPECT_EQ(dialogs(), 1);
  const auto menu = gui::get(found[0], "MENU");
  ASSERT_TRUE(menu);
  EXPECT_EQ(gui::testing::find("item", "Exit").size(), 1u);
  ASSERT_TRUE(dashboard::uidat);
  // The nine rows asked for on the command line reach the window's own data as nine row names.
  EXPECT_EQ(dashboard::uidat->row_names.size(), 9u);
}
