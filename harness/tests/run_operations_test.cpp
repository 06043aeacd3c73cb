// The run operations of the harness program on a real run of the example
// area: printing, setting state and status, archive checks, waiting and
// removal, and the stop of a run that is still going.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.hpp"
#include "testing/support.hpp"

using zvtest::CommandResult;
using zvtest::shell_quote;
namespace fs = std::filesystem;

namespace {

std::string harness_dir() { return fs::path(ZV_ZELVAR_EXE).parent_path().string(); }

struct ExampleRun {
  zvtest::TempDir dir;
  std::string area = dir / "area";

  ExampleRun() {
    zvtest::run_command("cp -r " + shell_quote(ZV_SOURCE_DIR "/examples/area") + " " +
                        shell_quote(area));
    fs::create_directories(area + "/runs");
  }
  ~ExampleRun() {
    // The run's servers are this test's children's children: end them.
    const std::string pids = sql("monitor.db", "SELECT pid FROM servers WHERE state='running';");
    for (const auto& p : zvtest::split_lines(pids))
      if (!p.empty()) ::kill(std::stoi(p), SIGKILL);
  }
  std::string command(const std::string& args) const {
    return "cd " + shell_quote(area) + " && env -u ZV_RUN_AREA_HOME PATH=" +
           shell_quote(harness_dir()) + ":\"$PATH\" " + shell_quote(ZV_ZELVAR_EXE) + " " + args;
  }
  // The output goes through a file: the servers and tests that a run starts
  // inherit its streams and would hold a pipe open long after it ended.
  CommandResult zelvar(const std::string& args) const {
    const std::string out = dir / "out";
    CommandResult r = zvtest::run_command(command(args) + " > " + shell_quote(out) +
                                          " 2>&1 < /dev/null; rc=$?; cat " + shell_quote(out) +
                                          "; exit $rc");
    return r;
  }
  CommandResult on_run(const std::string& args) const {
    return zelvar(args + " -target linux/1.0 -runname r1");
  }
  // Read-only, and only once the file exists: an empty file made by the
  // query would be taken by the run for its database.
  std::string sql(const std::string& db, const std::string& q) const {
    const std::string file = area + "/links/.db/" + db;
    if (!fs::exists(file)) return "";
    CommandResult r =
        zvtest::sqlite3(file, q, "-readonly");
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // The run's server writes its copy back now and then: wait (bounded)
  // until the query gives what is expected.
  std::string eventually(const std::string& db, const std::string& q, const std::string& want,
                         int seconds = 60) const {
    std::string got;
    for (int i = 0; i < seconds * 10; ++i) {
      got = sql(db, q);
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }
  std::string states() const {
    return sql("1.db",
               "SELECT group_concat(s,' ') FROM (SELECT testname||'/'||item_path||':'||state||'/'||"
               "status AS s FROM tests WHERE testname!='bogustest' ORDER BY testname,item_path);");
  }
};

bool has(const CommandResult& r, const std::string& text) {
  return r.out.find(text) != std::string::npos;
}

}  // namespace

TEST(RunOperations, MissingTargetOrRunNameIsStatusThree) {
  zvtest::TempDir dir;
  for (const char* op : {"-remove-runs", "-set-state-status COMPLETED,PASS", "-archive save",
                         "-run-wait", "-print-run"}) {
    for (const char* rest : {"-runname r1", "-target linux/1.0"}) {
      CommandResult r = zvtest::run_command("cd " + shell_quote(dir.str()) + " && " +
                                            shell_quote(ZV_ZELVAR_EXE) + " " + op + " " + rest);
      EXPECT_EQ(r.code, 3) << op << " " << rest << "\n" << r.out;
      EXPECT_NE(r.out.find("ERROR: Missing required parameter for -"), std::string::npos) << r.out;
    }
  }
  CommandResult help = zvtest::run_command(shell_quote(ZV_ZELVAR_EXE) + " -h");
  for (const char* option : {"  -remove-runs ", "  -set-state-status ", "  -archive ",
                             "  -run-wait ", "  -print-run ", "  -testpatt ", "  -state ",
                             "  -status "})
    EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
}

TEST(RunOperations, OnAFinishedRunOfTheExampleArea) {
  ExampleRun x;
  CommandResult run = x.on_run("-runtests %");
  ASSERT_EQ(run.code, 0) << run.out;
  // broken fails on purpose and needs_broken, which waits on it, is not run.
  const std::string finished =
      "broken/:COMPLETED/FAIL build/:COMPLETED/PASS check_items/:COMPLETED/PASS "
      "check_items/large/fast:COMPLETED/PASS check_items/large/slow:COMPLETED/PASS "
      "check_items/small/fast:COMPLETED/PASS check_items/small/slow:COMPLETED/PASS "
      "hello/:COMPLETED/PASS needs_broken/:NOT_STARTED/PREQ_FAIL";
  ASSERT_EQ(x.eventually("1.db", "SELECT count(*) FROM tests WHERE state='COMPLETED';", "8"), "8")
      << x.states();

  CommandResult print = x.on_run("-print-run");
  EXPECT_EQ(print.code, 0) << print.out;
  EXPECT_TRUE(has(print, "Printing info for run linux/1.0, run=")) << print.out;

  // Malformed values end the command before any run is touched.
  CommandResult one_part = x.on_run("-set-state-status COMPLETED -testpatt %");
  EXPECT_EQ(one_part.code, 1) << one_part.out;
  EXPECT_TRUE(has(one_part, "ERROR: the parameter to -set-state-status is a comma delimited "
                            "string. E.g. COMPLETED,FAIL"))
      << one_part.out;
  CommandResult bogus = x.on_run("-archive bogus");
  EXPECT_EQ(bogus.code, 1) << bogus.out;
  EXPECT_TRUE(
      has(bogus, "ERROR: unrecognised sub command to -archive. Run \"zelvar\" to see help"))
      << bogus.out;
  EXPECT_FALSE(has(bogus, "Archiving/restoring")) << bogus.out;
  EXPECT_EQ(x.states(), finished);

  // The selected tests only, in the dashboard's forms of the selection.
  CommandResult set = x.on_run("-set-state-status COMPLETED,WARN -testpatt check_items/small/% "
                               ":state COMPLETED");
  EXPECT_EQ(set.code, 0) << set.out;
  EXPECT_TRUE(has(set, "Modifying state and staus for tests for run: linux/1.0 r1")) << set.out;
  CommandResult check = x.on_run("-print-run -testpatt check_items/% -status WARN");
  EXPECT_EQ(x.eventually("1.db", "SELECT count(*) FROM tests WHERE status='WARN';", "2"), "2")
      << x.states();
  EXPECT_EQ(x.sql("1.db", "SELECT group_concat(item_path) FROM tests WHERE status='WARN';"),
            "small/fast,small/slow");

  // Nothing running: the wait is over at once.
  CommandResult wait = x.on_run("-run-wait");
  EXPECT_EQ(wait.code, 0) << wait.out;

  // Part of the run: its launchers are left alone.
  CommandResult part = x.on_run("-remove-runs -testpatt hello%");
  EXPECT_EQ(part.code, 0) << part.out;
  EXPECT_TRUE(has(part, "not attempting to kill any run launcher processes as testpatt is hello%"))
      << part.out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(x.area + "/links/linux/1.0/r1/hello")));
  EXPECT_FALSE(fs::exists(x.area + "/runs/linux/1.0/r1/hello"));
  EXPECT_TRUE(fs::exists(x.area + "/runs/linux/1.0/r1/build"));
  EXPECT_NE(x.sql("main.db", "SELECT state FROM runs WHERE runname='r1';"), "deleted");

  CommandResult all = x.on_run("-remove-runs -testpatt %");
  EXPECT_EQ(all.code, 0) << all.out;
  EXPECT_TRUE(has(all, "Removing run: linux/1.0 r1 and related record")) << all.out;
  // Nothing of the run is left, its cached configuration and the
  // directories the harness made for items' parents included, and nothing
  // it made itself is reported.
  EXPECT_FALSE(fs::exists(fs::symlink_status(x.area + "/links/linux/1.0/r1"))) << all.out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(x.area + "/runs/linux/1.0/r1"))) << all.out;
  for (const auto& line : zvtest::split_lines(all.out))
    EXPECT_FALSE(line.rfind("WARNING", 0) == 0 && line.find(x.area) != std::string::npos)
        << line;
  EXPECT_TRUE(fs::is_directory(x.area + "/links/.db"));
  EXPECT_EQ(x.eventually("main.db", "SELECT state FROM runs WHERE runname='r1';", "deleted"),
            "deleted");
  EXPECT_EQ(x.eventually("1.db", "SELECT count(*) FROM tests WHERE state!='DELETED';", "0"), "0")
      << x.states();
}

TEST(RunOperations, RemovingALiveRunStopsItsLauncher) {
  ExampleRun x;
  zvtest::write_file(x.area + "/tests/slow/testconfig", "[ezsteps]\nnap sleep 25\n");
  common::SpawnRequest req;
  const std::string log = x.dir / "runner.log";
  req.argv = {"/bin/sh", "-c",
              x.command("-runtests slow -target linux/1.0 -runname r1") + " > " +
                  shell_quote(log) + " 2>&1"};
  // The shell's last command is the run itself (cd ... && exec ...).
  req.argv[2].replace(req.argv[2].find("&& env"), 6, "&& exec env");
  req.out = common::Stream::null;
  req.err = common::Stream::null;
  const pid_t runner = common::spawn(req).pid;
  ASSERT_GT(runner, 0);
  // Whatever happens below, the run does not outlive the test.
  struct Reap {
    pid_t pid;
    ~Reap() {
      int st = 0;
      if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
      }
    }
  } reap{runner};
  const std::string running =
      x.eventually("1.db", "SELECT state FROM tests WHERE testname='slow';", "RUNNING", 180);
  ASSERT_EQ(running, "RUNNING") << zvtest::read_file(log);

  CommandResult removed = x.on_run("-remove-runs -testpatt %");
  EXPECT_EQ(removed.code, 0) << removed.out;
  EXPECT_FALSE(has(removed, "not attempting to kill")) << removed.out;
  // The launching process ends, its task "killed".
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 600 && ended == 0; ++i) {
    ended = ::waitpid(runner, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ended, runner) << zvtest::read_file(log);
  if (ended == runner) reap.pid = -1;
  EXPECT_EQ(x.eventually("main.db",
                         "SELECT state FROM tasks_queue WHERE action='run-tests' ORDER BY id "
                         "LIMIT 1;",
                         "killed"),
            "killed");
  EXPECT_FALSE(fs::exists(fs::symlink_status(x.area + "/links/linux/1.0/r1/slow")));
  EXPECT_EQ(x.eventually("1.db", "SELECT state FROM tests WHERE testname='slow';", "DELETED"),
            "DELETED");
}

// A restore that bup refuses (the test's directory is still there and not
// empty) ends the command with status 1; bup's and git's own lines are in
// the archive's log, which the ERROR line names.
TEST(RunOperations, AFailedRestoreFails) {
  if (zvtest::run_command("command -v bup").code != 0) GTEST_SKIP() << "SKIPPED: no bup here";
  ExampleRun x;
  zvtest::write_file(x.area + "/zelvar.config", zvtest::read_file(x.area + "/zelvar.config") +
                                                    "\n[archive-disks]\na1 " + x.area + "/arch\n");
  fs::create_directories(x.area + "/arch");
  ASSERT_EQ(x.on_run("-runtests hello").code, 0);
  const CommandResult saved = x.on_run("-archive save -testpatt hello");
  ASSERT_EQ(saved.code, 0) << saved.out;
  EXPECT_FALSE(has(saved, "hint:")) << saved.out;
  const CommandResult restored = x.on_run("-archive restore -testpatt hello");
  EXPECT_EQ(restored.code, 1) << restored.out;
  EXPECT_FALSE(has(restored, "Traceback")) << restored.out;
  const std::string marker = "failed with exit code 1, see ";
  const auto at = restored.out.find(marker);
  ASSERT_NE(at, std::string::npos) << restored.out;
  const std::string log =
      restored.out.substr(at + marker.size(), restored.out.find('\n', at) - at - marker.size());
  EXPECT_TRUE(log.ends_with("/zv_archive.log")) << log;
  EXPECT_NE(zvtest::read_file(log).find("refusing to overwrite non-empty dir"), std::string::npos)
      << zvtest::read_file(log);
}

// A run operation whose writes went through the run's server (one the area
// requires) leaves them in the run's file when it returns: a script that
// reads the database next finds them, not the copy before.
TEST(RunOperations, TheRunsFileHoldsAnOperationsWritesWhenItReturns) {
  ExampleRun x;
  const std::string config = zvtest::read_file(x.area + "/zelvar.config");
  const auto at = config.find("required no");
  ASSERT_NE(at, std::string::npos);
  zvtest::write_file(x.area + "/zelvar.config",
                     config.substr(0, at) + "required yes" + config.substr(at + 11));
  ASSERT_EQ(x.on_run("-runtests hello,broken").code, 0);
  ASSERT_EQ(x.eventually("1.db", "SELECT count(*) FROM tests WHERE state='COMPLETED';", "2"), "2")
      << x.states();
  const CommandResult set = x.on_run("-set-state-status COMPLETED,WAIVED -testpatt broken");
  ASSERT_EQ(set.code, 0) << set.out;
  EXPECT_EQ(x.sql("1.db", "SELECT status FROM tests WHERE testname='broken';"), "WAIVED")
      << set.out;
  const CommandResult removed = x.on_run("-remove-runs -testpatt hello");
  ASSERT_EQ(removed.code, 0) << removed.out;
  EXPECT_EQ(x.sql("1.db", "SELECT state FROM tests WHERE testname='hello';"), "DELETED")
      << removed.out;
}

// Without [disks] every run of a test works in the test's own tmp_run: the
// removal of one run leaves it while another run's row still points at it,
// and the removal of the last run takes it.
TEST(RunOperations, ASharedWorkAreaStaysUntilItsLastRunIsRemoved) {
  // The example area cut down to one test, without [disks].
  ExampleRun x;
  fs::remove_all(x.area + "/tests");
  zvtest::write_file(x.area + "/zelvar.config",
                     "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree #{getenv ZV_RUN_AREA_HOME}/"
                     "links\nrun-wait yes\nlaunchwait no\n\n[jobtools]\nlauncher nohup\n");
  zvtest::write_file(x.area + "/tests/hello/testconfig",
                     "[ezsteps]\ngreet echo $ZV_RUNNAME > out.txt\n");
  const std::string work = x.area + "/tests/hello/tmp_run";
  auto warnings = [](const CommandResult& r) {
    std::vector<std::string> out;
    for (const auto& line : zvtest::split_lines(r.out))
      if (line.rfind("WARNING", 0) == 0) out.push_back(line);
    return out;
  };

  for (const char* run : {"r1", "r2", "r3"}) {
    const CommandResult r = x.zelvar(std::string("-runtests % -target a/b -runname ") + run);
    ASSERT_EQ(r.code, 0) << r.out;
  }
  ASSERT_EQ(x.sql("3.db", "SELECT rundir FROM tests WHERE testname='hello';"), work);
  ASSERT_EQ(zvtest::read_file(work + "/out.txt"), "r3\n");

  // The middle run: its records go, the latest results stay.
  const CommandResult middle = x.zelvar("-remove-runs -target a/b -runname r2 -testpatt %");
  EXPECT_EQ(middle.code, 0) << middle.out;
  // One line, naming the directory and a run that keeps it.
  const std::vector<std::string> kept = warnings(middle);
  ASSERT_EQ(kept.size(), 1u) << middle.out;
  EXPECT_TRUE(kept[0] == "WARNING: not removing " + work + ", run 1 (r1) still uses it for hello" ||
              kept[0] == "WARNING: not removing " + work + ", run 3 (r3) still uses it for hello")
      << kept[0];
  EXPECT_EQ(zvtest::read_file(work + "/out.txt"), "r3\n");
  EXPECT_EQ(x.eventually("main.db", "SELECT group_concat(runname||':'||state,' ') FROM runs;",
                         "r1:new r2:deleted r3:new"),
            "r1:new r2:deleted r3:new");
  EXPECT_EQ(x.eventually("2.db", "SELECT state FROM tests WHERE testname='hello';", "DELETED"),
            "DELETED");

  // The others, one after the other in one command: the last one takes it.
  const CommandResult rest = x.zelvar("-remove-runs -target a/b -runname % -testpatt %");
  EXPECT_EQ(rest.code, 0) << rest.out;
  EXPECT_FALSE(fs::exists(work)) << rest.out;
  EXPECT_TRUE(fs::exists(x.area + "/tests/hello/testconfig"));
  EXPECT_EQ(x.eventually("main.db", "SELECT count(*) FROM runs WHERE state!='deleted';", "0"), "0");
}
