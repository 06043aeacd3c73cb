/*
 * Checks how servers and run launchers are stopped, using real processes and a scripted relay
 * program in place of remote hosts. The kill functions look up a server row or a queued launcher
 * task, then either signal a local process or run the relay, and the tests read the result from
 * the relay's log, the debug lines, the database and the process itself. Environment variables,
 * the queue look-up hook and the global database handle belong to the whole process, so the
 * helpers put them back in their destructors. Waits inside the code under test run on a fake
 * clock, while the helpers' own polling takes real time.
 */
#include "stores/stopping.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/process.hpp"
#include "common/tests/debug_lines.hpp"
#include "db/files.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "platform/regex.hpp"
#include "stores/identity.hpp"
#include "stores/servers.hpp"

using zv::sqlite::to_text;

namespace {

// A stand-in oprelay that logs its arguments and the two variables,
// and the state of server 1 in MONITOR_DB when that is set.
struct Relay {
  zvtest::TempDir bin;
  zvtest::ScopedEnv env;
  std::string log = bin / "relay.log";
  Relay() {
    // The script clears state first so that an inherited variable of that name cannot reach the
    // log. When MONITOR_DB is unset, state stays empty and the line ends in a space, which is why
    // the expected texts have one before the newline. The state is read before the line is
    // written, so it shows the row as it was while the relay ran.
    zvtest::write_file(bin / "oprelay",
                       "#!/bin/sh\n"
                       "state=\n"
                       "[ -n \"$MONITOR_DB\" ] && state=$(sqlite3 \"$MONITOR_DB\" 'select state "
                       "from servers where id=1')\n"
                       "echo \"$* TARGETHOST=$TARGETHOST TARGETHOST_LOGF=$TARGETHOST_LOGF "
                       "$state\" >> " +
                           log + "\n",
                       true);
    env.set("ZV_PROGRAM_OPRELAY", bin / "oprelay");
  }
  // Gives an empty text when the relay has not run, which the tests use as proof that no call was
  // made.
  std::string logged() const { return zvtest::read_file(log); }
};

struct Area : storetest::MonitorArea {
  std::shared_ptr<db::dbstruct> h = db::make_dbstruct(std::nullopt, true);
  Area() { db::dbstruct_db.set({}); }
  // Runs on early returns and failed assertions too, so a hook that refers to a test's local
  // variables cannot stay installed for the next test.
  ~Area() {
    tasks::set_find_task_queue_records(nullptr);
    db::dbstruct_db.set({});
  }
  // The same params text serves twice: it is the launcher's command line, which ends in host and
  // pid, and it is the key by which the row just added is set to running.
  void launcher(const std::string& params) {
    tasks::add(*h, area, "run-tests", "ann", "a/b", "r1", "%", params);
    tasks::set_state_given_param_key(*h, area, params, "running");
  }
};

// A process of the test's own that ignores SIGINT, in a group of its own so
// that whatever it started goes with it.
struct Stubborn {
  pid_t pid = -1;
  explicit Stubborn(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> words = prefix;
    // The final ":" keeps sleep from being the last command, so bash stays in place as the parent
    // and does not replace itself with it.
    for (const char* w : {"bash", "-c", "trap '' INT; sleep 300; :"}) words.push_back(w);
    // Both sides call setpgid after the fork, so the group exists whichever of them runs first. If
    // exec fails, the child leaves through _exit, which skips the exit handlers it shares with the
    // test program.
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // execvp needs a null-terminated array of pointers. They point into words, which must
      // therefore stay unchanged until the exec.
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    // Ready once the shell ignores SIGINT.
    for (int i = 0; i < 500 && !ignores_sigint(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken once the group has been set up; the destructor uses this record to see whether members
    // of the same group are still there.
    group = process::group_of(pid).value_or(process::Group{});
  }
  // The SigIgn line holds a hexadecimal mask in which signal n is bit n - 1. SIGINT is signal 2,
  // so its bit has the value 2: a mask of 0000000000000006 gives 6 & 2 = 2, which is true. A
  // process that is no longer there yields no such line and counts as false.
  bool ignores_sigint() const {
    for (const auto& l :
         zvtest::split_lines(zvtest::read_file("/proc/" + std::to_string(pid) + "/status")))
      if (l.rfind("SigIgn:", 0) == 0) return std::stoull(l.substr(7), nullptr, 16) & 2;
    return false;
  }
  // Polls up to 200 times with 10 ms between, so about two seconds of real time, which a fake
  // clock does not shorten.
  bool gone() {
    for (int i = 0; i < 200; ++i) {
      if (!process::alive(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // gone() collects the shell: its group's id may be another's by then.
  ~Stubborn() {
    if (!process::group_members(group).empty()) ::kill(-pid, SIGKILL);
    // Collects the killed shell so that no zombie is left. If it was collected before, waitpid
    // fails at once and its result is not needed.
    int st;
    ::waitpid(pid, &st, 0);
  }
  process::Group group;
};

}  // namespace

TEST(KillServer, RelaysTheKillWithTheVariablesInTheChildOnly) {
  Relay relay;
  // One variable has a value and the other is unset, so both an overwritten and a leftover
  // variable would show in the test's own environment afterwards.
  relay.env.set("TARGETHOST", "before");
  relay.env.set("TARGETHOST_LOGF", std::nullopt);
  DebugLines log(1);
  tasks::kill_server("h1", 812);
  EXPECT_EQ(relay.logged(), "kill 812 TARGETHOST=h1 TARGETHOST_LOGF=server-kills.log \n");
  EXPECT_EQ(zvtest::env("TARGETHOST"), "before");
  EXPECT_FALSE(zvtest::env("TARGETHOST_LOGF"));
  EXPECT_TRUE(log.has("INFO: (1) Attempting to kill server process 812 on host h1")) << log.all();
}

// A server in state dbprep does not count as running, so its row must stay as it is and the relay
// must not be called.
TEST(KillServer, RunWithoutARunningServerIsLeftAlone) {
  Relay relay;
  Area a;
  auto& c = a.mdb();
  c.run(
      "INSERT INTO servers (id,pid,hostname,start_time,state,run_id) VALUES "
      "(1,5,'h',1,'dbprep',3);");
  DebugLines log(1);
  tasks::kill_server_run_id(3, a.area);
  EXPECT_TRUE(log.has("INFO: (1) No server found for run-id 3, nothing to kill")) << log.all();
  EXPECT_EQ(to_text(c.query("SELECT state FROM servers;")[0][0]), "dbprep");
  EXPECT_EQ(relay.logged(), "");
}

TEST(KillServer, RunningServerIsMarkedKilledStoppedAndRetired) {
  Relay relay;
  Area a;
  auto& c = a.mdb();
  // Makes the relay log the state of server 1 at the moment of the kill. The "killed" at the end
  // of its line proves that the row is marked before the relay runs; once the call returns, the
  // row reads "defunctdefault".
  relay.env.set("MONITOR_DB", a.monitor_db());
  c.run(
      "INSERT INTO servers (id,pid,hostname,port,start_time,state,run_id) VALUES "
      "(1,4242,'h2',9000,CAST(strftime('%s','now') AS INTEGER),'running',3);");
  DebugLines log(1);
  tasks::kill_server_run_id(3, a.area);
  EXPECT_EQ(relay.logged(), "kill 4242 TARGETHOST=h2 TARGETHOST_LOGF=server-kills.log killed\n");
  EXPECT_EQ(to_text(c.query("SELECT state FROM servers;")[0][0]), "defunctdefault");
  EXPECT_TRUE(log.has("INFO: (1) Killing server 1 for run-id 3 on host h2 with pid 4242"));
}

TEST(KillRunner, ALocalLauncherGetsSigintThenSigkill) {
  const std::string host = stores::host_name();
  // On a host whose name holds other characters, such as a dash or a dot, the test prints a note
  // and returns without checking anything.
  if (!zv::regex::Pattern::get(R"(^\w+$)").found_in(host)) {
    std::cout << "[  SKIPPED ] host name " << host << " is not made of word characters\n";
    return;
  }
  Relay relay;
  Area a;
  Stubborn victim;
  ASSERT_TRUE(victim.ignores_sigint());
  // The leading zeros check that the pid is read as a decimal number: the log line expected below
  // shows it without them.
  a.launcher("-run r1 " + host + " 00" + std::to_string(victim.pid));
  // The wait between the two signals is counted by the fake clock instead of being slept through.
  // The process ignores SIGINT, so its end shows that SIGKILL followed.
  zv::clock::ScopedFake clock;
  DebugLines log(1);
  tasks::kill_runner("a/b", "r1", a.area);
  EXPECT_TRUE(victim.gone());
  // It ignores the INT: the wait for its end runs its 5 s bound out.
  EXPECT_NEAR(clock.slept(), 5, 0.1);
  EXPECT_TRUE(log.has("Found 1 run(s) to kill.")) << log.all();
  EXPECT_TRUE(
      log.has("Sending SIGINT to process " + std::to_string(victim.pid) + " on host " + host));
  EXPECT_FALSE(log.has("Kill of process"));
  EXPECT_EQ(relay.logged(), "");
}

// Three targets must be refused: process 1, the test process itself and a process of another user.
// Starting the last needs root, hence the second early return.
TEST(KillRunner, RefusesWhatItMustNotSignal) {
  const std::string host = stores::host_name();
  if (!zv::regex::Pattern::get(R"(^\w+$)").found_in(host)) {
    std::cout << "[  SKIPPED ] host name " << host << " is not made of word characters\n";
    return;
  }
  if (::geteuid() != 0) {
    std::cout << "[  SKIPPED ] a process of another user needs root to start\n";
    return;
  }
  Area a;
  Stubborn foreign({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // Zeroed, so if stat never succeeds the owner reads 0 and the assertion after the loop fails
  // instead of testing an undefined value.
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(foreign.pid);
  // The owner of the /proc entry follows the user of the process, so this waits until setpriv has
  // switched to 65534, for at most 500 steps of 10 ms.
  for (int i = 0; i < 500 && (::stat(proc.c_str(), &st) != 0 || st.st_uid != 65534); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(st.st_uid, 65534u);
  a.launcher("-run x " + host + " 1");
  a.launcher("-run y " + host + " " + std::to_string(::getpid()));
  a.launcher("-run z " + host + " " + std::to_string(foreign.pid));
  zv::clock::ScopedFake clock;
  DebugLines log(1);
  tasks::kill_runner("a/b", "r1", a.area);
  EXPECT_TRUE(log.has("Found 3 run(s) to kill.")) << log.all();
  int refused = 0;
  // A refusal is logged as two lines in a row, and counting the pairs ties each message to its
  // heading. The bound is written i + 1 < size because size - 1 would wrap around on an empty log.
  for (std::size_t i = 0; i + 1 < log.lines.size(); ++i)
    if (log.lines[i].rfind("Kill of process ", 0) == 0 &&
        log.lines[i + 1].rfind(" message: ", 0) == 0)
      ++refused;
  EXPECT_EQ(refused, 3) << log.all();
  // A refused kill must return at once, without the wait that follows a signal that was sent.
  EXPECT_EQ(clock.slept(), 0);
  EXPECT_TRUE(process::alive(foreign.pid));
}

TEST(KillRunner, ImproperDeadAndRemoteLaunchers) {
  Relay relay;
  Area a;
  // Two of the four records, 0 and 2, may reach the relay. Record 1 names this host with a pid
  // above the largest Linux allows, so no such process exists, and record 3 has a word starting
  // with a dash where the host belongs.
  std::vector<tasks::queue_record> records(4);
  records[0].params = "-run a build-3.example.com 812";
  records[1].params = "-run b " + stores::host_name() + " 999999999";
  records[2].params = "-run c otherhost 4711";
  records[3].params = "-run d -oProxyCommand=x 5";
  tasks::set_find_task_queue_records([&](auto&&...) { return records; });
  DebugLines log(1);
  tasks::kill_runner("a/b", "r1", a.area);
  EXPECT_TRUE(log.has("ERROR: no record or improper record for a/b/r1 in tasks_queue in main.db"))
      << log.all();
  EXPECT_FALSE(log.has("Kill of process"));
  EXPECT_TRUE(log.has("Sending SIGINT to process 4711 on host otherhost"));
  EXPECT_TRUE(log.has("Sending SIGINT to process 812 on host build-3.example.com"));
  EXPECT_EQ(relay.logged(),
            "kill 812 TARGETHOST=build-3.example.com TARGETHOST_LOGF=server-kills.log \n"
            "kill 4711 TARGETHOST=otherhost TARGETHOST_LOGF=server-kills.log \n");

  // Puts the real queue look-up back, which finds nothing for run r9 because no launcher was added
  // in this area.
  tasks::set_find_task_queue_records(nullptr);
  DebugLines none(1);
  tasks::kill_runner("a/b", "r9", a.area);
  EXPECT_TRUE(none.has("No run launching processes found for a/b / r9")) << none.all();
}
