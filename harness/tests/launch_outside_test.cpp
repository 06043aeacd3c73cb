// Runs as a user starts them, watched from outside: a launcher that fails,
// local launches side by side, an area without disks, run scripts, work-area
// copies as an ordinary user, the helpers found beside the harness program,
// and what -setvars and settings that are not understood do. Real zelvar
// processes in scratch areas; the
// databases are read back with the sqlite3 command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/support.hpp"

using zvtest::CommandResult;
using zvtest::shell_quote;
namespace fs = std::filesystem;

namespace {

// A run area with keys SYSTEM and RELEASE; its configuration's [setup] and
// [jobtools] sections and the [disks] line are the test's.
struct Area {
  zvtest::TempDir dir;
  std::string top = dir / "area";

  Area(const std::string& setup, const std::string& jobtools, bool disks = true) {
    zvtest::write_file(top + "/zelvar.config",
                       "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree " + top + "/links\n" +
                           setup + "\n[server]\nrequired no\n\n[jobtools]\n" + jobtools + "\n" +
                           (disks ? "[disks]\ndisk0 " + top + "/runs\n" : std::string()));
    zvtest::write_file(top + "/runconfigs.config", "[a/b]\nGREETING hi\n");
    fs::create_directories(top + "/runs");
  }
  void test(const std::string& name, const std::string& testconfig) {
    zvtest::write_file(top + "/tests/" + name + "/testconfig", testconfig);
  }
  // zelvar from the top directory, ended after 60 s at the latest. With
  // server false the run has no server: the checks read its files directly.
  CommandResult zelvar(const std::string& args, bool server = false,
                       const std::string& path = "/usr/bin:/bin") {
    return zvtest::run_command(
        "cd " + shell_quote(top) + " && env -u ZV_RUN_AREA_HOME -u ZV_TARGET -u ZV_ZELVAR PATH=" +
        shell_quote(path) + (server ? "" : " ZV_PROGRAM_OPRELAY=/nonexistent") + " timeout 60 " +
        shell_quote(ZV_ZELVAR_EXE) + " " + args + " < /dev/null");
  }
  std::string sql(const std::string& db, const std::string& query) {
    return zvtest::sqlite3(top + "/links/.db/" + db, query).out;
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// A launcher that is not there: under the shell it ends with 127, without it
// it cannot be started; one that fails without a word ends with its status.
// Either way every test fails at once with the launcher's own last line
// (never a line of the harness's note in the launch log), and the run ends
// by itself.
TEST(LaunchFromOutside, MissingLauncherFailsEveryTestAndTheRunEnds) {
  struct Case {
    const char* launcher;
    const char* wait;
    const char* useshell;
    const char* comment;
    const char* says;  // what the comment ends with
  };
  const Case cases[] = {
      {"no-such-launcher", "yes", "yes", "Launch failed (status 127): ", "not found"},
      {"no-such-launcher", "no", "yes", "Launch failed (status 127): ", "not found"},
      {"no-such-launcher", "yes", "no",
       "Launch failed: cannot start no-such-launcher: No such file or directory", ""},
      {"no-such-launcher", "no", "no",
       "Launch failed: cannot start no-such-launcher: No such file or directory", ""},
      {"false", "yes", "yes", "Launch failed (status 1): ", ""},
      {"false", "no", "yes", "Launch failed (status 1): ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.launcher) + ", launchwait " + c.wait + ", useshell " + c.useshell);
    Area a(std::string("launchwait ") + c.wait + "\n",
           std::string("launcher ") + c.launcher + "\nuseshell " + c.useshell + "\n");
    a.test("t1", "[ezsteps]\ns1 true\n");
    a.test("t2", "[ezsteps]\ns1 true\n");
    const CommandResult r = a.zelvar("-runtests % -target a/b -runname r1 -run-wait");
    EXPECT_EQ(r.code, 0) << r.out;
    const auto rows =
        zvtest::split_lines(a.sql("1.db",
                                  "SELECT testname, state, status, comment FROM tests WHERE state "
                                  "!= 'DELETED' ORDER BY testname;"));
    ASSERT_EQ(rows.size(), 2u) << r.out;
    for (const auto& row : rows) {
      EXPECT_TRUE(has(row, "|COMPLETED|FAIL|" + std::string(c.comment))) << row << "\n" << r.out;
      const std::string ending = *c.says ? c.says : c.comment;
      EXPECT_TRUE(row.size() >= ending.size() &&
                  row.compare(row.size() - ending.size(), std::string::npos, ending) == 0)
          << row;
    }
    if (std::string(c.useshell) == "no") {
      EXPECT_TRUE(has(r.out, "ERROR: Failed to run no-such-launcher ")) << r.out;
    }
    EXPECT_EQ(a.sql("main.db", "SELECT count(*) FROM tasks_queue WHERE state='running';"), "0\n");
  }
}

// With the defaults (a waiting launch, no launcher) the tests run side by
// side: each step waits (at most 60 s) until all four have started, so a
// test passes only when the others ran beside it; and the launch log holds
// the launched tests' lines, never a step's.
TEST(LaunchFromOutside, LocalLaunchesRunSideBySide) {
  Area a("max_concurrent_jobs 4\n", "");
  const std::string barrier = a.top + "/barrier";
  ASSERT_EQ(::mkdir(barrier.c_str(), 0755), 0);
  for (const char* t : {"t1", "t2", "t3", "t4"})
    a.test(t, "[ezsteps]\ns1 sh -c 'echo STEP-OUTPUT; touch " + barrier +
                  "/$ZV_TEST_NAME; for i in $(seq 600); do [ $(ls " + barrier +
                  " | wc -l) -ge 4 ] && exit 0; sleep 0.1; done; exit 1'\n");
  const CommandResult r = a.zelvar("-runtests % -target a/b -runname r1 -run-wait");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("1.db", "SELECT count(*) FROM tests WHERE state='COMPLETED' AND status='PASS';"),
            "4\n")
      << r.out << a.sql("1.db", "SELECT * FROM test_steps;");
  for (const char* t : {"t1", "t2", "t3", "t4"}) {
    const std::string log = zvtest::read_file(a.top + "/links/a/b/r1/" + t + "/zv_launch.log");
    EXPECT_FALSE(has(log, "STEP-OUTPUT")) << t << "\n" << log;
    EXPECT_TRUE(has(zvtest::read_file(a.top + "/links/a/b/r1/" + t + "/s1.log"), "STEP-OUTPUT"));
    struct stat st {};
    ASSERT_EQ(::stat((a.top + "/links/a/b/r1/" + t + "/zv_launch.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << t;
  }
}

namespace {

// What /tmp/badname holds: nothing when it is not there.
std::optional<std::vector<std::string>> badname_listing() {
  std::error_code ec;
  if (!fs::exists("/tmp/badname", ec)) return std::nullopt;
  std::vector<std::string> names;
  for (fs::recursive_directory_iterator it("/tmp/badname", ec), end; !ec && it != end;
       it.increment(ec))
    names.push_back(it->path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// /tmp/badname is the one placeholder of the machine: the test below in
// another process (another part of the test program, another engineer's
// run) makes and removes it. Held across the test so that what it finds
// there before a run is what it finds after.
class PlaceholderLock {
 public:
  PlaceholderLock() {
    const char* path = "/tmp/zvtest-badname.lock";
    fd_ = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~PlaceholderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlaceholderLock(const PlaceholderLock&) = delete;
  PlaceholderLock& operator=(const PlaceholderLock&) = delete;

 private:
  int fd_ = -1;
};

void run_without_disks() {
  Area a("", "", false);
  a.test("t1", "[ezsteps]\ns1 echo one\n");
  a.test("t2", "[ezsteps]\ns1 echo two\n");
  const auto before = badname_listing();
  const CommandResult r = a.zelvar("-runtests % -target a/b -runname r1 -run-wait");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.out,
                  "WARNING: No disk work area specified - running in the test directory "
                  "under tmp_run"))
      << r.out;
  for (const char* t : {"t1", "t2"}) {
    const std::string tmp_run = a.top + "/tests/" + t + "/tmp_run";
    EXPECT_EQ(a.sql("1.db", std::string("SELECT state, status, rundir, shortdir FROM tests WHERE "
                                        "testname='") +
                                t + "';"),
              "COMPLETED|PASS|" + tmp_run + "|" + tmp_run + "\n")
        << r.out;
    EXPECT_TRUE(fs::exists(tmp_run + "/test-summary.html")) << t;
  }
  EXPECT_EQ(badname_listing(), before);
}

}  // namespace

// Without [disks] the tests run in tmp_run of their directory, and that is
// their recorded directory: nothing goes to the table's placeholder, also
// when another user has made it first (one test: both use /tmp/badname).
TEST(LaunchFromOutside, AreaWithoutDisksRecordsTmpRun) {
  PlaceholderLock placeholder;
  run_without_disks();
  if (::geteuid() != 0) {
    std::puts("SKIPPED: needs root to make a directory of another user");
    return;
  }
  std::error_code ec;
  // Someone else's already: the run above has checked that it stays so.
  if (fs::exists("/tmp/badname", ec)) return;
  ASSERT_EQ(::mkdir("/tmp/badname", 0777), 0);
  ASSERT_EQ(::chmod("/tmp/badname", 0777), 0);
  ASSERT_EQ(::chown("/tmp/badname", 65534, 65534), 0);
  run_without_disks();
  EXPECT_TRUE(fs::is_empty("/tmp/badname", ec));
  fs::remove_all("/tmp/badname", ec);
}

// Run from the build tree with no helper on PATH, the run starts its server
// through the oprelay beside zelvar.
TEST(LaunchFromOutside, ServerStartsThroughTheOprelayBesideZelvar) {
  Area a("", "");
  a.test("t1", "[ezsteps]\ns1 true\n");
  ASSERT_NE(zvtest::run_command("PATH=/usr/bin:/bin command -v oprelay").code, 0)
      << "an oprelay on the clean PATH";
  const CommandResult r = a.zelvar("-runtests % -target a/b -runname r1 -run-wait", true);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(has(r.out, "cannot run oprelay")) << r.out;
  EXPECT_FALSE(has(r.out, "could not start a server")) << r.out;
  const auto pids =
      zvtest::split_lines(a.sql("monitor.db", "SELECT pid FROM servers WHERE run_id=1;"));
  EXPECT_FALSE(pids.empty()) << r.out;
  // The server ends when idle; it goes now.
  for (const auto& p : pids) {
    const std::string cmdline = zvtest::read_file("/proc/" + p + "/cmdline");
    if (has(cmdline, "-server")) ::kill(static_cast<pid_t>(std::stol(p)), SIGKILL);
  }
}

// Every thread of a launched test but its main one has a name of its own, as
// ps shows it, cut to what the kernel keeps.
TEST(LaunchFromOutside, ThreadsOfALaunchedTestAreNamed) {
  Area a("", "");
  const std::string seen = a.dir / "threads";
  // Each thread as "tid name": the shell lists the task directories in the
  // order of their names as text, which is not the order of the ids once
  // they differ in length.
  a.test("t1",
         "[ezsteps]\ns1 sh -c 'sleep 1; for t in /proc/$PPID/task/*; do "
         "echo \"${t##*/} $(cat $t/comm)\"; done > " +
             seen + "'\n");
  const CommandResult r = a.zelvar("-runtests % -target a/b -runname r1 -run-wait");
  ASSERT_EQ(r.code, 0) << r.out;
  std::vector<std::pair<long, std::string>> threads;
  for (const auto& line : zvtest::split_lines(zvtest::read_file(seen))) {
    const auto space = line.find(' ');
    if (space != std::string::npos)
      threads.emplace_back(std::stol(line.substr(0, space)), line.substr(space + 1));
  }
  std::sort(threads.begin(), threads.end());
  std::vector<std::string> names;
  for (const auto& t : threads) names.push_back(t.second);
  ASSERT_FALSE(names.empty()) << r.out;
  EXPECT_EQ(names.front(), "zelvar");
  names.erase(names.begin());
  for (const auto& n : names) {
    EXPECT_NE(n, "zelvar");
    EXPECT_LE(n.size(), 15u);
  }
  for (const char* wanted : {"monitor job", "run job"})
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
}

// -setvars puts its pairs into every launched test's environment.
TEST(LaunchFromOutside, SetvarsReachTheLaunchedTest) {
  Area a("", "");
  a.test("t1", "[ezsteps]\ns1 echo \"A=[$A] B=[$B]\"\n");
  const CommandResult r =
      a.zelvar("-runtests % -target a/b -runname r1 -run-wait -setvars A=1,B=2");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("1.db", "SELECT state, status FROM tests WHERE testname='t1';"),
            "COMPLETED|PASS\n")
      << r.out;
  EXPECT_TRUE(has(zvtest::read_file(a.top + "/links/a/b/r1/t1/s1.log"), "A=[1] B=[2]"))
      << zvtest::read_file(a.top + "/links/a/b/r1/t1/s1.log");
}

// Settings that are not understood: one WARNING each for the run, naming the
// file, the key, the value and what is used instead; the run goes on with
// that. A run-time limit without a duration in it limits nothing.
TEST(LaunchFromOutside, SettingsNotUnderstoodAreToldOnce) {
  struct Case {
    const char* setup;
    const char* key;
    const char* value;
    const char* instead;
  } cases[] = {
      {"runtimelim banana", "runtimelim", "banana", "no limit"},
      {"runtimelim -5s", "runtimelim", "-5s", "no limit"},
      {"runtimelim 9223372036854775807s 1s", nullptr, nullptr, nullptr},
  };
  const std::string others =
      "max_concurrent_jobs abc\nlaunchwait maybe\nrun-wait perhaps\njournal foo\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    Area a(std::string(c.setup) + "\n" + others, "");
    a.test("t1", "[ezsteps]\ns1 sleep 4\n");
    a.test("t2", "[ezsteps]\ns1 true\n");
    const CommandResult r = a.zelvar("-runtests % -target a/b -runname r1 -run-wait");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(a.sql("1.db",
                    "SELECT testname, state, status FROM tests WHERE state != 'DELETED' ORDER BY "
                    "testname;"),
              "t1|COMPLETED|PASS\nt2|COMPLETED|PASS\n")
        << r.out;
    const std::string file = a.top + "/zelvar.config";
    auto warning = [&](const std::string& key, const std::string& value,
                       const std::string& instead) {
      return "WARNING: " + file + ": [setup] " + key + " \"" + value +
             "\" is not understood, using " + instead + "\n";
    };
    auto count = [&](const std::string& line) {
      std::size_t n = 0;
      for (auto at = r.out.find(line); at != std::string::npos; at = r.out.find(line, at + 1)) ++n;
      return n;
    };
    if (c.key)
      EXPECT_EQ(count(warning(c.key, c.value, c.instead)), 1u) << r.out;
    else
      EXPECT_FALSE(has(r.out, "runtimelim")) << r.out;
    EXPECT_EQ(count(warning("max_concurrent_jobs", "abc", "1")), 1u) << r.out;
    EXPECT_EQ(count(warning("launchwait", "maybe", "yes")), 1u) << r.out;
    EXPECT_EQ(count(warning("run-wait", "perhaps", "no")), 1u) << r.out;
    EXPECT_EQ(count(warning("journal", "foo", "the rollback journal")), 1u) << r.out;
  }
}

// The example area without [disks]: each test runs on its own copy of its
// directory under tmp_run, each item in tmp_run/<item path>, so the failing
// test fails and the items keep their logs apart.
TEST(LaunchFromOutside, ExampleAreaWithoutDisksRunsEachTestOnItsCopy) {
  zvtest::TempDir dir;
  const std::string top = dir / "area";
  ASSERT_EQ(zvtest::run_command("cp -r " + shell_quote(ZV_SOURCE_DIR "/examples/area") + " " +
                                shell_quote(top))
                .code,
            0);
  std::string config = zvtest::read_file(top + "/zelvar.config");
  const auto disks = config.find("[disks]");
  ASSERT_NE(disks, std::string::npos);
  config.erase(disks, config.find("\n\n", disks) - disks);
  zvtest::write_file(top + "/zelvar.config", config);
  const CommandResult r = zvtest::run_command(
      "cd " + shell_quote(top) +
      " && env -u ZV_RUN_AREA_HOME -u ZV_TARGET -u ZV_ZELVAR ZV_PROGRAM_OPRELAY=/nonexistent "
      "timeout 120 " +
      shell_quote(ZV_ZELVAR_EXE) + " -runtests % -target linux/1.0 -runname example < /dev/null");
  ASSERT_EQ(r.code, 0) << r.out;
  const auto sql = [&](const std::string& q) {
    return zvtest::sqlite3(top + "/links/.db/1.db", q).out;
  };
  EXPECT_EQ(sql("SELECT state, status, comment FROM tests WHERE testname='broken';"),
            "COMPLETED|FAIL|Failed at step fail\n")
      << r.out;
  EXPECT_EQ(sql("SELECT stepname, state, status FROM test_steps WHERE test_id=(SELECT id FROM "
                "tests WHERE testname='broken') ORDER BY id;"),
            "fail|start|-\nfail|end|1\n");
  EXPECT_EQ(sql("SELECT state, status FROM tests WHERE testname='hello';"), "COMPLETED|PASS\n");
  // Every test that ran, and the roll-up row, has its directory there.
  EXPECT_EQ(sql("SELECT count(*) FROM tests WHERE state='COMPLETED';"), "8\n");
  EXPECT_EQ(sql("SELECT testname, item_path, rundir, shortdir FROM tests WHERE state='COMPLETED' "
                "AND (shortdir != rundir OR rundir != '" +
                top +
                "/tests/' || testname || '/tmp_run' || CASE item_path WHEN '' THEN '' ELSE '/' || "
                "item_path END);"),
            "");
  const std::string items = top + "/tests/check_items/tmp_run";
  for (const char* size : {"small", "large"})
    for (const char* mode : {"fast", "slow"}) {
      const std::string work = items + "/" + size + "/" + mode;
      EXPECT_EQ(zvtest::read_file(work + "/check.log"),
                std::string("checking ") + size + " " + mode + "\n");
      EXPECT_TRUE(fs::exists(work + "/testconfig")) << work;
      EXPECT_TRUE(fs::exists(work + "/zv_launch.log")) << work;
      EXPECT_FALSE(fs::exists(work + "/tmp_run")) << work;
    }
  EXPECT_TRUE(fs::exists(items + "/zelvar-rollup-check_items.html"));
}

// A run script named bare is the work area's file, run from there although
// the test directory's copy is not executable; a script that takes away the
// steps the test names leaves the test failed, not passed.
TEST(LaunchFromOutside, RunScriptsByBareNameAndStepsTheyTookAway) {
  Area a("", "");
  a.test("script", "[setup]\nrunscript run.sh\n");
  zvtest::write_file(a.top + "/tests/script/run.sh", "echo ran > ran.txt\nexit 0\n");
  a.test("gone", "[setup]\nrunscript rm testconfig\n\n[ezsteps]\ns1 true\n");
  const CommandResult r = a.zelvar("-runtests % -target a/b -runname r1 -run-wait");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("1.db", "SELECT state, status FROM tests WHERE testname='script';"),
            "COMPLETED|PASS\n")
      << r.out;
  EXPECT_EQ(zvtest::read_file(a.top + "/links/a/b/r1/script/ran.txt"), "ran\n");
  EXPECT_EQ(a.sql("1.db", "SELECT state, status, comment FROM tests WHERE testname='gone';"),
            "COMPLETED|FAIL|no steps found in " + a.top + "/links/a/b/r1/gone/testconfig\n")
      << r.out;
}

namespace {

// The words that run a command as an ordinary user: none when this is one
// already; nothing when root cannot drop to one.
std::optional<std::string> as_ordinary_user() {
  if (::geteuid() != 0) return std::string();
  const std::string words = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  if (zvtest::run_command(words + "true").code != 0) return std::nullopt;
  return words;
}

}  // namespace

// Read-only reference data in a test's directory: the copy into the same
// work area goes again (here -force on the run), with the current inputs;
// a copy that fails fails the test with the reason. Run as an ordinary user,
// for whom modes hold.
TEST(LaunchFromOutside, ReadOnlyInputsCopyAgainAndAFailedCopyFailsTheTest) {
  const auto user = as_ordinary_user();
  if (!user) GTEST_SKIP() << "cannot run the harness as an ordinary user (setpriv to nobody)";
  Area a("", "");
  a.test("ref", "[ezsteps]\ns1 cat data/value\n");
  const std::string src = a.top + "/tests/ref";
  const auto set_value = [&](const std::string& value) {
    ::chmod((src + "/data").c_str(), 0755);
    zvtest::write_file(src + "/data/value", value);
    ::chmod((src + "/data/value").c_str(), 0444);
    ::chmod((src + "/data").c_str(), 0555);
  };
  fs::create_directories(src + "/data");
  set_value("one\n");
  ASSERT_EQ(zvtest::run_command("chown -R nobody:nogroup " + shell_quote(a.dir.str())).code, 0);
  const auto run = [&](const std::string& more) {
    return zvtest::run_command(
        "cd " + shell_quote(a.top) + " && " + *user +
        "env -u ZV_RUN_AREA_HOME -u ZV_TARGET -u ZV_ZELVAR HOME=" + shell_quote(a.dir.str()) +
        " ZV_PROGRAM_OPRELAY=/nonexistent timeout 60 " + shell_quote(ZV_ZELVAR_EXE) +
        " -runtests ref -target a/b -runname r1 -run-wait " + more + " < /dev/null");
  };
  const std::string log = a.top + "/links/a/b/r1/ref/s1.log";
  const std::string result = "SELECT state, status, comment FROM tests WHERE testname='ref';";
  CommandResult r = run("");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("1.db", result), "COMPLETED|PASS|\n") << r.out;
  EXPECT_EQ(zvtest::read_file(log), "one\n");

  set_value("two\n");
  r = run("-force");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(has(r.out, "problem with copying")) << r.out;
  EXPECT_EQ(a.sql("1.db", result), "COMPLETED|PASS|\n") << r.out;
  EXPECT_EQ(zvtest::read_file(log), "two\n");

  zvtest::write_file(src + "/secret", "x\n");
  ::chmod((src + "/secret").c_str(), 0);
  ASSERT_EQ(zvtest::run_command("chown nobody:nogroup " + shell_quote(src + "/secret")).code, 0);
  r = run("-force");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(a.sql("1.db", result),
                  "COMPLETED|FAIL|Failed to create work area: cannot copy " + src + " to "))
      << a.sql("1.db", result) << r.out;
  EXPECT_TRUE(has(a.sql("1.db", result), "cannot read secret: Permission denied")) << r.out;
  ::chmod((src + "/data").c_str(), 0755);
  ::chmod((a.top + "/runs/a/b/r1/ref/data").c_str(), 0755);
}

// A run area shared by a group (its directories group-writable and
// set-group-id, umask 002): the databases, logs and work areas one user's
// run makes can be written by the next user of the group, whose -force
// runs every test again in the same work areas, its own launch logs in
// place of the first user's.
namespace {

const std::string second_user = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

// The area shared by the group nogroup, as a team shares one: its
// directories group-writable and set-group-id. A home for the second user.
std::string share_with_group(const Area& a) {
  EXPECT_EQ(zvtest::run_command("chgrp -R nogroup " + shell_quote(a.dir.str()) + " && chmod g+rx " +
                                shell_quote(a.dir.str()) + " && chmod -R g+w " +
                                shell_quote(a.top) + " && find " + shell_quote(a.top) +
                                " -type d -exec chmod g+s {} +")
                .code,
            0);
  const std::string home = a.dir / "home";
  fs::create_directories(home);
  EXPECT_EQ(zvtest::run_command("chown nobody " + shell_quote(home)).code, 0);
  return home;
}

// zelvar in the shared area with umask 002, as the user `as` gives (empty:
// this one); no run server unless `server`.
CommandResult zelvar_in_shared(const Area& a, const std::string& home, const std::string& as,
                               const std::string& args, bool server = false) {
  return zvtest::run_command("cd " + shell_quote(a.top) + " && umask 002 && " + as +
                             "env -u ZV_RUN_AREA_HOME -u ZV_TARGET -u ZV_ZELVAR HOME=" +
                             shell_quote(home) + " PATH=/usr/bin:/bin" +
                             (server ? "" : " ZV_PROGRAM_OPRELAY=/nonexistent") + " timeout 60 " +
                             shell_quote(ZV_ZELVAR_EXE) + " " + args + " < /dev/null");
}

}  // namespace

TEST(LaunchFromOutside, ASecondUserOfASharedAreaRunsItsTestsAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a second user";
  const std::string other = second_user;
  if (zvtest::run_command(other + "true").code != 0)
    GTEST_SKIP() << "cannot run the harness as a second user (setpriv to nobody)";
  Area a("launchwait no\nrun-wait yes\n", "launcher nohup\n");
  a.test("t1", "[ezsteps]\ns1 echo one\n");
  a.test("t2", "[items]\nN 1 2\n\n[ezsteps]\ns1 echo two\n");
  const std::string home = share_with_group(a);
  const auto run = [&](const std::string& as, const std::string& more) {
    return zelvar_in_shared(a, home, as, "-runtests % -target a/b -runname r1 " + more);
  };
  const std::string results =
      "SELECT testname, item_path, state, status FROM tests WHERE testname <> 'bogustest' "
      "ORDER BY testname, item_path;";
  const std::string passed = "t1||COMPLETED|PASS\nt2||COMPLETED|PASS\nt2|1|COMPLETED|PASS\n"
                             "t2|2|COMPLETED|PASS\n";
  CommandResult r = run("", "");
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(a.sql("1.db", results), passed) << r.out;
  for (const std::string db : {"main.db", "monitor.db", "1.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat((a.top + "/links/.db/" + db).c_str(), &st), 0) << db;
    EXPECT_EQ(st.st_mode & 0777, 0664u) << db;
  }
  r = run(other, "-force");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(has(r.out, "cannot be used")) << r.out;
  EXPECT_FALSE(has(r.out, "cannot write")) << r.out;
  EXPECT_EQ(a.sql("1.db", results), passed) << r.out;
  // Each test ran as the second user.
  for (const std::string work : {"t1", "t2/1", "t2/2"}) {
    struct stat st {};
    ASSERT_EQ(::stat((a.top + "/runs/a/b/r1/" + work + "/zv_launch.log").c_str(), &st), 0)
        << work;
    EXPECT_NE(st.st_uid, 0u) << work;
  }
}

// In a team's area the server key is the group's (0640), so a second user's
// write reaches the run's live server, which the first user started; a key
// the second user cannot read leaves the write refused with an ERROR, never
// written into the run's file beside the server.
TEST(LaunchFromOutside, ASecondUserWritesThroughTheFirstUsersServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a second user";
  if (zvtest::run_command(second_user + "true").code != 0)
    GTEST_SKIP() << "cannot run the harness as a second user (setpriv to nobody)";
  Area a("launchwait no\nrun-wait yes\n", "");
  a.test("t1", "[ezsteps]\ns1 echo one\n");
  const std::string home = share_with_group(a);
  CommandResult r = zelvar_in_shared(a, home, "", "-runtests % -target a/b -runname r1");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string t1 = "SELECT status FROM tests WHERE testname='t1';";
  ASSERT_EQ(a.sql("1.db", t1), "PASS\n");

  // The first user's server of run 1, kept up.
  const std::string log = a.dir / "server.log";
  r = zelvar_in_shared(a, home, "", "-server - -run-id 1 -daemonize -log " + shell_quote(log), true);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string running = "SELECT pid FROM servers WHERE state='running';";
  std::string pid;
  for (int i = 0; i < 600 && pid.empty(); ++i) {
    pid = a.sql("monitor.db", running);
    if (pid.empty()) ::usleep(50000);
  }
  ASSERT_FALSE(pid.empty()) << zvtest::read_file(log);
  const std::string key = a.top + "/links/.db/.server-key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // What the run's server holds: the first user reads through it.
  const auto status_at_server = [&] {
    const CommandResult p =
        zelvar_in_shared(a, home, "", "-print-run -target a/b -runname r1", true);
    for (const char* s : {"WARN", "FAIL", "PASS"})
      if (has(p.out, std::string(" t1 COMPLETED ") + s + " ")) return std::string(s);
    return p.out;
  };
  const auto second_sets = [&](const std::string& status) {
    return zelvar_in_shared(a, home, second_user,
                            "-set-state-status COMPLETED," + status +
                                " -target a/b -runname r1 -testpatt t1",
                            true);
  };

  r = second_sets("WARN");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(has(r.out, "unusable server key")) << r.out;
  EXPECT_EQ(status_at_server(), "WARN");

  // A key only its maker may read (as an older version made it): the
  // second user's write is refused, and neither the server nor the file
  // gets it.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  r = second_sets("FAIL");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: unusable server key file " + key)) << r.out;
  EXPECT_TRUE(has(r.out, "not written: its server is alive and cannot be reached without the "
                         "server key"))
      << r.out;
  EXPECT_EQ(status_at_server(), "WARN");
  EXPECT_NE(a.sql("1.db", t1), "FAIL\n");

  // The server writes back as it ends.
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  for (int i = 0; i < 600 && ::kill(std::stoi(pid), 0) == 0; ++i) ::usleep(50000);
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the server did not end";
  EXPECT_EQ(a.sql("1.db", t1), "WARN\n");
}

// A run started from a terminal whose launcher keeps the tests in the run's
// session: a step that reads the terminal fails at once (it has none)
// instead of being stopped there, which left the test RUNNING and the run
// waiting for it for good.
TEST(LaunchFromOutside, AStepThatReadsTheTerminalFailsInsteadOfStopping) {
  if (zvtest::run_command("command -v script").code != 0)
    GTEST_SKIP() << "no script command to give the run a terminal";
  Area a("launchwait no\nrun-wait yes\n", "launcher nohup\n");
  a.test("t1", "[ezsteps]\ns1 read x < /dev/tty\n");
  const CommandResult r = zvtest::run_command(
      "cd " + shell_quote(a.top) +
      " && timeout 60 script -qec " +
      shell_quote("env -u ZV_RUN_AREA_HOME -u ZV_TARGET -u ZV_ZELVAR PATH=/usr/bin:/bin "
                  "ZV_PROGRAM_OPRELAY=/nonexistent " +
                  shell_quote(ZV_ZELVAR_EXE) + " -runtests % -target a/b -runname r1") +
      " /dev/null < /dev/null");
  EXPECT_NE(r.code, 124) << "the run did not end: " << r.out;
  EXPECT_EQ(a.sql("1.db", "SELECT state, status FROM tests WHERE testname='t1';"),
            "COMPLETED|FAIL\n")
      << r.out;
}
