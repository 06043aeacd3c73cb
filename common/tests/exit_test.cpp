/*
 * Checks the orderly exit at two levels. The fixture tests call std_exit_procedure in this process
 * with exit steps that record their calls, while the signal tests use separate processes and judge
 * them by exit status and output. Steps and log lines may come from another thread, so the
 * recorders take a mutex. The flag time_to_exit selects a full or a hurried exit, and the
 * procedure leaves it true, so it has to be reset before another full exit in the same process.
 */
#include "common/exit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "testing/support.hpp"

// posix_spawn takes the environment as an argument; passing this one gives the child the same
// variables.
extern char** environ;

namespace {

// Lines printed by any thread while it lives, at the given verbosity.
struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  // Initialised before the constructor body runs, so it holds the verbosity from before the
  // change.
  debug::Level saved = debug::verbosity();
  explicit Lines(debug::Level v) {
    debug::set_verbosity(std::move(v));
    // The hook keeps a pointer to this object, so the destructor has to remove it before the
    // members go away.
    debug::set_log_event_hook([this](const std::string& l) {
      std::lock_guard lock(m);
      lines.push_back(l);
    });
    debug::set_logging(true);
  }
  ~Lines() {
    // Logging stops first, then the hook goes: the reverse of the order in the constructor.
    debug::set_logging(false);
    debug::set_log_event_hook(nullptr);
    debug::set_verbosity(saved);
  }
};

// Fake exit steps that record what they were asked to do; restores the
// process-wide values the exit changes.
struct ExitFixture : ::testing::Test {
  std::mutex m;
  std::vector<std::string> calls;
  zelvar::area area;
  // Pauses made through zv::clock are recorded here instead of slept; sleeps of the standard
  // library still take real time.
  zv::clock::ScopedFake clock;

  void record(const std::string& what) {
    std::lock_guard lock(m);
    calls.push_back(what);
  }
  void SetUp() override {
    area.path = "/nowhere";
    area.configdat = std::make_shared<configf::ConfigTable>();
    // An earlier exit in this process may have left the flag true, which would make the next one
    // hurried.
    common::time_to_exit = false;
    common::set_exit_steps({
        [this](const std::vector<int>& ids, const zelvar::area&) {
          // The ids become part of the record, so runs 0 and 3 give "write-back 0 3".
          std::string s = "write-back";
          for (int id : ids) s += " " + std::to_string(id);
          record(s);
        },
        [this](const zelvar::area&) { record("close sets"); },
        [this] { record("close zelvar.db"); },
        [this] { record("close monitor.db"); },
    });
  }
  void TearDown() override {
    // The steps refer to this fixture and must be dropped before it is destroyed.
    common::set_exit_steps({});
    common::set_print_db_stats(nullptr);
    common::time_to_exit = false;
    std::lock_guard lock(common::db_multi_sync_mutex);
    common::db_local_sync.clear();
  }
  // Replaces the set of runs marked as used in-process; the keys are the run ids that the
  // write-back receives.
  void local_sync(std::initializer_list<int> ids) {
    std::lock_guard lock(common::db_multi_sync_mutex);
    common::db_local_sync.clear();
    for (int id : ids) common::db_local_sync[id] = zv::Value(true);
  }
};

const std::vector<std::string> closes{"close sets", "close zelvar.db", "close monitor.db"};

TEST_F(ExitFixture, FirstCallWritesBackTheRunsUsedInProcessThenCloses) {
  area.configdat->set("setup", "zelvar-db", "yes");
  local_sync({0, 3});
  Lines out(1);
  common::std_exit_procedure(area);
  std::vector<std::string> want{"write-back 0 3"};
  want.insert(want.end(), closes.begin(), closes.end());
  EXPECT_EQ(calls, want);
  EXPECT_TRUE(common::time_to_exit);
  // No pause of its own: it ends when the clean-up has.
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(out.lines, std::vector<std::string>{"       Done."});
}

TEST_F(ExitFixture, NoWriteBackWithoutTheSettingOrWithoutRuns) {
  struct Case {
    bool setting;
    std::initializer_list<int> ids;
  };
  // Write-back needs both the setting and at least one run, so each case lacks one of the two.
  for (const Case& c : {Case{false, {0, 3}}, Case{true, {}}}) {
    calls.clear();
    common::time_to_exit = false;
    // A new table drops the setting of the case before.
    area.configdat = std::make_shared<configf::ConfigTable>();
    if (c.setting) area.configdat->set("setup", "zelvar-db", "yes");
    local_sync(c.ids);
    Lines out(0);
    common::std_exit_procedure(area);
    EXPECT_EQ(calls, closes) << "setting " << c.setting;
  }
}

TEST_F(ExitFixture, HurriedCallOnlyCloses) {
  area.configdat->set("setup", "zelvar-db", "yes");
  // With the setting and a run in place a full exit would write back, so its absence below comes
  // from the flag.
  local_sync({0});
  int stats = 0;
  common::set_print_db_stats([&](const zelvar::area&) { ++stats; });
  // At 18 a full exit prints the statistics, so a count of zero also comes from the flag.
  Lines out(18);
  common::time_to_exit = true;  // a signal or a server shutdown came first
  common::std_exit_procedure(area);
  EXPECT_EQ(calls, closes);
  EXPECT_EQ(stats, 0);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ExitFixture, ACleanUpPastTheBoundIsWaitedForAndSaidSo) {
  // A later exit's bound is 1 s; this clean-up takes 1.5 s of real time.
  common::set_exit_steps({
      nullptr,
      [this](const zelvar::area&) {
        // Recorded after the sleep, so finding the entry once the procedure returns proves that it
        // waited for the step to finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        record("close sets");
      },
      nullptr,
      nullptr,
  });
  Lines out(1);
  common::time_to_exit = true;
  common::std_exit_procedure(area);
  EXPECT_EQ(calls, std::vector<std::string>{"close sets"});
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                "       The database clean-up is still going; waiting for it.", "       Done."}));
}

TEST_F(ExitFixture, LinesAtEachVerbosity) {
  const std::string info = "INFO: (4) starting exit process, finalizing databases.";
  const std::string attempt = "Attempting clean exit. Please be patient and wait a few seconds...";
  const std::string done = "       Done.";
  struct Case {
    debug::Level verbosity;
    std::vector<std::string> lines;
    int stats;
  };
  // The list {1, 4} leaves out the closing line, though a plain 1 shows it: a list matches
  // exactly, and that line's level is not in it. The statistics likewise appear for 18 as a bound
  // and as a list, but not for 4.
  const std::vector<Case> cases{
      {1, {done}, 0},
      {4, {info, attempt, done}, 0},
      {{1, 4}, {info, attempt}, 0},
      {18, {info, attempt, done}, 1},
      {{18}, {}, 1},
  };
  for (const auto& c : cases) {
    common::time_to_exit = false;
    int stats = 0;
    common::set_print_db_stats([&](const zelvar::area&) { ++stats; });
    std::vector<std::string> lines;
    {
      // The inner scope restores verbosity and removes the hook before the results are compared;
      // the lines are copied out first.
      Lines out(c.verbosity);
      common::std_exit_procedure(area);
      lines = out.lines;
    }
    EXPECT_EQ(lines, c.lines) << c.verbosity.display();
    EXPECT_EQ(stats, c.stats) << c.verbosity.display();
  }
}

TEST_F(ExitFixture, FailingCleanUpEndsOnlyItsThread) {
  area.configdat->set("setup", "zelvar-db", "yes");
  local_sync({2});
  common::set_exit_steps({
      [](const std::vector<int>&, const zelvar::area&) { throw std::runtime_error("disk full"); },
      [this](const zelvar::area&) { record("close sets"); },
      nullptr,
      nullptr,
  });
  Lines out(1);
  common::std_exit_procedure(area);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "ERROR: database clean-up at exit failed: disk full", "       Done."}));
}

// The child of exit_child.cpp, its standard output on a pipe and its
// standard error in a file.
struct Child {
  pid_t pid = -1;
  // The reading end of the child's standard output; whoever starts the child closes it.
  int out = -1;
};

Child start_child(const std::string& area, const std::string& err_file,
                  const char* mode = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t acts;
  posix_spawn_file_actions_init(&acts);
  // The writing end becomes the child's standard output, and the child drops its copy of the
  // reading end.
  posix_spawn_file_actions_adddup2(&acts, fds[1], 1);
  posix_spawn_file_actions_addclose(&acts, fds[0]);
  posix_spawn_file_actions_addopen(&acts, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = ZV_EXIT_CHILD;
  // A null mode ends the argument list early: the child then sees just the area, and with "return"
  // it sees two arguments.
  std::vector<char*> argv{exe.data(), const_cast<char*>(area.c_str()), const_cast<char*>(mode),
                          nullptr};
  Child c;
  int rc = posix_spawn(&c.pid, exe.c_str(), &acts, nullptr, argv.data(), environ);
  // The parent's writing end is closed next. If it stayed open, a reader would wait forever on a
  // child that died without printing.
  posix_spawn_file_actions_destroy(&acts);
  ::close(fds[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("spawn");
  c.out = fds[0];
  return c;
}

TEST(Signals, TermAndIntEndPromptlyThroughTheRegisteredExit) {
  for (auto [sig, num] : {std::pair{SIGTERM, 15}, std::pair{SIGINT, 2}}) {
    zvtest::TempDir dir;
    const std::string err = dir / "err";
    Child c = start_child(dir.str(), err);
    // Read up to the line break before signalling: by then the child has installed its signal
    // handling and registered its exit. A child that dies early ends the loop too, and the
    // comparison then fails.
    std::string got;
    char ch;
    while (got.find('\n') == std::string::npos && ::read(c.out, &ch, 1) == 1) got += ch;
    ::close(c.out);
    ASSERT_EQ(got, "ready\n");
    ::kill(c.pid, sig);
    int st = 0;
    // A wait interrupted by a signal is started again; another error ends the loop.
    while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
    // The child must have exited by itself; death by the signal's default action would fail here.
    ASSERT_TRUE(WIFEXITED(st)) << "signal " << num;
    // A child that missed the signal would time out with status 3.
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(WCOREDUMP(st));
    auto lines = zvtest::split_lines(zvtest::read_file(err));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "ERROR: Received signal " + std::to_string(num) + " exiting promptly");
    // The exit was hurried: no write-back, the handles closed, then done.
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l); };
    EXPECT_EQ(at("write-back"), lines.end());
    ASSERT_NE(at("closed handle sets"), lines.end());
    ASSERT_NE(at("       Done."), lines.end());
    // Both iterators point into the same vector, so comparing them compares the order of the
    // lines.
    EXPECT_LT(at("closed handle sets"), at("       Done."));
  }
}

TEST(Signals, ANormalEndRunsTheRegisteredExitInFull) {
  zvtest::TempDir dir;
  const std::string err = dir / "err";
  // In this mode the child marks run 0 as used and returns from main, so the exit is a full one
  // with a write-back.
  Child c = start_child(dir.str(), err, "return");
  ::close(c.out);
  int st = 0;
  while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  auto lines = zvtest::split_lines(zvtest::read_file(err));
  // Sorted because this test is about which lines appear, not their order. The exact comparison
  // also rules out a reported pause or error.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"       Done.", "closed handle sets", "write-back"}));
}

TEST(Signals, ChildrenStartWithTheSignalsUnblocked) {
  auto r = zvtest::run_in_child([]() -> std::string {
    common::install_signal_handling();
    sigset_t now;
    // With a null set the call changes nothing and just reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    if (!sigismember(&now, SIGTERM)) return "TERM not blocked here";
    // A signal mask survives fork and exec, so without a reset the command would start with TERM
    // blocked. grep reads its own status here.
    auto out = common::cmd_run_to_list("grep SigBlk /proc/self/status");
    return out.lines.empty() ? std::string("no output") : out.lines.front();
  });
  // The field is a bit mask of blocked signals; zero means that none is blocked.
  EXPECT_EQ(r.text, "SigBlk:\t0000000000000000");
}

}  // namespace

// A write to a pipe nobody reads, with SIGPIPE held: EPIPE to the caller, the
// signal taken, and the thread's mask as before (unblocked again, nothing
// pending); held twice, the inner scope leaves the outer one's block alone.
TEST(Signals, SigpipeHeldTurnsTheSignalIntoAnError) {
  const std::string result = zvtest::in_child([]() -> std::string {
    // The reading end is closed below, so a write raises SIGPIPE, whose default action ends the
    // process.
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    ::close(fds[0]);
    ssize_t n = 0;
    int err = 0;
    {
      const common::SigpipeHeld outer;
      {
        const common::SigpipeHeld inner;
        n = ::write(fds[1], "x", 1);
        // Saved at once, before the end of the inner scope runs calls that could change errno.
        err = errno;
      }
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      if (!sigismember(&mask, SIGPIPE)) return "the inner scope unblocked the outer one's signal";
    }
    if (n != -1 || err != EPIPE) return "the write gave " + std::to_string(n);
    sigset_t mask, pending;
    // Both scopes have ended here, so the mask should be back to its state before the first one.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    if (sigismember(&mask, SIGPIPE)) return "still blocked";
    if (sigismember(&pending, SIGPIPE)) return "still pending";
    return "";
  });
  EXPECT_EQ(result, "");
}
