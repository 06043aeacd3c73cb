// Starting one test on a real run area: the decision by state, status and
// options, the [skip] rules, the record made when there is none, and a
// failed launch, with a launch stand-in that records its calls.
#include "runs/run_test.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "common/state.hpp"
#include "db/files.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/sqlite.hpp"
#include "run_area.hpp"
#include "runs/fetch.hpp"
#include "runs/limits.hpp"
#include "runs/state.hpp"

using runstest::RunArea;
using zv::Value;

namespace {

// What the launcher is given and what the process looks like at the moment of the call. The
// variables are copied then because the next start overwrites them. An optional keeps a variable
// that is unset apart from one set to an empty string.
struct Launch {
  runs::LaunchRequest request;
  std::optional<std::string> itempath_env, testname_env;
  std::string cwd;
};

// One test "t" of a fresh area, a stand-in launcher, and the process's
// directory and run variables put back afterwards.
struct StartOne {
  RunArea r;
  tests::Registry all_tests;
  runs::TestRegistry registry;
  std::vector<Launch> launches;
  bool launch_result = true;
  runs::LaunchTest saved_hook = runs::launch_test_hook.get();
  std::string saved_cwd = std::filesystem::current_path().string();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;

  StartOne() {
    for (const char* v :
         {"ZV_TEST_NAME", "ZV_ITEMPATH", "ZV_RUNNAME", "ZV_LINKTREE", "ZV_RUN_AREA_HOME"})
      saved_env.emplace_back(v, zv::env::get(v));
    // The limits, the list of launched tests and the metadata marks below belong to the process,
    // not to the area, so what an earlier test left there would change the outcome of this one.
    runs::reset_limits_state();
    // As in a fresh run process: nothing launched yet.
    runs::launched_tests.with([](auto& v) { v.clear(); });
    // Without this the metadata of "t" would count as refreshed already, and the test that expects
    // the update line would depend on the order of the tests.
    common::test_meta_updated.with([](auto& t) { t.erase("t"); });
    all_tests["t"] = test_dir();
    std::filesystem::create_directories(test_dir());
    // The hook keeps a pointer to this object, so a StartOne must stay where it was built, and the
    // destructor must take the hook out again.
    runs::launch_test_hook.set([this](const runs::LaunchRequest& req, const zelvar::area&) {
      launches.push_back({req, zv::env::get("ZV_ITEMPATH"), zv::env::get("ZV_TEST_NAME"),
                          std::filesystem::current_path().string()});
      // Read at each call, so a test can make launches fail after the fixture is built.
      return launch_result;
    });
  }
  ~StartOne() {
    // This body runs before the members are destroyed: the hook is gone before the object it
    // points to, and the process has returned to its old directory before the scratch area goes.
    runs::launch_test_hook.set(saved_hook);
    zv::env::change_directory(saved_cwd);
    for (const auto& [k, v] : saved_env) zv::env::set(k, v);
    runs::reset_limits_state();
  }
  std::string test_dir() const { return r.a.area.path + "/tests/t"; }

  // Each line of skip_section is a key, a space and a value, split at the first space: "rundelay
  // 1d" sets rundelay to "1d", and later spaces stay in the value. A line without a space gets an
  // empty value.
  tests::testqueue record(const std::string& skip_section = "",
                          std::optional<items::Combination> itemdat = std::nullopt) {
    tests::testqueue q;
    q.name = "t";
    q.config = std::make_shared<configf::ConfigTable>();
    q.config->set("setup", "x", "1");
    std::istringstream lines(skip_section);
    for (std::string line; std::getline(lines, line);) {
      const auto sp = line.find(' ');
      q.config->set("skip", line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    q.itemdat = std::move(itemdat);
    return q;
  }
  // With rows null the test's row is read from the database, otherwise the pass's rows may decide.
  // The false says that the test is not a parent; the throttling test calls run::test itself to
  // pass true.
  void start(const tests::testqueue& q, const args::ArgTable& flags = {},
             runs::RunRows* rows = nullptr) {
    run::test(r.run_id, launch::RunInfo{std::string("run-info")}, {{"release", "1"}}, "r1", q,
              flags, false, registry, all_tests, r.a.area, rows);
  }
  // The rows of the run as a pass reads them, counting its reads.
  runs::RunRows pass_rows(int* reads) {
    // The reader keeps this and the pointer to the counter, so both must outlive the rows. The
    // first filling through take() is not counted: the counter rises when RunRows decides by
    // itself to read again.
    runs::RunRows rows([this, reads] {
      ++*reads;
      return zv::get_tests_for_run(Value(r.run_id), std::nullopt, {}, {}, r.a.area);
    });
    rows.take(zv::get_tests_for_run(Value(r.run_id), std::nullopt, {}, {}, r.a.area));
    return rows;
  }
  // The key is the test's name, or name/itempath for an item. Without a mark the display is "#f".
  std::string mark(const std::string& key = "t") const {
    return runs::registry_display(registry, key);
  }
  // Looks the id up by name each time, so it gives the row as it is stored now, even if it was
  // made anew. The row must exist.
  db::test row(const std::string& item = "") const {
    const Value id = rmt::get_test_id(r.run_id, "t", item, r.a.area);
    return db::test::from_value(rmt::get_test_info_by_id(r.run_id, id, r.a.area));
  }
};

// The value "#t" also sets the second field, as for an option given without a value: -force
// becomes {"#t", true}, while -rerun FAIL becomes {"FAIL", false}.
args::ArgTable flags(std::initializer_list<std::pair<const char*, const char*>> given) {
  args::ArgTable t;
  for (const auto& [k, v] : given) t[k] = args::ArgValue{v, std::string(v) == "#t"};
  return t;
}

bool has_text(const DebugLines& log, const std::string& text) {
  return log.all().find(text) != std::string::npos;
}

}  // namespace

TEST(RunTest, DecisionByStateStatusAndOptions) {
  struct Case {
    const char* what;
    const char* state;
    const char* status;
    args::ArgTable flags;
    bool launched;
    const char* mark;  // the registry's display of "t" afterwards
    std::string line;  // a text printed at levels up to 4, or nothing
  };
  // A refusal comes in two kinds. A finished, killed or unrecognised state marks the test
  // DONOTRUN, while a test that is running, or whose status is not in the -rerun list, is passed
  // over without a mark. Options change the outcome for the same row: COMPLETED and FAIL starts
  // with -rerun "FAIL,ABORT", but not when -keepgoing is added.
  const std::vector<Case> cases{
      {"completed and passed, no options",
       "COMPLETED",
       "PASS",
       {},
       false,
       "DONOTRUN",
       "NOTE: Not starting test t as it is state \"COMPLETED\" and status \"PASS\", use -rerun "
       "\"PASS\" or -force to override"},
      {"a rerun of its status", "COMPLETED", "FAIL", flags({{"-rerun", "FAIL,ABORT"}}), true, "#f",
       "INFO: (2) Rerun forced for test t/"},
      {"keepgoing wins over rerun", "COMPLETED", "FAIL",
       flags({{"-rerun", "FAIL,ABORT"}, {"-keepgoing", "#t"}}), false, "DONOTRUN",
       "INFO: (2) running test t/ suppressed as it is COMPLETED and FAIL"},
      {"a rerun of other statuses: no mark", "COMPLETED", "n/a", flags({{"-rerun", "FAIL"}}), false,
       "#f", "INFO: (3) -rerun list: FAIL, test-status: n/a, must-rerun: #f"},
      {"a trailing comma names no empty status", "COMPLETED", "", flags({{"-rerun", "FAIL,"}}),
       false, "#f", "INFO: (3) -rerun list: FAIL,, test-status: , must-rerun: #f"},
      {"force starts a running test", "RUNNING", "n/a", flags({{"-force", "#t"}}), true, "#f", ""},
      {"deleted", "DELETED", "FAIL", {}, true, "#f", ""},
      {"not started", "NOT_STARTED", "PREQ_FAIL", {}, true, "#f", ""},
      {"incomplete",
       "INCOMPLETE",
       "n/a",
       {},
       false,
       "DONOTRUN",
       "ERROR: Failed to launch test t. Unrecognised state INCOMPLETE"},
      {"stuck",
       "STUCK",
       "n/a",
       {},
       false,
       "DONOTRUN",
       "ERROR: Failed to launch test t. Unrecognised state STUCK"},
      {"archived",
       "ARCHIVED",
       "PASS",
       {},
       false,
       "DONOTRUN",
       "ERROR: Failed to launch test t. Unrecognised state ARCHIVED"},
      {"the state is taken exactly",
       "completed",
       "PASS",
       {},
       false,
       "DONOTRUN",
       "Unrecognised state completed"},
      {"killed",
       "KILLED",
       "n/a",
       {},
       false,
       "DONOTRUN",
       "NOTE: t is already running or was explictly killed, use -force to launch it."},
      {"launched", "LAUNCHED", "n/a", {}, false, "#f", "NOTE: t is already running"},
      {"running", "RUNNING", "n/a", {}, false, "#f", "NOTE: t is already running"},
      {"remote host start",
       "REMOTEHOSTSTART",
       "n/a",
       {},
       false,
       "#f",
       "NOTE: t is already running"},
  };
  // Each decided on its row as read now, and on the row of the pass's read.
  for (const bool with_rows : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_rows ? ", on the pass's rows" : ""));
      // A new area for each case, since a mark, a launch or a changed row from one case would
      // decide the next.
      StartOne s;
      s.r.add("t", "", c.state, c.status, "linux");
      int reads = 0;
      // Taken after the row is added, because the rows hold what was stored at this moment.
      runs::RunRows rows = s.pass_rows(&reads);
      DebugLines log(4);
      s.start(s.record(), c.flags, with_rows ? &rows : nullptr);
      // Nothing was reported as changed, so the rows taken above must be enough, also for a test
      // that is then launched.
      EXPECT_EQ(reads, 0);
      EXPECT_EQ(s.launches.size(), c.launched ? 1u : 0u) << log.all();
      EXPECT_EQ(s.mark(), c.mark);
      if (!c.line.empty()) {
        EXPECT_TRUE(has_text(log, c.line)) << log.all();
      }
      if (c.launched) {
        const auto& l = s.launches.front();
        EXPECT_EQ(l.request.test_id, s.row().id);
        EXPECT_EQ(l.request.test_path, s.test_dir());
        EXPECT_EQ(l.request.run_name, "r1");
        // For a test without items the variable is set and empty, not unset; an unset one would
        // compare unequal here.
        EXPECT_EQ(l.itempath_env, std::string(""));
        EXPECT_EQ(l.testname_env, std::string("t"));
        ASSERT_TRUE(l.request.params);
        // The options of the run are handed on to the launcher, none dropped and none added.
        EXPECT_EQ(l.request.params->size(), c.flags.size());
      }
    }
}

TEST(RunTest, TheNoteOfATestNotStartedIsThrottled) {
  StartOne s;
  s.r.add("t", "", "COMPLETED", "PASS", "linux");
  // The fake clock stands still between the calls to advance, so the intervals below are exact
  // however slow the machine is.
  zv::clock::ScopedFake fake;
  DebugLines log(1);
  const auto notes = [&] {
    return std::count_if(log.lines.begin(), log.lines.end(), [](const auto& l) {
      return l.rfind("NOTE: Not starting test t", 0) == 0;
    });
  };
  s.start(s.record());
  fake.advance(30);
  s.start(s.record());
  EXPECT_EQ(notes(), 1) << log.all();
  // Now 61 seconds after the printed note but 31 after the silent attempt. The note coming back
  // here shows that a suppressed one does not start the wait again.
  fake.advance(31);
  s.start(s.record());
  EXPECT_EQ(notes(), 2) << log.all();
  // A parent test is never noted.
  fake.advance(61);
  // More than a minute has passed again, so the throttle would let a note through. It is the true
  // for a parent that keeps it away.
  run::test(s.r.run_id, launch::RunInfo{}, {}, "r1", s.record(), {}, true, s.registry, s.all_tests,
            s.r.a.area);
  EXPECT_EQ(notes(), 2) << log.all();
}

TEST(RunTest, SkipRules) {
  struct Case {
    const char* what;
    std::string skip;
    bool file_present;
    bool running_elsewhere;
    bool completed_an_hour_ago;
    std::string reason;  // empty: launched
  };
  // The rules have an order: with prevrunning present and nothing running, the test starts
  // although flag.txt exists. For rundelay the age of the last completion counts, here 3600
  // seconds: below the 86400 of 1d, so skipped, but above the 1800 of 30m, so launched. A test
  // running elsewhere is skipped whatever the delay.
  const std::vector<Case> cases{
      {"prevrunning decides alone: nothing running", "prevrunning yes\nfileexists flag.txt", true,
       false, false, ""},
      {"prevrunning with the test running in another run", "prevrunning yes", false, true, false,
       "Skipping due to previous tests running"},
      {"fileexists, relative to the test's directory", "fileexists flag.txt", true, false, false,
       "Skipping due to existance of file flag.txt"},
      {"fileexists without the file", "fileexists flag.txt", false, false, false, ""},
      {"fileexists is a path, never a shell word", "fileexists $(touch boom) flag.txt", true, false,
       false, ""},
      {"rundelay, never completed anywhere", "rundelay 1d", false, false, false, ""},
      {"rundelay, completed an hour ago", "rundelay 1d", false, false, true,
       "Skipping due to previous test run less than 1d ago"},
      {"rundelay shorter than the hour", "rundelay 30m", false, false, true, ""},
      {"rundelay with the test running elsewhere", "rundelay 1s", false, true, false,
       "Skipping due to previous test run less than 1s ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartOne s;
    s.r.add("t", "", "NOT_STARTED", "n/a", "linux");
    if (c.file_present) zvtest::write_file(s.test_dir() + "/flag.txt", "x");
    if (c.running_elsewhere || c.completed_an_hour_ago) {
      // The earlier test has to be in another run, as the rules look for the same test name
      // outside this one. The release differs as well, so the rule is not bound to one target.
      const int other = s.r.register_run("r0", "0");
      s.r.add("t", "", c.running_elsewhere ? "RUNNING" : "COMPLETED",
              c.running_elsewhere ? "n/a" : "PASS", "linux", other);
      if (c.completed_an_hour_ago) {
        // The helper that adds a test takes no time, so the hour is written straight into the
        // other run's file.
        auto db = zv::sqlite::Connection::open(db::dbfile_path(other, s.r.a.area));
        db->run("UPDATE tests SET event_time=? WHERE testname='t';",
                {zv::sqlite::Cell(zv::clock::now_seconds() - 3600)});
      }
    }
    DebugLines log(1);
    s.start(s.record(c.skip));
    // A shell given the value would have created boom. The whole text is one path instead, and no
    // such file exists, so that case is launched although flag.txt is there.
    EXPECT_FALSE(std::filesystem::exists(s.test_dir() + "/boom"));
    const db::test row = s.row();
    if (c.reason.empty()) {
      EXPECT_EQ(s.launches.size(), 1u) << log.all();
      EXPECT_EQ(row.state, "NOT_STARTED");
    } else {
      EXPECT_TRUE(s.launches.empty());
      // A skipped test is recorded as finished, with the reason in its comment, so it does not
      // stay behind as NOT_STARTED.
      EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/SKIP");
      EXPECT_EQ(row.comment, c.reason);
      EXPECT_TRUE(has_text(log, "INFO: (1) SKIPPING Test t due to " + c.reason)) << log.all();
    }
  }
}

TEST(RunTest, ATestWithoutARowGetsOneFirst) {
  StartOne s;
  DebugLines log(2);
  // No row was added before this, so the lookup by name finds nothing and the start has to
  // register the test before it can launch it with an id.
  s.start(s.record());
  EXPECT_TRUE(has_text(log, "WARN: Test not pre-created? test-name=t, item-path=, run-id=" +
                                std::to_string(s.r.run_id)))
      << log.all();
  ASSERT_EQ(s.launches.size(), 1u);
  const db::test row = s.row();
  EXPECT_EQ(row.state + "/" + row.status, "NOT_STARTED/n/a");
  // The launcher gets the id of the new row, not a placeholder from the failed lookup.
  EXPECT_EQ(s.launches.front().request.test_id, row.id);
}

// A later pass finds the test's row by the id it found before; what it then
// reads is the row as it is now, and a row gone or given to another test is
// looked up again by name.
TEST(RunTest, ALaterPassReadsTheRowAsItIsNow) {
  // {id}: the first row's id; {run}: the run's id.
  const std::string made_anew =
      " INSERT INTO tests (id,run_id,testname,item_path,state,status)"
      " VALUES ({id}+100,{run},'t','','NOT_STARTED','n/a');";
  struct Case {
    const char* what;
    std::string sql;
    bool same_id;  // launched under the first row's id
  };
  // The new row's id is set to the first id plus 100 because SQLite may give a deleted row's id
  // out again, and then the two could not be told apart. In the last case the old id still exists
  // but belongs to "u", so finding a row by that id is not enough: its name must match too.
  const std::vector<Case> cases{
      {"the row set to be run again", "UPDATE tests SET state='NOT_STARTED' WHERE id={id};", true},
      {"the row removed and made anew", "DELETE FROM tests WHERE id={id};" + made_anew, false},
      {"the id now another test's", "UPDATE tests SET testname='u' WHERE id={id};" + made_anew,
       false},
  };
  // Replaces every occurrence, searching from the start each time. It ends because the digits put
  // in never contain the placeholder.
  const auto filled = [](std::string sql, const std::string& name, std::int64_t value) {
    for (std::string::size_type at; (at = sql.find(name)) != std::string::npos;)
      sql.replace(at, name.size(), std::to_string(value));
    return sql;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartOne s;
    const std::int64_t first = s.r.add("t", "", "COMPLETED", "PASS", "linux");
    // Launches nothing, but lets the start find the row's id once, which the second start may then
    // use.
    s.start(s.record());
    ASSERT_TRUE(s.launches.empty());
    // Written over a separate connection, so the code under test gets no word of the change.
    zv::sqlite::Connection::open(db::dbfile_path(s.r.run_id, s.r.a.area))
        ->exec(filled(filled(c.sql, "{id}", first), "{run}", s.r.run_id));
    s.start(s.record());
    // The first start left the mark DONOTRUN in the registry. That mark does not stop this start,
    // which decides on the row.
    ASSERT_EQ(s.launches.size(), 1u);
    EXPECT_EQ(s.launches.front().request.test_id == first, c.same_id);
    EXPECT_EQ(s.launches.front().request.test_id, s.row().id);
  }
}

TEST(RunTest, ARowOfThePassReadDecidesUntilItMayHaveChanged) {
  // The row is set to be run again behind the read's back; what tells the
  // pass that it may have changed.
  struct Case {
    // In the table below, reads is the number of times all rows are read again. The value -1
    // stands for the one case where the old row decides and nothing is launched.
    const char* what;
    std::function<void(runs::RunRows&, zv::clock::ScopedFake&)> notice;
    int reads;  // of all rows
  };
  const std::vector<Case> cases{
      {"nothing: the read decides", [](runs::RunRows&, zv::clock::ScopedFake&) {}, -1},
      {"the watch saw the test change",
       [](runs::RunRows& rows, zv::clock::ScopedFake&) { rows.changed("t"); }, 1},
      {"the loop wrote the row",
       [](runs::RunRows& rows, zv::clock::ScopedFake&) { rows.changed_row("t", ""); }, 1},
      {"the read is a second old",
       [](runs::RunRows&, zv::clock::ScopedFake& fake) { fake.advance(1); }, 1},
      {"nothing used until the next read",
       [](runs::RunRows& rows, zv::clock::ScopedFake&) { rows.clear(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartOne s;
    // Set before the rows are taken, so their age is counted on the fake clock: zero unless a case
    // advances it, and exactly one second in the case that does.
    zv::clock::ScopedFake fake;
    const std::int64_t id = s.r.add("t", "", "COMPLETED", "PASS", "linux");
    int reads = 0;
    runs::RunRows rows = s.pass_rows(&reads);
    // From here the file says NOT_STARTED while the taken rows still say COMPLETED. Whether the
    // test is launched therefore tells which of the two was used.
    zv::sqlite::Connection::open(db::dbfile_path(s.r.run_id, s.r.a.area))
        ->exec("UPDATE tests SET state='NOT_STARTED' WHERE id=" + std::to_string(id) + ";");
    c.notice(rows, fake);
    s.start(s.record(), {}, &rows);
    // The stale row is accepted here: it says COMPLETED and PASS, so the test is refused and
    // marked although the file would allow it.
    if (c.reads < 0) {
      EXPECT_TRUE(s.launches.empty());
      EXPECT_EQ(s.mark(), "DONOTRUN");
      EXPECT_EQ(reads, 0);
    } else {
      ASSERT_EQ(s.launches.size(), 1u);
      EXPECT_EQ(s.launches.front().request.test_id, id);
      // One read of all rows, after which the fresh row decides. More reads would mean that the
      // new rows were not kept.
      EXPECT_EQ(reads, c.reads);
    }
  }
}

TEST(RunTest, ItemsAndTheMetadataRefreshedOncePerTestName) {
  StartOne s;
  const auto here = std::filesystem::current_path();
  auto q = s.record("", items::Combination{{"SIZE", "big"}, {"COLOR", "red"}});
  q.config->set("test_meta", "author", "ann");
  // Captured across both starts, so the exact comparison below proves that the second item prints
  // no further update line.
  testing::internal::CaptureStdout();
  s.start(q);
  // Another item of the same test name. The metadata belongs to the name, so it is not refreshed
  // again, though the item gets its own row and launch.
  q.itemdat = items::Combination{{"SIZE", "small"}, {"COLOR", "red"}};
  s.start(q);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Updating t author to ann\n");
  ASSERT_EQ(s.launches.size(), 2u);
  const auto& first = s.launches.front();
  // The item path joins the values in the order of the combination, without their keys: SIZE big
  // and COLOR red give "big/red".
  EXPECT_EQ(first.itempath_env, std::string("big/red"));
  EXPECT_EQ(first.request.itemdat, (items::Combination{{"SIZE", "big"}, {"COLOR", "red"}}));
  EXPECT_EQ(first.request.test_id, s.row("big/red").id);
  EXPECT_EQ(s.launches.back().itempath_env, std::string("small/red"));
  // Left as run::test set them.
  EXPECT_EQ(zv::env::get("ZV_ITEMPATH"), std::string("small/red"));
  EXPECT_EQ(zv::env::get("ZV_RUNNAME"), std::string("r1"));
  // The process's own directory is left alone.
  EXPECT_EQ(std::filesystem::current_path(), here);

  // The full name keys the registry.
  s.r.add("t", "gone/red", "KILLED", "n/a", "linux");
  s.start(s.record("", items::Combination{{"SIZE", "gone"}, {"COLOR", "red"}}));
  EXPECT_EQ(s.mark("t/gone/red"), "DONOTRUN");
  // A killed item must not keep the other items, or the test as a whole, from running.
  EXPECT_EQ(s.mark("t"), "#f");
}

TEST(RunTest, MissingTestDirectoryOrRegistryEntry) {
  StartOne s;
  s.r.add("t", "", "NOT_STARTED", "n/a", "linux");
  // The fixture made the directory, so it is removed here. Its absence is reported as an error,
  // but the launch still goes ahead.
  std::filesystem::remove_all(s.test_dir());
  DebugLines log(0);
  s.start(s.record());
  EXPECT_TRUE(has_text(log, "ERROR: test run path not created before attempting to run the test."))
      << log.all();
  ASSERT_EQ(s.launches.size(), 1u);

  // Without an entry there is no path to launch from, so this time the start ends with a mark. The
  // count of launches stays at the 1 from the start above.
  s.all_tests.erase("t");
  s.start(s.record());
  EXPECT_TRUE(has_text(log, "ERROR: test t is not in the run area's test registry")) << log.all();
  EXPECT_EQ(s.mark(), "DONOTRUN");
  EXPECT_EQ(s.launches.size(), 1u);
}

TEST(RunTest, AFailedLaunchEndsTheRunWithStatusOne) {
  StartOne s;
  s.r.add("t", "", "NOT_STARTED", "n/a", "linux");
  // Added in the parent, before the child starts. The record is in the database, so what the child
  // writes to it can be read here afterwards.
  rmt::tasks_add("run-tests", "me", "1/x", "r1", "%", "key-of-this-pass", s.r.a.area);
  // A failed launch ends the process, which would take the whole test program with it. The child
  // has its own memory, so the hook result and the task it sets do not reach the parent.
  const auto child = zvtest::run_in_child([&] {
    // Tells the exit path which task record to mark as killed; the key must be the one added
    // above.
    runs::current_task.set(runs::CurrentTask{"key-of-this-pass", s.r.a.area});
    s.launch_result = false;
    std::cout << "before\n";
    s.start(s.record());
    std::cout << "not reached\n";
    // Reached only if the start returns. The code 7 then differs from the expected 1, and _Exit
    // leaves without running the test program's own exit handlers in the child.
    std::_Exit(7);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, 1);
  const std::string f4 = "ERROR: Failed to launch the test. Exiting as soon as possible\n";
  // Checked first because the sizes are unsigned: with a shorter output the subtraction below
  // would wrap and substr would throw.
  ASSERT_GE(child.out.size(), f4.size()) << child.out;
  EXPECT_EQ(child.out.substr(child.out.size() - f4.size()), f4) << child.out;
  EXPECT_EQ(child.out.find("not reached"), std::string::npos);
  const Value task = rmt::tasks_find_task_queue_records("1/x", "r1", "%", "%", "%", s.r.a.area);
  ASSERT_EQ(task.size(), 1u) << task.write();
  EXPECT_NE(task.write().find("\"killed\""), std::string::npos) << task.write();
  // The child's failure stays in the child.
  EXPECT_EQ(common::globalexitstatus.load(), 0);  // the parent's own is untouched
}

// A run file that cannot be read (its tests table is gone) ends the start
// with that failure, naming the file: the test is neither registered and
// run again nor passed over as one without a record.
TEST(RunTest, AFailedReadEndsTheStart) {
  for (const bool registered : {true, false}) {
    StartOne s;
    // Either way a row is added, so the run file exists. With "other" the test itself has no row,
    // and the failure must not be taken for that.
    s.r.add(registered ? "t" : "other", "", "COMPLETED", "FAIL", "linux");
    const std::string file = db::dbfile_path(s.r.run_id, s.r.a.area);
    // The file still opens but each query on tests fails, which sets a failed read apart from one
    // that finds no rows.
    ASSERT_EQ(zvtest::sqlite3(file, "ALTER TABLE tests RENAME TO tests_gone;").code, 0);
    zv::clock::ScopedFake clock;  // the local retries pass at once
    DebugLines log(0);
    try {
      // With a readable row, COMPLETED and FAIL under this option would be launched, so an empty
      // launch list shows that the start really stopped.
      s.start(s.record(), flags({{"-rerun", "FAIL"}}));
      ADD_FAILURE() << "the start went on: " << log.all();
    } catch (const rmt::read_failed& e) {
      EXPECT_NE(std::string(e.what()).find("on the run file " + file), std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(s.launches.empty()) << registered;
    // A failed read must not be reported as a missing record, since the row may well be there.
    EXPECT_FALSE(has_text(log, "no record for test t")) << log.all();
  }
}
