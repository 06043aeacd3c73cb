// The processes of a run and of the tests it launches: a step's `kill 0`
// reaches its own processes and nothing of the run, an interrupted run ends
// the tests it started (no process of theirs is left) and records them, and
// a second run of the same name leaves the run's server to the first. Real
// runs of zelvar on scratch run areas, each bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.hpp"
#include "testing/support.hpp"

using zvtest::shell_quote;

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Looks every 50 ms until `ready` holds or `seconds` have passed.
bool wait_for(const std::function<bool()>& ready, double seconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() || has(text, ") Z ") || has(text, ") X ");
}

std::vector<pid_t> pids_in(const std::string& file) {
  std::ifstream in(file);
  std::vector<pid_t> out;
  for (long long p; in >> p;) out.push_back(static_cast<pid_t>(p));
  return out;
}

// A run area in a temporary directory: keys SYSTEM and RELEASE, tests
// started by the run itself (no launcher), waiting for the launch or not.
struct Area {
  zvtest::TempDir dir;
  std::string top = dir / "area";
  std::string flags = dir / "flags";
  // Variables added to the harness's environment.
  std::string extra_env;

  Area(const std::string& launchwait, const std::string& server = "required no\n") {
    zvtest::write_file(top + "/zelvar.config", "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree " +
                                                   top + "/links\nlaunchwait " + launchwait +
                                                   "\nmax_concurrent_jobs 4\n\n[server]\n" +
                                                   server + "\n[disks]\ndisk0 " + top + "/runs\n");
    zvtest::write_file(top + "/runconfigs.config", "[a/b]\nGREETING hi\n");
    std::filesystem::create_directories(top + "/runs");
    std::filesystem::create_directories(flags);
  }
  void test(const std::string& name, const std::string& testconfig) {
    zvtest::write_file(top + "/tests/" + name + "/testconfig", testconfig);
  }
  std::string zelvar_line(const std::string& args) const {
    return "cd " + shell_quote(top) + " && exec env -u ZV_RUN_AREA_HOME -u ZV_TARGET " + extra_env +
           shell_quote(ZV_ZELVAR_EXE) + " " + args + " < /dev/null";
  }
  zvtest::CommandResult zelvar(const std::string& args, int limit = 120) const {
    return zvtest::run_command("timeout -k 5 " + std::to_string(limit) + " sh -c " +
                               shell_quote(zelvar_line(args)));
  }
  std::string sql(const std::string& db, const std::string& query) const {
    if (!std::filesystem::exists(top + "/links/.db/" + db)) return "";
    return zvtest::sqlite3(top + "/links/.db/" + db, query).out;
  }
  // name|state|status|comment of every test of run 1 but the placeholder.
  std::string rows() const {
    return sql("1.db",
               "SELECT testname, item_path, state, status, comment FROM tests WHERE testname <> "
               "'bogustest' ORDER BY testname, item_path;");
  }
};

// A run in the background, in a process group of its own as a shell's job
// is; whatever happens in the test, neither it nor the processes listed in
// `left` outlive the test.
struct BackgroundRun {
  pid_t pid = -1;
  std::string out;
  std::vector<pid_t> left;
  std::optional<int> status;

  BackgroundRun(const Area& a, const std::string& args, const std::string& out_file)
      : out(out_file) {
    common::SpawnRequest req;
    req.argv = common::shell_argv(a.zelvar_line(args) + " > " + shell_quote(out) + " 2>&1");
    req.new_group = true;
    pid = common::spawn(req).pid;
  }
  // The exit status once it has ended within the bound; nothing otherwise.
  std::optional<int> wait_exit(double seconds) {
    if (status) return status;
    int st = 0;
    if (!wait_for([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, seconds)) return {};
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status;
  }
  std::string printed() const { return zvtest::read_file(out); }
  ~BackgroundRun() {
    for (const pid_t p : left)
      if (p > 1 && !gone(p)) ::kill(p, SIGKILL);
    if (!status) {
      ::kill(-pid, SIGKILL);
      common::wait_status(pid);
    }
  }
};

}  // namespace

// A step whose shell ends with `kill 0` (a trap that ends what the step
// started) ends its own processes only: that test fails at the step, a test
// running beside it passes, and the run itself gets no signal.
TEST(RunGroups, AStepsKillZeroEndsOnlyThatStep) {
  for (const std::string launchwait : {"yes", "no"}) {
    SCOPED_TRACE("launchwait " + launchwait);
    Area a(launchwait);
    a.extra_env = "ZV_PROGRAM_OPRELAY=/nonexistent ";
    const std::string sleeper = shell_quote(a.flags + "/sleeper");
    a.test("k", "[ezsteps]\ns1 sleep 300 & echo $! > " + sleeper + "; trap 'kill 0' EXIT; true\n");
    // Waits until the step's `kill 0` has ended its background sleep: a
    // test in the same group would have had the signal by then.
    a.test("other", "[ezsteps]\ns1 for i in $(seq 1200); do [ -s " + sleeper +
                        " ] && ! kill -0 $(cat " + sleeper +
                        ") 2>/dev/null && exit 0; sleep 0.1; done; "
                        "exit 1\n");
    const zvtest::CommandResult r = a.zelvar("-runtests % -target a/b -runname r1 -run-wait");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_FALSE(has(r.out, "Received signal")) << r.out;
    EXPECT_EQ(a.rows(), "k||COMPLETED|FAIL|Failed at step s1\nother||COMPLETED|PASS|\n") << r.out;
    EXPECT_EQ(a.sql("main.db", "SELECT DISTINCT state FROM tasks_queue;"), "done\n") << r.out;
  }
}

// INT (a Ctrl-C to the run's group) or TERM to a run while its tests run:
// the run ends each test it started through the test's kill sequence, no
// process of the tests is left, the tests are recorded KILLED, the run's
// output says it was interrupted, and it ends with status 0.
TEST(RunGroups, AnInterruptedRunEndsTheTestsItStarted) {
  struct Case {
    std::string launchwait;
    int sig;
  };
  for (const Case& c : {Case{"yes", SIGINT}, Case{"no", SIGINT}, Case{"yes", SIGTERM}}) {
    SCOPED_TRACE("launchwait " + c.launchwait + ", signal " + std::to_string(c.sig));
    Area a(c.launchwait);
    a.extra_env = "ZV_PROGRAM_OPRELAY=/nonexistent ";
    // Each step's shell and its child write their ids, then wait.
    for (const char* name : {"t1", "t2"})
      a.test(name, std::string("[ezsteps]\ns1 echo $$ > ") + shell_quote(a.flags) + "/" + name +
                       ".tmp; sleep 300 & echo $! >> " + shell_quote(a.flags) + "/" + name +
                       ".tmp; mv " + shell_quote(a.flags) + "/" + name + ".tmp " +
                       shell_quote(a.flags) + "/" + name + ".pids; wait\n");
    // The run waits for its tests, so that the signal finds it running.
    BackgroundRun run(a, "-runtests % -target a/b -runname r1 -run-wait", a.dir / "run.out");
    std::vector<pid_t> steps;
    const bool started = wait_for(
        [&] {
          steps = pids_in(a.flags + "/t1.pids");
          const auto more = pids_in(a.flags + "/t2.pids");
          steps.insert(steps.end(), more.begin(), more.end());
          return steps.size() == 4;
        },
        120);
    run.left = steps;
    ASSERT_TRUE(started) << run.printed();
    ::kill(-run.pid, c.sig);
    const auto status = run.wait_exit(90);
    ASSERT_TRUE(status) << run.printed();
    EXPECT_EQ(*status, 0) << run.printed();
    for (const pid_t p : steps) EXPECT_TRUE(gone(p)) << "step process " << p << " left running";
    const std::string sig = std::to_string(c.sig);
    EXPECT_TRUE(has(run.printed(), "Killed by signal " + sig + ". Exiting")) << run.printed();
    EXPECT_TRUE(has(run.printed(), "WARNING: the run was interrupted by signal " + sig +
                                       ", and killed 2 of its running tests"))
        << run.printed();
    EXPECT_EQ(a.sql("1.db",
                    "SELECT testname, state, status, comment LIKE 'killed by signal %' FROM tests "
                    "WHERE testname <> 'bogustest' ORDER BY testname;"),
              "t1|KILLED|KILLED|1\nt2|KILLED|KILLED|1\n")
        << run.printed();
    EXPECT_EQ(a.sql("main.db", "SELECT count(*) FROM tasks_queue WHERE state='killed';"), "1\n")
        << run.printed();
  }
}

// A signal that comes while the run is still starting (its task not yet
// known to the signal's thread) still ends the run there: its task is never
// left "running", and no test of it starts after the signal. A run that had
// ended by itself before the signal came (it starts its test and ends, as
// it runs without run-wait) leaves its task done and its test running.
TEST(RunGroups, ASignalWhileTheRunStartsEndsItsTask) {
  for (const int delay_ms : {100, 200, 300, 450, 600}) {
    SCOPED_TRACE("TERM after " + std::to_string(delay_ms) + " ms");
    Area a("yes");
    a.test("t1", "[ezsteps]\ns1 sleep 300\n");
    BackgroundRun run(a, "-runtests % -target a/b -runname r1", a.dir / "run.out");
    // The signal's moment is the input of this case, not a wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(-run.pid, SIGTERM);
    const auto status = run.wait_exit(90);
    ASSERT_TRUE(status) << run.printed();
    const bool interrupted = has(run.printed(), "Received signal 15") ||
                             has(run.printed(), "Killed by signal 15");
    // Nothing, when the run ended before it made the file or the table.
    const std::string running_tasks =
        a.sql("main.db", "SELECT count(*) FROM tasks_queue WHERE state='running';");
    EXPECT_TRUE(running_tasks.empty() || running_tasks == "0\n")
        << running_tasks << " status " << *status << "\n" << run.printed();
    if (!interrupted) continue;
    const std::string running_tests =
        a.sql("1.db", "SELECT count(*) FROM tests WHERE state IN ('RUNNING','LAUNCHED');");
    EXPECT_TRUE(running_tests.empty() || running_tests == "0\n") << running_tests << run.printed();
  }
}

// A process of another program that has taken the id of a test's process
// group after that test ended (ids wrap at 32768 on a busy machine) is not
// the run's to end: an interrupt that ends the run's running test leaves it
// alone. The other program's group is made with the freed id through the
// kernel's last-id setting (root only).
TEST(RunGroups, AnInterruptLeavesAGroupThatTookAnEndedTestsId) {
  Area a("no");
  a.extra_env = "ZV_PROGRAM_OPRELAY=/nonexistent ";
  a.test("quick", "[ezsteps]\ns1 true\n");
  a.test("long", "[requirements]\nwaiton quick\n\n[ezsteps]\ns1 sleep 300\n");
  BackgroundRun run(a, "-runtests % -target a/b -runname r1 -run-wait", a.dir / "run.out");
  // Started straight by the run, the test's process leads its group.
  pid_t quick = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        const std::string rec = zvtest::read_file(a.top + "/runs/a/b/r1/quick/zelvar.process");
        std::istringstream in(rec);
        std::string host;
        long long pid = 0;
        if (in >> host >> pid) quick = static_cast<pid_t>(pid);
        return quick > 1 && gone(quick) &&
               a.sql("1.db", "SELECT state FROM tests WHERE testname='long';") == "RUNNING\n";
      },
      120))
      << run.printed();
  pid_t other = -1;
  for (int tries = 0; tries < 200 && other != quick; ++tries) {
    if (other > 0) {
      ::kill(other, SIGKILL);
      common::wait_status(other);
    }
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!(last << quick - 1 << std::flush)) GTEST_SKIP() << "SKIPPED: cannot choose a process id";
    last.close();
    common::SpawnRequest req;
    req.argv = {"sleep", "300"};
    req.new_group = true;
    other = common::spawn(req).pid;
  }
  run.left.push_back(other);
  if (other != quick) GTEST_SKIP() << "SKIPPED: process id " << quick << " was taken by another";
  ::kill(-run.pid, SIGTERM);
  const auto status = run.wait_exit(90);
  ASSERT_TRUE(status) << run.printed();
  EXPECT_EQ(*status, 0) << run.printed();
  EXPECT_FALSE(gone(other)) << "the other program's group got the run's signal\n" << run.printed();
  EXPECT_TRUE(has(run.printed(),
                  "WARNING: the run was interrupted by signal 15, and killed 1 "
                  "of its running tests"))
      << run.printed();
  EXPECT_EQ(a.rows(), "long||KILLED|KILLED|killed by signal 15\nquick||COMPLETED|PASS|\n")
      << run.printed();
}

// Two runs of one target and run name at once, the second ending first: the
// run's server stays for the first (its later writes reach the same server,
// which is never started again), and every result is right.
TEST(RunGroups, ASecondRunOfTheSameNameLeavesTheServerToTheFirst) {
  Area a("yes", "required no\ntimeout 1\n");
  const std::string held = shell_quote(a.flags + "/held"), go = shell_quote(a.flags + "/go");
  a.test("a", "[ezsteps]\ns1 true\n");
  a.test("b", "[ezsteps]\ns1 true\n");
  // Its items are made once a has ended, by a command that holds the first
  // run there (with no test of the run running) until it is let go.
  a.test("c", "[requirements]\nwaiton a\n\n[items]\nN [system touch " + held +
                  "; for i in $(seq 1200); do [ -e " + go +
                  " ] && break; sleep 0.1; done; echo 1 2]\n\n[ezsteps]\ns1 true\n");
  BackgroundRun first(a, "-runtests a,c -target a/b -runname r1 -run-wait", a.dir / "first.out");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(a.flags + "/held"); }, 120))
      << first.printed();
  const auto running_servers = [&] {
    return a.sql("monitor.db",
                 "SELECT pid FROM servers WHERE run_id=1 AND state='running' ORDER BY id;");
  };
  std::string server;
  ASSERT_TRUE(wait_for([&] { return !(server = running_servers()).empty(); }, 60))
      << first.printed();
  const pid_t server_pid = static_cast<pid_t>(std::stol(server));
  first.left.push_back(server_pid);

  const zvtest::CommandResult second = a.zelvar("-runtests b -target a/b -runname r1 -run-wait");
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_FALSE(gone(server_pid)) << second.out;
  EXPECT_EQ(running_servers(), server) << second.out;

  zvtest::write_file(a.flags + "/go", "");
  const auto status = first.wait_exit(120);
  ASSERT_TRUE(status) << first.printed();
  EXPECT_EQ(*status, 0) << first.printed();
  // One server process served the run from start to end.
  EXPECT_EQ(a.sql("monitor.db",
                  "SELECT count(DISTINCT pid) FROM servers WHERE run_id=1 AND state <> "
                  "'launching';"),
            "1\n")
      << a.sql("monitor.db", "SELECT * FROM servers;") << first.printed();
  EXPECT_EQ(a.rows(),
            "a||COMPLETED|PASS|\nb||COMPLETED|PASS|\nc||COMPLETED|PASS|\nc|1|COMPLETED|PASS|\n"
            "c|2|COMPLETED|PASS|\n")
      << first.printed();
}
