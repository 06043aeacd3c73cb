// Children started through the one spawn routine: many at once from many
// threads while the evaluator is busy, each with its own environment and
// directory, with signals reset, and every one of them collected.
#include "common/spawn.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/exit.hpp"
#include "common/expand.hpp"
#include "common/inline_ops.hpp"
#include "common/process.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/scheme.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

// Started with this variable set, the test program is a program of its own
// before any test runs: its body starts a child whose end handler throws a
// Fatal with status 7, then waits at most 30 s. The process must end with 7,
// promptly, through main.
constexpr const char* reaper_fatal_var = "ZV_TEST_REAPER_FATAL";
[[maybe_unused]] const bool reaper_fatal_program = [] {
  if (!std::getenv(reaper_fatal_var)) return false;
  common::install_signal_handling();
  const int status = common::run_program([] {
    common::SpawnRequest req;
    req.argv = {"/bin/true"};
    common::run_in_background(req, [](int) { throw zv::Fatal("the end handler ends it", 7); });
    zv::clock::sleep(30);
    return 0;
  });
  std::_Exit(status);
}();

std::atomic<bool> keep_evaluating{false};
const zv::procs::Registrar reg_keep{"zv-test-keep-evaluating", [](const zv::procs::Args&) {
                                      return zv::Value(keep_evaluating.load());
                                    }};

// This process's children as /proc lists them: (id, state letter).
std::vector<std::pair<pid_t, char>> own_children() {
  std::vector<std::pair<pid_t, char>> kids;
  const pid_t self = ::getpid();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (ppid == self) kids.emplace_back(static_cast<pid_t>(std::stol(name)), state);
  }
  return kids;
}

// Waits (at most 10 s) until the reaper holds no child and none is left.
bool all_collected() {
  for (int i = 0; i < 1000; ++i) {
    if (common::reaper_pending() == 0 && own_children().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The hexadecimal mask of a "SigBlk:" or "SigIgn:" line.
unsigned long long mask_of(const std::string& status, const std::string& field) {
  auto at = status.find(field + ":");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}

bool int_and_term_at_default(const std::string& status) {
  const unsigned long long bits = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  return (mask_of(status, "SigBlk") & bits) == 0 && (mask_of(status, "SigIgn") & bits) == 0;
}

// Blocks and ignores INT and TERM in this thread and process for the scope.
struct SignalsSetAside {
  sigset_t set, old_mask;
  struct sigaction old_int {
  }, old_term{};
  SignalsSetAside() {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGTERM, &ign, &old_term);
  }
  ~SignalsSetAside() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
};

}  // namespace

TEST(Spawn, AThousandChildrenFromEightThreadsWhileTheEvaluatorIsBusy) {
  ASSERT_TRUE(all_collected()) << "children left by earlier tests";
  // The evaluator runs one long expression until the children are done.
  keep_evaluating = true;
  std::atomic<bool> evaluating{true};
  std::thread evaluator([&] {
    zv::scheme::eval_one("(let loop ((i 0)) (if (zv-test-keep-evaluating) (loop (+ i 1)) i))");
    evaluating = false;
  });
  const int threads = 8, per_thread = 125;
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        try {
          switch ((t + i) % 5) {
            case 0:
              good += common::run_argv_to_list({"echo", std::to_string(i)}).lines ==
                      std::vector<std::string>{std::to_string(i)};
              break;
            case 1:
              good +=
                  common::shell("echo $((" + std::to_string(i) + " + 1))") == std::to_string(i + 1);
              break;
            case 2:
              good += common::system_("exit 3") == 3 * 256;
              break;
            case 3:
              good += common::run_in_background("exit 0") > 0;
              break;
            default:
              good += common::cmd_run_with_stderr_to_list("echo out; echo err >&2") ==
                      std::vector<std::string>{"err\n", "out"};
          }
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  bool overlapped = evaluating;
  keep_evaluating = false;
  evaluator.join();
  EXPECT_EQ(good.load(), threads * per_thread);
  EXPECT_TRUE(overlapped) << "the evaluator ended before the children did";
  EXPECT_TRUE(all_collected()) << own_children().size() << " children left";
  for (auto [pid, state] : own_children()) ADD_FAILURE() << "child " << pid << " state " << state;
}

TEST(Spawn, AChildHasItsOwnEnvironmentAndDirectory) {
  TempDir dir;
  const auto cwd_before = std::filesystem::current_path();
  ASSERT_FALSE(zv::env::get("ZV_SPAWN_ADDED"));
  ScopedEnv env;
  env.set("ZV_SPAWN_REMOVED", "parent");
  common::SpawnRequest r;
  r.argv = common::shell_argv("echo \"$ZV_SPAWN_ADDED|${ZV_SPAWN_REMOVED-unset}\"; pwd");
  r.env = {{"ZV_SPAWN_ADDED", "a value"}, {"ZV_SPAWN_REMOVED", std::nullopt}};
  r.cwd = dir.str();
  auto got = common::run_capture(r);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a value|unset",
                                                 std::filesystem::canonical(dir.path).string()}));
  EXPECT_FALSE(zv::env::get("ZV_SPAWN_ADDED"));
  EXPECT_EQ(zv::env::get("ZV_SPAWN_REMOVED"), "parent");
  EXPECT_EQ(std::filesystem::current_path(), cwd_before);

  // A program is searched on the child's own PATH.
  write_file(dir / "bin/zv-spawn-only-here", "#!/bin/sh\necho found\n", true);
  common::SpawnRequest p;
  p.argv = {"zv-spawn-only-here"};
  p.env = {{"PATH", dir / "bin"}};
  EXPECT_EQ(common::run_capture(p).lines, std::vector<std::string>{"found"});
  p.env.clear();
  EXPECT_THROW(common::run_capture(p), std::system_error);

  common::SpawnRequest missing_dir;
  missing_dir.argv = {"true"};
  missing_dir.cwd = dir / "no/such/dir";
  EXPECT_THROW(common::spawn(missing_dir), std::system_error);
}

TEST(Spawn, ChildrenStartWithIntAndTermAtTheirDefaults) {
  SignalsSetAside aside;
  TempDir dir;
  const std::string file = dir / "status";
  // The system function and its inline form, and the shell form.
  // The program the shell runs reads its own state; a waiting shell blocks
  // signals for itself for a moment.
  EXPECT_EQ(common::system_("exec cat /proc/self/status > " + common::shell_quote(file)), 0);
  EXPECT_TRUE(int_and_term_at_default(read_file(file))) << read_file(file);
  configf::ConfigTable ht;
  const std::string form_file = dir / "form-status";
  EXPECT_EQ(
      configf::process_line("#{system exec cat /proc/self/status > " + form_file + "}", ht, true),
      "0");
  EXPECT_TRUE(int_and_term_at_default(read_file(form_file))) << read_file(form_file);
  std::string shell = common::shell("exec cat /proc/self/status");
  EXPECT_TRUE(int_and_term_at_default(shell)) << shell;
  auto stdin_of = common::shell("exec readlink /proc/self/fd/0");
  EXPECT_EQ(stdin_of, "/dev/null");
}

TEST(Spawn, AChildHoldsOnlyItsThreeStreams) {
  TempDir dir;
  // A descriptor of ours without close-on-exec, as a database or log file
  // opened by a library may be.
  const int held = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(held, 3);
  common::SpawnRequest r;
  r.argv = common::shell_argv("ls -l /proc/$$/fd");
  auto got = common::run_capture(r);
  ::close(held);
  EXPECT_EQ(got.status, 0);
  ASSERT_FALSE(got.lines.empty());
  for (const std::string& line : got.lines) EXPECT_EQ(line.find("held"), std::string::npos) << line;
}

// A thread's edge hands on what it cannot handle: a Fatal in the handler of
// a child's end (run on the reaper's thread) ends the process with its
// status, through main.
TEST(Spawn, AFatalInAChildsEndHandlerReachesMain) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto r = common::shell_capture(std::string("env ") + reaper_fatal_var + "=1 " +
                                       common::shell_quote(self));
  // Swallowed, the body would end 30 s later with 0.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 7) << r.status << " " << r.err;
}
