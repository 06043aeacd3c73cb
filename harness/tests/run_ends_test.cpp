// Runs that end by themselves and say what happened: a killed prerequisite,
// a dead test left by an earlier run, a bad setting, a full disk, steps that
// are shell lists, broken section headers. Real runs of zelvar through the
// local launcher, each bounded by timeout(1) so that a hang is a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/support.hpp"

using zvtest::CommandResult;
using zvtest::shell_quote;

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A run area in a temporary directory that waits for its tests.
struct Area {
  zvtest::TempDir dir;
  std::string top = dir / "area";

  explicit Area(const std::string& setup = "", const std::string& more = "") {
    zvtest::write_file(top + "/zelvar.config",
                       "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree " + top +
                           "/links\nlaunchwait no\nrun-wait yes\nmax_concurrent_jobs 4\n" + setup +
                           "\n[server]\nrequired no\n\n[jobtools]\nlauncher nohup\n\n[disks]\n"
                           "disk0 " +
                           top + "/runs\n\n" + more);
    zvtest::write_file(top + "/runconfigs.config", "[a/b]\nGREETING hi\n");
    std::filesystem::create_directories(top + "/runs");
  }
  void test(const std::string& name, const std::string& testconfig) {
    zvtest::write_file(top + "/tests/" + name + "/testconfig", testconfig);
  }
  // zelvar with the arguments (shell words) from the area's top directory,
  // ended by timeout(1) (status 124) when it does not end by itself.
  CommandResult zelvar(const std::string& args, int limit = 120) {
    return zvtest::run_command(
        "cd " + shell_quote(top) + " && env -u ZV_RUN_AREA_HOME -u ZV_TARGET timeout -k 5 " +
        std::to_string(limit) + " " + shell_quote(ZV_ZELVAR_EXE) + " " + args + " < /dev/null");
  }
  CommandResult run(const std::string& name = "r1", int limit = 120) {
    return zelvar("-runtests % -target a/b -runname " + name, limit);
  }
  std::string sql(const std::string& db, const std::string& query) {
    return zvtest::sqlite3(top + "/links/.db/" + db, query).out;
  }
  // name|state|status|comment of every test of run 1 but the placeholder.
  std::string rows() {
    return sql("1.db",
               "SELECT testname, state, status, comment FROM tests WHERE testname <> "
               "'bogustest' ORDER BY testname, item_path;");
  }
};

}  // namespace

// A prerequisite that its run-time limit kills has failed: the test waiting
// on it is not started, and the run ends. The kill says why it came.
TEST(RunEnds, AKilledPrerequisiteIsAFailedOne) {
  Area a;
  a.test("slow", "[requirements]\nruntimelim 3s\n\n[ezsteps]\nwait sleep 30\n");
  a.test("after_slow", "[requirements]\nwaiton slow\n\n[ezsteps]\nx echo hi\n");
  const CommandResult r = a.run();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.rows(),
            "after_slow|NOT_STARTED|PREQ_FAIL|Failed to run due to failed prerequisites\n"
            "slow|KILLED|KILLED|run time limit of 3s exceeded\n")
      << r.out;
}

// A step is a shell command line: lists, exits and conditions mean what
// they say.
TEST(RunEnds, AStepRunsWhatItSays) {
  Area a;
  a.test("list", "[ezsteps]\ns1 echo one; exit 3\n");
  a.test("and", "[ezsteps]\ns1 false && echo no\n");
  a.test("both", "[ezsteps]\ns1 echo a > a.txt && echo b >> a.txt\ns2 grep -q b a.txt\n");
  a.test("or", "[ezsteps]\ns1 false || true\n");
  const CommandResult r = a.run();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.rows(),
            "and|COMPLETED|FAIL|Failed at step s1\n"
            "both|COMPLETED|PASS|\n"
            "list|COMPLETED|FAIL|Failed at step s1\n"
            "or|COMPLETED|PASS|\n")
      << r.out;
}

// A variable of [env-override] that cannot be set is reported and skipped;
// the test runs with the others.
TEST(RunEnds, ABadSettingIsReportedAndTheTestRuns) {
  Area a("", "[env-override]\nA=B value\nGOOD yes\n");
  a.test("t1", "[ezsteps]\ns1 test \"$GOOD\" = yes\n");
  const CommandResult r = a.run();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.rows(), "t1|COMPLETED|PASS|\n") << r.out;
  const std::string log = zvtest::read_file(a.top + "/runs/a/b/r1/t1/zv_launch.log");
  EXPECT_TRUE(has(log, "ERROR: bad value for setenv, key=A=B, value=value")) << log;
}

// A section header without its closing bracket fails the test instead of
// leaving it without steps (and passing); the run goes on.
TEST(RunEnds, ABrokenSectionHeaderFailsTheTest) {
  Area a;
  a.test("broken_header", "[ezsteps\ns1 false\n");
  a.test("fine", "[ezsteps]\ns1 true\n");
  const CommandResult r = a.run();
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string text =
      a.top + "/tests/broken_header/testconfig:1: section header without a closing ]";
  EXPECT_EQ(a.rows(), "broken_header|COMPLETED|FAIL|" + text + "\nfine|COMPLETED|PASS|\n") << r.out;
  EXPECT_TRUE(has(r.out, "WARNING: " + text)) << r.out;
  EXPECT_FALSE(std::filesystem::exists(a.top + "/runs/a/b/r1/broken_header/zv_launch.log"));
}

// A run that ends with an error puts the test it launched and that never
// started back to NOT_STARTED, and its task is ended, not left running.
TEST(RunEnds, ARunThatFailsLeavesNoTestLaunched) {
  Area a;
  zvtest::write_file(a.top + "/zelvar.config", zvtest::read_file(a.top + "/zelvar.config") +
                                                   "\n[disks]\ndisk0 " + a.top + "/no-such-disk\n");
  a.test("t1", "[ezsteps]\ns1 true\n");
  a.test("t2", "[ezsteps]\ns1 true\n");
  const CommandResult r = a.run();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: No valid disks found")) << r.out;
  EXPECT_EQ(a.rows(), "t1|NOT_STARTED|n/a|\nt2|NOT_STARTED|n/a|\n") << r.out;
  EXPECT_EQ(a.sql("main.db", "SELECT state FROM tasks_queue;"), "killed\n");
}

// After kill -9 of a run and of its tests, the next run of the same target
// and name marks the dead test INCOMPLETE at once, names it, fails the test
// that waited on it and ends.
TEST(RunEnds, TheRunAfterACrashDoesNotWaitOnDeadTests) {
  Area a;
  a.test("long", "[ezsteps]\ns1 sleep 120\n");
  a.test("after", "[requirements]\nwaiton long\n\n[ezsteps]\ns1 true\n");
  const std::string work = a.top + "/runs/a/b/r1/long";
  // The run in the background; its id and those of the test's process and
  // step, killed by id once the test runs.
  const CommandResult crash = zvtest::run_command(
      "cd " + shell_quote(a.top) + " && (env -u ZV_RUN_AREA_HOME " + shell_quote(ZV_ZELVAR_EXE) +
      " -runtests % -target a/b -runname r1 > first.out 2>&1 < /dev/null & echo $! > run.pid);"
      " for i in $(seq 1 300); do st=$([ -s links/.db/1.db ] && sqlite3 -readonly links/.db/1.db "
      "\"SELECT state FROM tests WHERE "
      "testname='long'\" 2>/dev/null); e=$(cut -s -d' ' -f2 " +
      shell_quote(work + "/zelvar.process") +
      " 2>/dev/null); [ \"$st\" = RUNNING ] && [ -n \"$e\" ] && s=$(pgrep -P $e) && break;"
      " sleep 0.1; done; kill -9 $(cat run.pid) $e $s");
  ASSERT_EQ(crash.code, 0) << crash.out;
  ASSERT_EQ(a.sql("1.db", "SELECT state FROM tests WHERE testname='long';"), "RUNNING\n")
      << zvtest::read_file(a.top + "/first.out");
  const CommandResult r = a.run("r1", 60);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "WARNING: test long ended without recording its end (its process "))
      << r.out;
  EXPECT_EQ(a.rows(),
            "after|NOT_STARTED|PREQ_FAIL|Failed to run due to failed prerequisites\n"
            "long|INCOMPLETE|n/a|\n")
      << r.out;
}

// A test whose process still runs is not run a second time beside it in
// its work area: the second launch (here -force of a second run of the same
// target and run name) ends at once and says so, the first goes on to
// record the test's end, and the steps ran once.
TEST(RunEnds, ATestStillRunningIsNotRunTwiceInItsWorkArea) {
  Area a;
  const std::string starts = shell_quote(a.dir / "starts"), go = shell_quote(a.dir / "go");
  a.test("long", "[ezsteps]\ns1 echo $$ >> " + starts + "; for i in $(seq 1200); do [ -e " + go +
                     " ] && exit 0; sleep 0.1; done; exit 1\n");
  const std::string log = a.top + "/runs/a/b/r1/long/zv_launch.log";
  const auto background = [&](const std::string& args, const std::string& out) {
    return "(env -u ZV_RUN_AREA_HOME -u ZV_TARGET timeout -k 5 200 " + shell_quote(ZV_ZELVAR_EXE) +
           " " + args + " > " + out + " 2>&1 < /dev/null; echo $? > " + out + ".status) &";
  };
  // Both runs in the background, the second once the test runs; the test
  // is let go once the second launch has ended, or after a bound.
  const CommandResult r = zvtest::run_command(
      "cd " + shell_quote(a.top) + " || exit 1; " +
      background("-runtests % -target a/b -runname r1", "first.out") +
      " for i in $(seq 600); do [ -s " + starts + " ] && break; sleep 0.1; done; " +
      background("-runtests % -target a/b -runname r1 -force", "second.out") +
      " for i in $(seq 600); do grep -q 'is running already' " + shell_quote(log) +
      " 2>/dev/null && break; sleep 0.1; done; touch " + go +
      "; for i in $(seq 1200); do [ -s first.out.status ] && [ -s second.out.status ] && "
      "break; sleep 0.1; done; cat first.out.status second.out.status");
  EXPECT_EQ(r.out, "0\n0\n") << zvtest::read_file(a.top + "/first.out")
                             << zvtest::read_file(a.top + "/second.out");
  EXPECT_EQ(zvtest::split_lines(zvtest::read_file(a.dir / "starts")).size(), 1u)
      << zvtest::read_file(log);
  EXPECT_TRUE(has(zvtest::read_file(log), "ERROR: test long is running already in " + a.top +
                                              "/links/a/b/r1/long (process "))
      << zvtest::read_file(log);
  EXPECT_EQ(a.rows(), "long|COMPLETED|PASS|\n") << zvtest::read_file(a.top + "/second.out");
}

// -rerun runs a test again once per run, not once per pass: a fresh run
// with it launches the failing test once, and so does a second run.
TEST(RunEnds, RerunRunsATestAgainOnce) {
  Area a;
  a.test("broken", "[ezsteps]\ns1 false\n");
  a.test("fine", "[ezsteps]\ns1 true\n");
  const auto launches = [](const std::string& out, const std::string& test) {
    int n = 0;
    for (const auto& line : zvtest::split_lines(out))
      if (line.rfind("Launching ", 0) == 0 && line.size() > test.size() &&
          line.compare(line.size() - test.size() - 1, std::string::npos, "/" + test) == 0)
        ++n;
    return n;
  };
  const CommandResult first = a.zelvar("-runtests % -target a/b -runname r1 -rerun FAIL");
  EXPECT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(launches(first.out, "broken"), 1) << first.out;
  const CommandResult again = a.zelvar("-runtests % -target a/b -runname r1 -rerun FAIL");
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(launches(again.out, "broken"), 1) << again.out;
  EXPECT_EQ(launches(again.out, "fine"), 0) << again.out;
  EXPECT_EQ(a.rows(), "broken|COMPLETED|FAIL|Failed at step s1\nfine|COMPLETED|PASS|\n");
}

// A run area on a full disk: the step fills it, the launched tests cannot
// write their ends, and the run ends with the reason and a non-zero status
// instead of waiting for ever; the databases stay intact. The run writes
// its files itself (no server): a run server that holds the run when the
// disk fills ends the run on the next launch's disk check instead, which
// names the full disk too.
TEST(RunEnds, AFullDiskEndsTheRunWithTheReason) {
  zvtest::TempDir mount_dir;
  const std::string where = mount_dir / "disk";
  std::filesystem::create_directories(where);
  const CommandResult mounted =
      zvtest::run_command("mount -t tmpfs -o size=2m tmpfs " + shell_quote(where));
  if (mounted.code != 0) GTEST_SKIP() << "SKIPPED: cannot mount a tmpfs here: " << mounted.out;
  struct Unmount {
    std::string dir;
    ~Unmount() {
      if (zvtest::run_command("umount " + shell_quote(dir)).code != 0)
        zvtest::run_command("umount -l " + shell_quote(dir));
    }
  } unmount{where};
  // One test at a time: the dead one holds the only place.
  const std::string area = where + "/area";
  zvtest::write_file(area + "/runconfigs.config", "[a/b]\nGREETING hi\n");
  zvtest::write_file(area + "/zelvar.config",
                     "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree " + area +
                         "/links\nlaunchwait no\nrun-wait yes\nminspace 0\n\n[server]\nrequired "
                         "no\n\n[jobtools]\nlauncher nohup\n\n[disks]\ndisk0 " +
                         area + "/runs\n");
  std::filesystem::create_directories(area + "/runs");
  zvtest::write_file(area + "/tests/big/testconfig",
                     "[ezsteps]\ns1 head -c 3000000 /dev/zero > big.bin\n");
  zvtest::write_file(area + "/tests/small/testconfig", "[ezsteps]\ns1 true\n");
  const CommandResult r = zvtest::run_command(
      "cd " + shell_quote(area) +
      " && env -u ZV_RUN_AREA_HOME ZV_PROGRAM_OPRELAY=/nonexistent timeout -k 5 200 " +
      shell_quote(ZV_ZELVAR_EXE) + " -runtests % -target a/b -runname r1 < /dev/null");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.code, 124) << "the run did not end by itself";
  EXPECT_TRUE(has(r.out, "ERROR: disk full: no space left in " + area + "/links/.db")) << r.out;
  for (const char* db : {"/links/.db/main.db", "/links/.db/1.db"})
    EXPECT_EQ(
        zvtest::sqlite3(area + db, "PRAGMA integrity_check;").out,
        "ok\n")
        << db;
}

// A launched test that outlives its run (no wait for it) holds the last
// connections to the area's databases when it ends (no server: the test does
// its own writes), and leaves their write-ahead logs to the next opener
// instead of folding them in: the next reader and the next run find its end.
TEST(RunEnds, ATestThatOutlivesItsRunLeavesItsEndToTheNextOpener) {
  zvtest::TempDir marks;
  const std::string ended = marks.str() + "/ended";
  zvtest::write_file(marks.str() + "/launch", "#!/bin/sh\n\"$@\"\n: > " + ended + "\n");
  ASSERT_EQ(::chmod((marks.str() + "/launch").c_str(), 0755), 0);
  Area a("journal wal\n");
  // The run does not wait for its tests; the launcher is the wrapper.
  std::string config = zvtest::read_file(a.top + "/zelvar.config");
  config.replace(config.find("run-wait yes"), 12, "run-wait no");
  config.replace(config.find("launcher nohup"), 14, "launcher " + marks.str() + "/launch");
  zvtest::write_file(a.top + "/zelvar.config", config);
  a.test("t1", "[ezsteps]\ns1 sleep 1\n");
  a.test("t2", "[requirements]\nwaiton t1\n\n[ezsteps]\ns1 true\n");
  // Its output to a file: the launched test keeps a pipe open until it ends.
  auto without_server = [&](const std::string& args) {
    const std::string out = marks.str() + "/out";
    CommandResult r = zvtest::run_command(
        "cd " + shell_quote(a.top) +
        " && env -u ZV_RUN_AREA_HOME ZV_PROGRAM_OPRELAY=/nonexistent/oprelay timeout -k 5 120 " +
        shell_quote(ZV_ZELVAR_EXE) + " " + args + " < /dev/null > " + shell_quote(out) + " 2>&1");
    r.out = zvtest::read_file(out);
    return r;
  };
  const CommandResult first = without_server("-runtests t1 -target a/b -runname r1");
  ASSERT_EQ(first.code, 0) << first.out;
  // Still going when its run ended (its step takes a second).
  EXPECT_NE(a.rows(), "t1|COMPLETED|PASS|\n") << first.out;
  // The launcher marks the launched test's end once its process is gone.
  for (int i = 0; i < 6000 && !std::filesystem::exists(ended); ++i) ::usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(ended)) << "the launched test did not end";
  EXPECT_EQ(a.rows(), "t1|COMPLETED|PASS|\n");
  const CommandResult second = without_server("-runtests t2 -target a/b -runname r1 -run-wait");
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(a.rows(), "t1|COMPLETED|PASS|\nt2|COMPLETED|PASS|\n") << second.out;
}
