#include "launch/launch_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>

#include "common/process.hpp"
#include "platform/clock.hpp"
#include "common/program.hpp"
#include "launch/cmdinfo.hpp"
#include "launch/tests/launch_fixture.hpp"

using zv::Value;
using zvtest::read_file;
using zvtest::split_lines;

namespace {

namespace fs = std::filesystem;

// Looks for a line starting with the name and "=", so asking for N does not match a longer name.
// "<unset>" sets a missing variable apart from one with an empty value. Only the first line of a
// value is returned.
std::string env_of(const std::string& env_file, const std::string& name) {
  for (const auto& l : split_lines(read_file(env_file)))
    if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
  return "<unset>";
}

}  // namespace

TEST(LaunchTest, DefaultLaunchWaitsAndRecords) {
  LaunchArea a;
  // One override comes from the area's configuration and the other, below, from the test's own;
  // the started command has to receive both.
  a.area.configdat->set("env-override", "ZV_T_AREA", "area-value");
  configf::ConfigTable conf;
  conf.set("requirements", "runtimelim", "1h 30m");
  conf.set("pre-launch-env-overrides", "ZV_T_TEST", "test-value");
  const int id = a.add(a.run2, "t1", "", "NOT_STARTED", "n/a");
  // Taken before the launch, to prove at the end that the variables meant for the command did not
  // stay behind in this process.
  const auto before = zv::env::entries();
  const fs::path here = fs::current_path();
  bool ok = false;
  const std::string err = a.launch(id, "t1", {}, &conf, &ok);
  EXPECT_TRUE(ok) << err;
  const std::string work = a.link("t1");
  // The command runs in the background and writes the log itself.
  ASSERT_TRUE(LaunchArea::wait_for(work + "/zv_launch.log", "stand-in")) << err;
  EXPECT_EQ(fs::status(work + "/zv_launch.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto argv = split_lines(read_file(work + "/standin.args"));
  // Test name, -execute and the encoded word: further words follow only when options such as
  // -debug are set, and the fixture clears those.
  ASSERT_EQ(argv.size(), 3u) << err;
  // The name and the item path are joined by a colon, which stays even when the item path is
  // empty.
  EXPECT_EQ(argv[0], "t1:");
  EXPECT_EQ(argv[1], "-execute");
  // The command starts in the area's logs directory, not in the work area; it finds the latter
  // through ZV_TEST_RUN_DIR.
  EXPECT_EQ(read_file(work + "/standin.cwd"), a.area.path + "/logs\n");
  const db::test row = a.row(a.run2, id);
  EXPECT_EQ(row.state, "LAUNCHED");
  EXPECT_EQ(row.status, "n/a");
  EXPECT_EQ(read_file(work + "/zv_launch.log"), "stand-in for t1:\n");

  const Value entries = launch::get_cmdinfo_assoc_list(argv[2]);
  ASSERT_TRUE(entries.is_proper_list());
  // Adding or dropping an entry in the encoded command information changes this count, so the two
  // have to be updated together.
  EXPECT_EQ(entries.size(), 17u);
  const auto entry = [&](const std::string& key) {
    for (const auto& e : entries.items())
      if (e.size() >= 2 && e[0].display() == key) return e[1];
    return Value("<none>");
  };
  EXPECT_EQ(entry("work-area"), Value(work));
  // "1h 30m" is handed on in seconds: 3600 + 1800 = 5400.
  EXPECT_EQ(entry("runtlim"), Value(5400));

  const std::string envf = work + "/standin.env";
  EXPECT_EQ(env_of(envf, "ZV_TEST_RUN_DIR"), work);
  EXPECT_EQ(env_of(envf, "ZV_ITEM_INFO"), "()");
  EXPECT_EQ(env_of(envf, "ZV_T_AREA"), "area-value");
  EXPECT_EQ(env_of(envf, "ZV_T_TEST"), "test-value");

  // This process keeps only the four lasting variables and its directory.
  EXPECT_EQ(zvtest::env("ZV_RUN_AREA_HOME"), a.area.path);
  EXPECT_EQ(zvtest::env("ZV_TEST_NAME"), "t1");
  EXPECT_EQ(zvtest::env("ZV_RUNNAME"), "r2");
  EXPECT_EQ(zvtest::env("ZV_ITEMPATH"), "");
  auto after = zv::env::entries();
  const auto lasting = [](const auto& e) {
    return e.first == "ZV_RUN_AREA_HOME" || e.first == "ZV_TEST_NAME" || e.first == "ZV_RUNNAME" ||
           e.first == "ZV_ITEMPATH";
  };
  auto b = before;
  // The four lasting variables are taken out of both lists and the rest is sorted, because setting
  // and restoring variables may change their order without changing their values.
  std::erase_if(b, lasting);
  std::erase_if(after, lasting);
  std::sort(b.begin(), b.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, b);
  EXPECT_EQ(fs::current_path(), here);
}

TEST(LaunchTest, ItemOfAnIteratedTest) {
  LaunchArea a;
  // An iterated test has a row of its own with an empty item path, besides one for each item.
  const int top = a.add(a.run2, "t2", "", "NOT_STARTED", "n/a");
  const int id = a.add(a.run2, "t2", "3/fast", "NOT_STARTED", "n/a");
  const std::string err = a.launch(id, "t2", {{"SIZE", "3"}, {"MODE", "fast"}});
  const std::string work = a.link("t2", "3/fast");
  ASSERT_TRUE(LaunchArea::wait_for(work + "/zv_launch.log", "stand-in")) << err;
  EXPECT_EQ(split_lines(read_file(work + "/standin.args")).at(0), "t2:3/fast") << err;
  // Launching an item also moves the test's own row on from NOT_STARTED.
  EXPECT_EQ(a.row(a.run2, top).state, "LAUNCHED");
  const std::string envf = work + "/standin.env";
  EXPECT_EQ(env_of(envf, "ZV_ITEM_INFO"), "((SIZE 3) (MODE fast))");
  EXPECT_EQ(env_of(envf, "SIZE"), "3");
  EXPECT_EQ(env_of(envf, "MODE"), "fast");
  EXPECT_EQ(env_of(envf, "ZV_ITEMPATH"), "3/fast");
  EXPECT_EQ(zvtest::env("ZV_ITEMPATH"), "3/fast");
}

// With a pool each launch returns once its test is LAUNCHED, and the work
// area, the copy and the start follow on the pool's threads: the items of one
// test, launched side by side, each get their own directory, link, copy and
// environment.
TEST(LaunchTest, APoolStartsTheItemsOfATestSideBySide) {
  LaunchArea a;
  a.add(a.run2, "t5", "", "NOT_STARTED", "n/a");
  // Made once, before the pool: launch() without a source directory would write file1 anew each
  // time, while a pool thread might be copying it for an earlier item.
  const std::string src = a.source("t5");
  std::vector<std::pair<int, std::string>> launched;
  {
    // The pool is not passed to launch_test; its existence is enough to send launches to its
    // threads. Twelve launches on four threads mean that some have to queue while others are under
    // way.
    launch::LaunchPool pool(4);
    for (int i = 0; i < 12; ++i) {
      const std::string item = std::to_string(i);
      const int id = a.add(a.run2, "t5", item, "NOT_STARTED", "n/a");
      bool ok = false;
      a.launch(id, "t5", {{"N", item}}, nullptr, &ok, src);
      EXPECT_TRUE(ok);
      EXPECT_EQ(a.row(a.run2, id).state, "LAUNCHED");
      launched.emplace_back(id, item);
    }
    // Waits for the queued launches to be started. The commands themselves may still be running,
    // so the logs are polled afterwards.
    pool.finish();
  }
  for (const auto& [id, item] : launched) {
    SCOPED_TRACE(item);
    const std::string work = a.link("t5", item);
    ASSERT_TRUE(LaunchArea::wait_for(work + "/zv_launch.log", "stand-in"));
    EXPECT_EQ(env_of(work + "/standin.env", "ZV_ITEMPATH"), item);
    EXPECT_EQ(env_of(work + "/standin.env", "N"), item);
    EXPECT_EQ(read_file(work + "/file1"), "one\n");
    // The work area in the link tree has to resolve to this item's own directory on the disk, laid
    // out as target, run, test and item.
    EXPECT_EQ(fs::canonical(work), fs::canonical(a.disk + "/a/b/r2/t5/" + item));
  }
}

// Launches of different tests make their links and directories side by side,
// each its own, the run's directory in the link tree made by whichever comes
// first.
TEST(LaunchTest, APoolSetsUpDifferentTestsSideBySide) {
  LaunchArea a;
  std::vector<std::string> names;
  {
    launch::LaunchPool pool(4);
    for (int i = 0; i < 12; ++i) {
      // Gives t10 to t21, so that no launch shares a test directory with another and only the
      // run's directory is common to them.
      const std::string name = "t" + std::to_string(10 + i);
      const std::string src = a.source(name);
      const int id = a.add(a.run2, name, "", "NOT_STARTED", "n/a");
      bool ok = false;
      a.launch(id, name, {}, nullptr, &ok, src);
      EXPECT_TRUE(ok);
      names.push_back(name);
    }
    pool.finish();
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string work = a.link(name);
    ASSERT_TRUE(LaunchArea::wait_for(work + "/zv_launch.log", "stand-in"));
    EXPECT_EQ(env_of(work + "/standin.env", "ZV_TEST_NAME"), name);
    EXPECT_EQ(read_file(work + "/file1"), "one\n");
    EXPECT_EQ(fs::canonical(work), fs::canonical(a.disk + "/a/b/r2/" + name));
  }
}

// What a run does before it ends: it waits for a launch still under way on
// the pool's threads (here a launcher that takes a while), so that nothing is
// started after the run has set its tests back.
TEST(LaunchTest, WaitingForTheLaunchesWaitsForALauncherStillRunning) {
  LaunchArea a;
  // The 0.3 seconds leave the launcher running when launch() returns, and the file is written only
  // at its end.
  a.stand_in("launcher", "sleep 0.3\necho done > \"$ZV_TEST_RUN_DIR/launcher.done\"\n");
  a.area.configdat->set("jobtools", "launcher", a.bin + "/launcher");
  const int id = a.add(a.run2, "t1", "", "NOT_STARTED", "n/a");
  launch::LaunchPool pool(2);
  a.launch(id, "t1");
  EXPECT_EQ(a.row(a.run2, id).state, "LAUNCHED");
  // The file is read straight after this call, without polling, so returning before the launcher
  // has ended would fail the test.
  launch::wait_for_launches();
  EXPECT_EQ(read_file(a.link("t1") + "/launcher.done"), "done\n");
}

TEST(LaunchTest, LaunchersHostsAndTheShell) {
  {
    LaunchArea a;
    // This launcher prints its words instead of running them, so the log shows the exact command
    // line: host, program, test and options.
    a.stand_in("launcher", "echo \"$@\"\n");
    a.area.configdat->set("jobtools", "launcher", a.bin + "/launcher");
    a.area.configdat->set("jobtools", "workhosts", "hA hB");
    const int id = a.add(a.run2, "t1", "", "NOT_STARTED", "n/a");
    a.launch(id, "t1");
    // No polling is needed: with the default launchwait the launch returns after the launcher has
    // ended.
    const std::string log = read_file(a.link("t1") + "/zv_launch.log");
    EXPECT_EQ(log.rfind("hA " + a.zelvar + " t1: -execute ", 0), 0u) << log;
    // Only the first host is used; the encoded command information may hold
    // the letters "hB" by chance, so look for the word.
    std::istringstream words(log);
    // Splits the log at white space; the empty braces make the end iterator.
    const std::vector<std::string> ws{std::istream_iterator<std::string>(words), {}};
    EXPECT_EQ(std::count(ws.begin(), ws.end(), "hB"), 0) << log;
  }
  {
    LaunchArea a;
    // Hosts are named but there is no launcher: the program is then started here, with the test
    // name as its first word and no host before it.
    a.area.configdat->set("jobtools", "workhosts", "hA hB");
    const int id = a.add(a.run2, "t1", "", "NOT_STARTED", "n/a");
    a.launch(id, "t1");
    ASSERT_TRUE(LaunchArea::wait_for(a.link("t1") + "/zv_launch.log", "stand-in"));
    EXPECT_EQ(split_lines(read_file(a.link("t1") + "/standin.args")).at(0), "t1:");
  }
  {
    LaunchArea a;
    // Without the shell the command is not put in the background, so the launch warns and waits,
    // and the log is complete when it returns.
    a.area.configdat->set("jobtools", "useshell", "no");
    const int id = a.add(a.run2, "t1", "", "NOT_STARTED", "n/a");
    const std::string err = a.launch(id, "t1");
    EXPECT_NE(err.find("WARNING: internal launching will not work well without \"useshell yes\" "
                       "in your [jobtools] section"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(a.link("t1") + "/zv_launch.log"), "stand-in for t1:\n");
  }
}

TEST(LaunchTest, NoWaitDebugAndXterm) {
  LaunchArea a;
  a.area.configdat->set("setup", "launchwait", "no");
  // Both options have to travel to the started program, after the encoded word.
  args::set_arg("-debug", "2");
  args::set_arg("-xterm", "#t");
  const int id = a.add(a.run2, "t1", "", "NOT_STARTED", "n/a");
  a.launch(id, "t1");
  const std::string log_file = a.link("t1") + "/zv_launch.log";
  ASSERT_TRUE(LaunchArea::wait_for(log_file, "stand-in for t1:\n")) << read_file(log_file);
  const std::string log = read_file(log_file);
  EXPECT_EQ(log.rfind("NOTE: launched \"(" + a.zelvar + " t1: -execute ", 0), 0u) << log;
  EXPECT_NE(log.find(" -debug 2 -xterm)\"\n  but did not wait for it to proceed."),
            std::string::npos)
      << log;
  // The note is written to the log before the command starts. A missing note fails here too, since
  // npos is not less than any position.
  EXPECT_LT(log.find("launchwait yes"), log.find("stand-in for t1:"));
  // -xterm is the last argument written, so once it is there the list is complete.
  ASSERT_TRUE(LaunchArea::wait_for(a.link("t1") + "/standin.args", "-xterm"));
  const auto argv = split_lines(read_file(a.link("t1") + "/standin.args"));
  // Skips the test name, -execute and the encoded word.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 3, argv.end()),
            (std::vector<std::string>{"-debug", "2", "-xterm"}));
}

TEST(LaunchTest, NoDisksRunsUnderTheSource) {
  LaunchArea a;
  a.area.configdat->remove_section("disks");
  const int id = a.add(a.run2, "t1", "", "NOT_STARTED", "n/a");
  // Kept here because the work area is expected inside the source directory when there is no disk.
  const std::string src = a.source("t1");
  const std::string err = a.launch(id, "t1", {}, nullptr, nullptr, src);
  EXPECT_NE(
      err.find(
          "WARNING: No disk work area specified - running in the test directory under tmp_run"),
      std::string::npos)
      << err;
  ASSERT_TRUE(LaunchArea::wait_for(src + "/tmp_run/zv_launch.log", "stand-in")) << err;
  EXPECT_EQ(read_file(src + "/tmp_run/zv_launch.log"), "stand-in for t1:\n");
  // The test's directory is tmp_run, not the table's placeholder.
  const db::test row = a.row(a.run2, id);
  EXPECT_EQ(row.rundir, src + "/tmp_run");
  EXPECT_EQ(row.shortdir, src + "/tmp_run");
}

TEST(LaunchTest, PrecleanCallsTheRemovalHook) {
  LaunchArea a;
  std::vector<std::string> removed;
  // A copy of the current hooks with one replaced; ScopedHooks puts it in force for the rest of
  // the scope.
  auto h = launch::orchestration::hooks();
  h.remove_test_directory = [&](const db::test& row, const std::string& mode, const zelvar::area&) {
    removed.push_back(row.rundir + " " + mode);
  };
  launch::orchestration::ScopedHooks scoped(h);
  args::set_arg("-preclean", "#t");
  // The run directory "n/a" marks a test that has not run yet, so there is nothing to clean and
  // the hook must not be called.
  const int fresh = a.add(a.run2, "t1", "", "NOT_STARTED", "n/a", "", "n/a");
  std::string err = a.launch(fresh, "t1");
  EXPECT_EQ(err.find("preclean"), std::string::npos) << err;
  EXPECT_TRUE(removed.empty());
  const std::string old = a.dir / "old-run-dir";
  const int ran = a.add(a.run2, "t3", "", "COMPLETED", "PASS", "", old);
  err = a.launch(ran, "t3");
  EXPECT_NE(err.find("attempting to preclean directory " + old + " for test t3/"),
            std::string::npos)
      << err;
  // The hook gets the directory recorded by the earlier run, together with the mode, exactly once.
  EXPECT_EQ(removed, std::vector<std::string>{old + " remove-data-only"});

  // Until run orchestration installs its own, the hook removes nothing.
  h.remove_test_directory = nullptr;
  // Nested inside the first ScopedHooks, so the two are undone in reverse order.
  launch::orchestration::ScopedHooks defaults(h);
  const int other = a.add(a.run2, "t4", "", "COMPLETED", "PASS", "", old);
  err = a.launch(other, "t4");
  EXPECT_NE(err.find("ERROR: test directory removal is not available in this program\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(removed.size(), 1u);
}

TEST(LaunchTest, HostileButLegalNames) {
  LaunchArea a;
  // Registers a run whose name contains a space, and closes the handle before the launch opens the
  // database for itself.
  auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, a.area), true);
  const int run = static_cast<int>(db::register_run(*h, a.area, {{"SYSTEM", "a"}, {"RELEASE", "b"}},
                                                    "run two", "new", "n/a", "me")
                                       .value_or(0));
  db::close_all(*h, a.area);
  ASSERT_GT(run, 0);
  // A shell that saw this item unquoted would run the touch and leave a file X in its current
  // directory, while the test would get a different name.
  const int id = a.add(run, "t1", "$(touch X)", "NOT_STARTED", "n/a");
  const std::string src = a.dir / "src dir/t1";
  zvtest::write_file(src + "/file1", "one\n");
  // Moves to the scratch directory, so that a stray X would land in a place that is checked below.
  zvtest::ScopedCwd here(a.dir.path);
  const std::string err =
      a.launch(id, "t1", {{"V", "$(touch X)"}}, nullptr, nullptr, src, run, "run two");
  const std::string work = a.link("t1", "$(touch X)", "run two");
  ASSERT_TRUE(LaunchArea::wait_for(work + "/zv_launch.log", "stand-in")) << err;
  EXPECT_EQ(split_lines(read_file(work + "/standin.args")).at(0), "t1:$(touch X)") << err;
  for (const auto& d : {a.dir.str(), a.area.path, a.area.path + "/logs", work})
    EXPECT_FALSE(fs::exists(d + "/X")) << d;
}

TEST(LaunchTest, NoWorkAreaOrLaunchDirectoryFailsTheTest) {
  LaunchArea a;
  // The item ".." would lead out of the test's directory. It is refused before anything is
  // started, and the reason is kept in the row's comment.
  const int refused = a.add(a.run2, "t1", "..", "NOT_STARTED", "n/a");
  bool ok = false;
  std::string err = a.launch(refused, "t1", {{"V", ".."}}, nullptr, &ok);
  // True although the test failed: the failure has been recorded, and the caller can carry on with
  // the next test.
  EXPECT_TRUE(ok);
  EXPECT_NE(err.find("ERROR: no work area for test t1:.., not launching it"), std::string::npos)
      << err;
  db::test row = a.row(a.run2, refused);
  EXPECT_EQ(row.state + "/" + row.status + " " + row.comment,
            "COMPLETED/FAIL Failed to create work area: \"..\" is not a usable directory name");

  // launchdir names the directory the command starts in; when it is missing the test fails and the
  // program is not run, which the absent standin.args confirms.
  a.area.configdat->set("setup", "launchdir", a.dir / "no-such-dir");
  const int id = a.add(a.run2, "t2", "", "NOT_STARTED", "n/a");
  err = a.launch(id, "t2", {}, nullptr, &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(err.find("ERROR: launch directory " + (a.dir / "no-such-dir") +
                     " does not exist, not launching test t2:"),
            std::string::npos)
      << err;
  row = a.row(a.run2, id);
  EXPECT_EQ(row.state + "/" + row.status + " " + row.comment,
            "COMPLETED/FAIL Launch directory missing");
  EXPECT_FALSE(fs::exists(a.link("t2") + "/standin.args"));
}

// A scheduler learns of a test's end from its process too, not only from the
// run's file (which a run server may write back later): the end of a
// command started without waiting names its test and wakes the waits.
TEST(LaunchTest, TheEndOfATestStartedWithoutWaitingIsTold) {
  LaunchArea a;
  a.area.configdat->set("setup", "launchwait", "no");
  // Other tests' commands may end meanwhile: only these names count.
  const auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // Created before the launch, so that it is already there if the command ends quickly.
  launch::EndedLaunches ended;
  a.launch(a.add(a.run2, "told", "", "NOT_STARTED", "n/a"), "told");
  std::vector<std::string> names;
  // take() may also hand over the names of other commands, so the names are gathered over the
  // rounds until this one turns up or 300 rounds have passed.
  for (int i = 0; i < 300 && !has(names, "told"); ++i) {
    zv::clock::wait_for_event(0.1);
    const auto more = ended.take();
    names.insert(names.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(has(names, "told"));
}

TEST(LaunchTest, LaunchesThatDoNotWaitLeaveNoZombies) {
  LaunchArea a;
  a.area.configdat->set("setup", "launchwait", "no");
  for (int i = 0; i < 20; ++i) {
    const std::string name = "t" + std::to_string(i);
    a.launch(a.add(a.run2, name, "", "NOT_STARTED", "n/a"), name);
  }
  bool zombies = true;
  // A child that has just ended is a zombie until its parent collects it, so one sighting proves
  // nothing. Only zombies still seen after 500 rounds, 10 ms or more apart, fail the test.
  for (int i = 0; i < 500 && zombies; ++i) {
    // Lists the state of this process's direct children; a state containing Z is a child that
    // ended but has not been waited for.
    const auto ps =
        common::run_argv_to_list({"ps", "--ppid", std::to_string(::getpid()), "-o", "stat="});
    zombies = false;
    for (const auto& l : ps.lines)
      if (l.find('Z') != std::string::npos) zombies = true;
    if (zombies) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(zombies);
}

TEST(LaunchTest, BatchLauncherRunsTheJobLater) {
  LaunchArea a;
  // The job runs in a background subshell with all its streams redirected, so the launcher can end
  // at once and the log holds nothing but the submission line.
  a.stand_in("batch",
             "echo \"Submitted batch job 7\"\n"
             "( sleep 0.2; \"$@\" ) > \"$ZV_TEST_RUN_DIR/job.out\" 2>&1 </dev/null &\n");
  a.area.configdat->set("jobtools", "launcher", a.bin + "/batch");
  const int id = a.add(a.run2, "t1", "", "NOT_STARTED", "n/a");
  a.launch(id, "t1");
  // The launch waited for the launcher but not for the job, whose output turns up later in a file
  // of its own.
  EXPECT_EQ(read_file(a.link("t1") + "/zv_launch.log"), "Submitted batch job 7\n");
  EXPECT_TRUE(LaunchArea::wait_for(a.link("t1") + "/job.out", "stand-in for t1:"));
}

// The README's sbatch wrapper quotes the words once more for the batch
// system's shell: a stand-in sbatch runs its --wrap text as sbatch would.
TEST(LaunchTest, SbatchWrapperKeepsTheWordsIntact) {
  LaunchArea a;
  // Picks out the three options it needs, then runs the wrapped text through sh -c in the given
  // directory, which is the extra round of shell parsing the quoting has to survive.
  a.stand_in("sbatch",
             "for a in \"$@\"; do case \"$a\" in\n"
             "  --wrap=*) wrap=\"${a#--wrap=}\";; --output=*) out=\"${a#--output=}\";;\n"
             "  --chdir=*) dir=\"${a#--chdir=}\";; esac; done\n"
             "echo \"Submitted batch job 7\"\n"
             "( cd \"$dir\" && sh -c \"$wrap\" ) > \"$out\" 2>&1 </dev/null &\n");
  // Put first in PATH so that the wrapper finds this sbatch before an installed one.
  a.env.set("PATH", a.bin + ":" + zvtest::env("PATH").value_or("/usr/bin:/bin"));
  a.area.configdat->set("jobtools", "launcher",
                        std::string(ZV_SOURCE_DIR) + "/examples/launchers/zv-sbatch");
  // The quote, the space and the command substitution each break if any layer quotes the words
  // wrongly.
  const int id = a.add(a.run2, "t1", "it's $(touch X)", "NOT_STARTED", "n/a");
  zvtest::ScopedCwd here(a.dir.path);
  a.launch(id, "t1", {{"V", "it's $(touch X)"}});
  const std::string work = a.link("t1", "it's $(touch X)");
  EXPECT_EQ(read_file(work + "/zv_launch.log"), "Submitted batch job 7\n");
  ASSERT_TRUE(LaunchArea::wait_for(work + "/zv_sbatch.out", "stand-in for"));
  EXPECT_EQ(split_lines(read_file(work + "/standin.args")).at(0), "t1:it's $(touch X)");
  EXPECT_EQ(read_file(work + "/standin.cwd"), a.area.path + "/logs\n");
  for (const auto& d : {a.dir.str(), a.area.path + "/logs", work})
    EXPECT_FALSE(fs::exists(d + "/X")) << d;
}

namespace {

// True only when sbatch is found and sinfo reports at least one idle node. An exception, such as
// from a sinfo that cannot be started, counts as not available, so the test is skipped and not
// failed.
bool slurm_idle() {
  try {
    if (common::shell_capture("command -v sbatch").status != 0) return false;
    const auto r = common::run_argv_capture({"sinfo", "-h", "-o", "%t"});
    for (const auto& l : r.lines)
      if (l.find("idle") != std::string::npos) return true;
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

TEST(LaunchTest, SlurmRunsTheTestThroughTheWrapper) {
  if (!slurm_idle()) GTEST_SKIP() << "Slurm not available";
  LaunchArea a;
  a.area.configdat->set("jobtools", "launcher",
                        std::string(ZV_SOURCE_DIR) + "/examples/launchers/zv-sbatch");
  const int id = a.add(a.run2, "t1", "it's $(touch X)", "NOT_STARTED", "n/a");
  zvtest::ScopedCwd here(a.dir.path);
  a.launch(id, "t1", {{"V", "it's $(touch X)"}});
  const std::string work = a.link("t1", "it's $(touch X)");
  EXPECT_NE(read_file(work + "/zv_launch.log").find("Submitted batch job "), std::string::npos)
      << read_file(work + "/zv_launch.log");
  // 6000 tries of 10 ms give a real queue at least a minute to start the job, against 5 seconds by
  // default.
  ASSERT_TRUE(LaunchArea::wait_for(work + "/standin.args", "-execute", 6000));
  EXPECT_EQ(split_lines(read_file(work + "/standin.args")).at(0), "t1:it's $(touch X)");
  ASSERT_TRUE(LaunchArea::wait_for(work + "/zv_sbatch.out", "stand-in for"));
  for (const auto& d : {a.dir.str(), a.area.path + "/logs", work})
    EXPECT_FALSE(fs::exists(d + "/X")) << d;
}

// A command that cannot be started fails its test, and the run goes on.
TEST(LaunchTest, StartWithoutResultFailsTheTest) {
  // Run in a child so that a launch that ended the whole process would be noticed: "still running"
  // is printed only if both launches returned.
  const zvtest::ChildResult r = zvtest::run_in_child([] {
    LaunchArea a;
    a.area.configdat->set("jobtools", "useshell", "no");
    a.area.configdat->set("setup", "executable", a.dir / "no-such-zelvar");
    for (const char* wait : {"yes", "no"}) {
      a.area.configdat->set("setup", "launchwait", wait);
      // The item carries the setting's name, which gives each round its own row and work area.
      const int id = a.add(a.run2, "t1", wait, "NOT_STARTED", "n/a");
      bool ok = false;
      a.launch(id, "t1", {{"W", wait}}, nullptr, &ok);
      // Read at once in both rounds: a command that cannot be started is known before launch_test
      // returns, even with launchwait set to no.
      const db::test row = a.row(a.run2, id);
      std::printf("%s: %d %s/%s %s\n", wait, ok, row.state.c_str(), row.status.c_str(),
                  row.comment.c_str());
    }
    std::fputs("still running\n", stdout);
  });
  EXPECT_TRUE(r.exited) << r.out << r.err;
  EXPECT_NE(r.out.find("ERROR: Failed to run "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("no-such-zelvar t1:yes -execute "), std::string::npos) << r.out;
  for (const char* wait : {"yes", "no"})
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(std::string(wait) + ": 1 COMPLETED/FAIL Launch failed: cannot "
                                              "start /[^ ]*/no-such-zelvar: No such file "
                                              "or directory")))
        << r.out;
  EXPECT_NE(r.out.find("still running"), std::string::npos) << r.out;
}

// A launcher that starts but fails is a failed launch, waiting or not; the
// comment gives its status and the last line it printed.
TEST(LaunchTest, FailingLauncherFailsTheTest) {
  LaunchArea a;
  // One line goes to standard output and the last to standard error; both are captured, so "cannot
  // submit" is the line quoted in the comment, along with status 3.
  a.stand_in("launcher", "echo first line\necho 'cannot submit' >&2\nexit 3\n");
  a.area.configdat->set("jobtools", "launcher", a.bin + "/launcher");
  for (const char* wait : {"yes", "no"}) {
    SCOPED_TRACE(wait);
    a.area.configdat->set("setup", "launchwait", wait);
    const std::string name = std::string("t_") + wait;
    const int id = a.add(a.run2, name, "", "NOT_STARTED", "n/a");
    bool ok = false;
    const std::string err = a.launch(id, name, {}, nullptr, &ok);
    EXPECT_TRUE(ok);
    std::string seen;
    // Without waiting, the failure is recorded after launch() has returned, so the row may still
    // say LAUNCHED at first. The loop stops as soon as it changes, or after about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      const db::test row = a.row(a.run2, id);
      seen = row.state + "/" + row.status + " " + row.comment;
      if (row.state != "LAUNCHED") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, "COMPLETED/FAIL Launch failed (status 3): cannot submit") << err;
  }
}
