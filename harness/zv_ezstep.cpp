// zv_ezstep NAME PREV COMMAND...: runs one step of a test as the step runner
// of a launched test does, for the step re-runs of the test window.
//
// The COMMAND words are joined with blanks (a single word is the command
// line as it stands) and run as /bin/bash -c "<command>" in the current
// directory, with standard output and error in NAME.log (replaced). When
// NAME.rulesift was there before the command started, the log then goes
// through "rulesift NAME.rulesift NAME.html", and the checker's exit code is
// the program's; otherwise the command's is. A child ended by a signal ends
// this program by the same signal. PREV, the step before this one or "-",
// is accepted and not used.
//
// A terminating signal sent to this program is passed on to the running
// child, so that stopping the wrapper stops the step.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "common/spawn.hpp"
#include "common/utils.hpp"
#include "harness/wiring.hpp"
#include "launch/runstep.hpp"
#include "platform/fatal.hpp"

namespace {

volatile sig_atomic_t running_child = 0;

constexpr int passed_on[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void pass_on(int sig) {
  const pid_t pid = running_child;
  if (pid > 0) ::kill(pid, sig);
}

void install_pass_on() {
  struct sigaction sa {};
  sa.sa_handler = pass_on;
  sigemptyset(&sa.sa_mask);
  for (int sig : passed_on) ::sigaction(sig, &sa, nullptr);
}

// Ends this process by the signal, without a core file; a signal whose
// default is not to end a process leaves the shell's code for it.
[[noreturn]] void end_by(int sig) {
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Runs the child to its end; its exit code, or an end by its signal. One
// that cannot be started exits 127, as the shell reports a command it
// cannot run.
int run(const common::SpawnRequest& req) {
  // A signal that comes while the child starts waits until it is known.
  sigset_t set, old;
  sigemptyset(&set);
  for (int sig : passed_on) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, &old);
  pid_t pid = -1;
  try {
    pid = common::spawn(req).pid;
  } catch (const std::system_error& e) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 127;
  }
  running_child = pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  const int st = common::wait_status(pid);
  running_child = 0;
  if (WIFSIGNALED(st)) end_by(WTERMSIG(st));
  return WEXITSTATUS(st);
}

}  // namespace

void wire_zv_ezstep() {}

int main(int argc, char** argv) {
  wire_zv_ezstep();
  return zv::run_main([&] {
    if (argc < 4) {
      std::fputs("Usage: zv_ezstep NAME PREV COMMAND...\n", stderr);
      return 1;
    }
    const std::string name = argv[1];
    std::string cmd;
    for (int i = 3; i < argc; ++i) cmd += (i > 3 ? " " : "") + std::string(argv[i]);
    const bool rules_used = common::name_exists(name + ".rulesift");
    install_pass_on();
    const int code = run(launch::step_command(name, cmd));
    if (!rules_used) return code;
    return run(launch::rules_check(name));
  });
}
