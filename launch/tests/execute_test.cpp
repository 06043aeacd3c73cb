/*
 * Runs the harness's -execute step for tests recorded in a scratch run area and checks the exit
 * status, the messages, the test's row and the files saved in the work area. A case adds a row in
 * a chosen state, encodes a CmdInfo with its id into one word, and hands the word to the real
 * program or to launch::execute in a forked child with a run stage of its own. Results come back
 * through the run's database, so the rows are read again after the command. The last test goes
 * through launch_test instead and polls the row, since the program then runs in the background.
 */
#include "launch/execute.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/args.hpp"
#include "common/config_write.hpp"
#include "launch/cmdinfo.hpp"
#include "launch/tests/execute_fixture.hpp"
#include "platform/clock.hpp"

using zvtest::shell_quote;

TEST(Execute, WordsThatDoNotDecodeAndTestsNotLaunched) {
  ExecuteArea a;
  const int running = a.add(a.run2, "t1", "", "RUNNING", "n/a", "was running");
  const db::test before = a.row(a.run2, running);

  auto bad = a.run("%%%not-a-word");
  EXPECT_EQ(bad.code, 0) << bad.out;
  EXPECT_NE(bad.out.find("ERROR: received bad encoded string"), std::string::npos) << bad.out;
  // A word that does not decode ends the program before it looks at any test state, hence no
  // "cannot proceed" and status 0.
  EXPECT_EQ(bad.out.find("cannot proceed"), std::string::npos) << bad.out;

  auto r = a.run(launch::encode_cmdinfo(a.info(running)));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ERROR: test state is RUNNING, cannot proceed"), std::string::npos) << r.out;
  const db::test after = a.row(a.run2, running);
  EXPECT_EQ(after.state, "RUNNING");
  EXPECT_EQ(after.comment, "was running");
  // The unchanged time shows that the row was left alone, not rewritten with the same state and
  // comment.
  EXPECT_EQ(after.event_time, before.event_time);

  // A test that cannot see its LAUNCHED mark (no record, or NOT_STARTED
  // from a file behind the run's server) ends non-zero, so that its
  // launcher fails it; a test taken over since (RUNNING above) ends 0.
  const int lagging = a.add(a.run2, "t2", "", "NOT_STARTED", "n/a");
  auto behind = a.run(launch::encode_cmdinfo(a.info(lagging)));
  EXPECT_EQ(behind.code, 1) << behind.out;
  EXPECT_NE(behind.out.find("ERROR: test state is NOT_STARTED, cannot proceed"), std::string::npos)
      << behind.out;
  EXPECT_EQ(a.row(a.run2, lagging).state, "NOT_STARTED");

  auto none = a.run(launch::encode_cmdinfo(a.info(99999)));
  EXPECT_EQ(none.code, 1) << none.out;
  EXPECT_NE(none.out.find("ERROR: no record for test-id=99999 in run-id=" + std::to_string(a.run2) +
                          ", cannot proceed"),
            std::string::npos)
      << none.out;
  // All the attempts above share this work area, so the one absent file shows that none of them
  // got as far as saving an environment.
  EXPECT_FALSE(std::filesystem::exists(a.work + "/zelvar.sh"));
}

TEST(Execute, LaunchedTestGetsItsStateMetaInformationAndEnvironment) {
  ExecuteArea a;
  // The target's section overrides [default] by variable: FOO becomes from-target, while ONLYDEF,
  // given only in [default], still comes through.
  zvtest::write_file(a.area.path + "/runconfigs.config",
                     "[default]\nFOO from-default\nHOMEDIR $HOME/sub\nONLYDEF d\n\n"
                     "[a/b]\nFOO from-target\n");
  const int id = a.add(a.run2, "t1", "", "LAUNCHED", "n/a");
  launch::CmdInfo c = a.info(id);
  c.itemdat = {{"SIZE", "10"}, {"MODE", "fast"}};
  // Pairs are separated by commas, and the empty one between ZA and ZB is dropped. Only a pair
  // with one "=" and a value is set: ZC has no "=", ZD has two and ZE has nothing after it, so
  // these three stay unset below, although the debug line lists them.
  c.set_vars = "ZA=1,,ZB=2,ZC,ZD=x=y,ZE=";
  c.env_ovrd = {{"OVR_ONE", "ov1"}};
  const std::string word = launch::encode_cmdinfo(c);
  const std::int64_t started = zv::clock::now_seconds();

  auto r = a.run(word, "-debug 4");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("varpairs: (ZA=1 ZB=2 ZC ZD=x=y ZE=)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Exectuing t1 (id: " + std::to_string(id) + ") on "), std::string::npos)
      << r.out;

  // The set-up's REMOTEHOSTSTART (checked where the run stage begins) is
  // followed by the run job's RUNNING; nothing runs for this test, so its
  // completion passes it.
  const db::test row = a.row(a.run2, id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.status, "PASS");
  EXPECT_GE(row.event_time, started - 1);
  EXPECT_FALSE(row.host.empty());
  EXPECT_FALSE(row.uname.empty());
  EXPECT_GT(row.cpuload, -1.0);

  for (const char* f : {"/zelvar.sh", "/zelvar.csh"}) {
    struct stat st;
    // Owner read and write only: the files hold the whole environment and are meant to be sourced,
    // so they need no execute bit.
    ASSERT_EQ(::stat((a.work + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  const std::string csh = zvtest::read_file(a.work + "/zelvar.csh");
  EXPECT_NE(csh.find("\nsetenv ZV_TEST_NAME t1\n"), std::string::npos) << csh;
  // HOME and USER are written as comments, so a shell that sources the file keeps its own values
  // for them.
  EXPECT_NE(csh.find("# setenv HOME "), std::string::npos) << csh;
  EXPECT_NE(csh.find("# setenv USER "), std::string::npos) << csh;

  // What a test's own shell gets back from the saved environment.
  auto sourced = zvtest::run_command(
      "env -i HOME=/home/nobody /bin/bash -c " +
      shell_quote(". " + shell_quote(a.work + "/zelvar.sh") +
                  " && for v in ZA ZB ZC ZD ZE FOO ONLYDEF SIZE MODE OVR_ONE ZV_ITEM_INFO "
                  "ZV_ITEMPATH ZV_TEST_RUN_DIR ZV_TARGET ZV_RUNNAME ZV_TESTSUITENAME; do "
                  "echo \"$v=${!v-unset}\"; done; echo \"PATH=$PATH\"; echo \"HOMEDIR=$HOMEDIR\";"
                  " echo \"CMDINFO=$ZV_CMDINFO\""));
  // $HOME in HOMEDIR is expanded when the harness runs, so the saved value holds this process's
  // home and not the /home/nobody given to the sourcing shell.
  const std::string home = zvtest::env("HOME").value_or("");
  for (const std::string& line : std::vector<std::string>{
           "ZA=1", "ZB=2", "ZC=unset", "ZD=unset", "ZE=unset", "FOO=from-target", "ONLYDEF=d",
           "SIZE=10", "MODE=fast", "OVR_ONE=ov1", "ZV_ITEM_INFO=((SIZE 10) (MODE fast))",
           "ZV_ITEMPATH=10/fast", "ZV_TEST_RUN_DIR=" + a.work, "ZV_TARGET=a/b", "ZV_RUNNAME=r2",
           "ZV_TESTSUITENAME=area", "HOMEDIR=" + home + "/sub", "CMDINFO=" + word})
    EXPECT_NE(sourced.out.find(line + "\n"), std::string::npos) << line << "\n" << sourced.out;
  // The leading newline keeps ZV_ITEMPATH= from matching. When nothing is found, npos + 1 wraps
  // round to 0, which the next line tests for; otherwise the + 1 steps over the newline.
  const auto path_at = sourced.out.find("\nPATH=") + 1;
  ASSERT_NE(path_at, 0u);
  const std::string path = sourced.out.substr(path_at, sourced.out.find('\n', path_at) - path_at);
  const std::string tail = ":" + a.bindir;
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail) << path;
}

TEST(Execute, MissingWorkAreaFailsTheTest) {
  ExecuteArea a;
  const int id = a.add(a.run2, "t1", "", "LAUNCHED", "n/a");
  launch::CmdInfo c = a.info(id);
  // A missing work area is a failure the harness handles: it is recorded in the row and the
  // program still ends with 0, unlike the unhandled error in the next test.
  c.work_area = std::nullopt;
  auto r = a.run(launch::encode_cmdinfo(c));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(
      r.out.find("ERROR: required variable ZV_TEST_RUN_DIR does not have a valid value. Exiting"),
      std::string::npos)
      << r.out;
  const db::test row = a.row(a.run2, id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.status, "FAIL");
  EXPECT_EQ(row.comment, "Required variable ZV_TEST_RUN_DIR has no value");
}

// An error that no step handles reaches the harness program: one ERROR
// line and status 1.
TEST(Execute, UnhandledErrorEndsTheHarnessWithStatusOne) {
  ExecuteArea a;
  const int id = a.add(a.run2, "t1", "", "LAUNCHED", "n/a");
  launch::CmdInfo c = a.info(id);
  c.toppath = a.dir / "no/such/area";
  auto r = a.run(launch::encode_cmdinfo(c));
  EXPECT_EQ(r.code, 1) << r.out;
  // rfind with position 0 can match only at the very start, so this asks whether the output begins
  // with "ERROR: ".
  EXPECT_EQ(r.out.rfind("ERROR: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("no/such/area"), std::string::npos) << r.out;
  // The row keeps its LAUNCHED mark, so the exit status is what tells a launcher of the failure.
  EXPECT_EQ(a.row(a.run2, id).state, "LAUNCHED");
}

// The run script handed to the run stage, and the exit information it
// starts with.
TEST(Execute, RunScriptHandedToTheRunStage) {
  ExecuteArea a;
  zvtest::write_file(a.area.path + "/tests/t2/run.sh", "#!/bin/sh\n", true);
  zvtest::write_file(a.area.path + "/tests/t3/run.sh", "#!/bin/sh\n", false);
  zvtest::write_file(a.work + "/run.sh", "#!/bin/sh\n", false);
  struct Case {
    const char* test;
    std::optional<std::string> runscript;
    bool xterm;
    std::string expected;
  };
  // A script given with a directory is passed on as it is. A bare name becomes a full path when
  // the test's source directory has it as an executable file (t2), and stays bare when that file
  // is not executable (t3). With no script, -xterm gives "xterm" and its absence gives #f.
  const Case cases[] = {
      {"t1", "bin/run.sh", false, "bin/run.sh"},
      {"t2", "run.sh", false, a.area.path + "/tests/t2/run.sh"},
      {"t3", "run.sh", false, "run.sh"},
      {"t4", std::nullopt, true, "xterm"},
      {"t5", std::nullopt, false, "#f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const int id = a.add(a.run2, c.test, "", "LAUNCHED", "n/a");
    launch::CmdInfo info = a.info(id, c.test);
    info.runscript = c.runscript;
    auto r = a.in_child(launch::encode_cmdinfo(info), c.xterm);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The fields are joined by the run stage in ExecuteArea::in_child: state and status, script,
    // exit information, item path (empty here), ZV_ITEM_INFO, key names and the number of key
    // values.
    EXPECT_EQ(r.text, "REMOTEHOSTSTART/n/a|" + c.expected + "|(#t #t #t 0)||#f|SYSTEM,RELEASE|2")
        << r.err;
  }
  // The work area's bare run.sh may now be run by its user and group.
  struct stat st;
  ASSERT_EQ(::stat((a.work + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IXUSR | S_IXGRP), static_cast<mode_t>(S_IXUSR | S_IXGRP));
  EXPECT_EQ(st.st_mode & S_IXOTH, 0u);
}

// The way a run starts it: launch_test with the built harness program as
// the area's executable.
TEST(Execute, RealLaunchStartsTheHarnessProgram) {
  LaunchArea l;
  l.area.configdat->set("setup", "executable", ZV_ZELVAR_EXE);
  std::filesystem::create_directories(l.dir / "links/a/b/r2");
  // Written after the executable is set, so that the cached configuration names the real program
  // too.
  configf::write_alist(*l.area.configdat, l.dir / "links/a/b/r2/.zelvar.cfg");
  l.env.set("ZV_LINKTREE", l.dir / "links");
  l.env.set("ZV_PROGRAM_OPRELAY", "/nonexistent");
  const int id = l.add(l.run2, "t1", "", "NOT_STARTED", "n/a");
  bool ok = false;
  const std::string err = l.launch(id, "t1", {}, nullptr, &ok);
  EXPECT_TRUE(ok) << err;
  // The launch returns once the test runs in the background.
  db::test row = l.row(l.run2, id);
  // Waits at most about a minute, 600 rounds of 100 ms; the check after the loop then reports
  // whatever state was seen last.
  for (int i = 0; i < 600 && row.state != "COMPLETED"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    row = l.row(l.run2, id);
  }
  EXPECT_EQ(row.state, "COMPLETED") << err;
  EXPECT_TRUE(std::filesystem::exists(l.link("t1") + "/zelvar.sh"))
      << zvtest::read_file(l.link("t1") + "/zv_launch.log");
}
