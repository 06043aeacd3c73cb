#include "launch/runstep.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "common/debug.hpp"
#include "common/helper_program.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "remote/rmt_db.hpp"

namespace launch {

namespace {

using zv::Value;

std::mutex top_pid_mutex;
TopPidWriter top_pid_writer;

bool killed(ExitState& exit) {
  std::lock_guard lock(exit.mutex);
  return exit.killed;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

const char* name_of(StepStatus s) {
  return s == StepStatus::pass ? "pass" : s == StepStatus::warn ? "warn" : "fail";
}

StepOutcome step_outcome(const std::optional<int>& code, bool rules_used, int rollup) {
  StepOutcome o;
  o.this_step = (code == 2 && rules_used) ? StepStatus::warn
                : code == 0               ? StepStatus::pass
                                          : StepStatus::fail;
  o.overall = rollup == 2 ? StepStatus::warn : rollup == 0 ? StepStatus::pass : StepStatus::fail;
  o.next = StepStatus::fail;
  if (o.overall == StepStatus::pass)
    o.next = o.this_step;
  else if (o.overall == StepStatus::warn)
    o.next = o.this_step == StepStatus::fail ? StepStatus::fail : StepStatus::warn;
  return o;
}

common::SpawnRequest step_command(const std::string& name, const std::string& cmd) {
  common::SpawnRequest req;
  // The whole line is the shell's: lists and exit statuses keep their
  // meaning, and bash still replaces itself by a single simple command.
  req.argv = {"/bin/bash", "-c", cmd};
  req.out = req.err = common::Stream::file;
  req.out_file = req.err_file = name + ".log";
  req.replace = true;
  req.env = {{"PATH", zv::env::get("PATH").value_or("") + ":."}};
  return req;
}

common::SpawnRequest rules_check(const std::string& name) {
  common::SpawnRequest req;
  req.argv = {common::helper_program("rulesift"), name + ".rulesift", name + ".html"};
  req.in = common::Stream::file;
  req.in_file = name + ".log";
  return req;
}

StepText parse_step_text(const std::string& text) {
  StepText t;
  const auto close = text.find('}');
  if (!text.empty() && text[0] == '{' && close != std::string::npos) {
    t.params = text.substr(1, close - 1);
    std::size_t from = close + 1;
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
    t.cmd = text.substr(from);
  } else {
    t.cmd = text;
  }
  return t;
}

void poll_child(pid_t pid, ExitState& exit, double interval) {
  {
    // The kill path finds the child before its first poll.
    std::lock_guard lock(exit.mutex);
    exit.info.pid = pid;
  }
  // Heartbeats while the child runs; its end (or a failure of the poll)
  // waits for the one under way. Nothing of the run job is held here: a
  // heartbeat never waits for it.
  struct Running {
    ExitState& exit;
    explicit Running(ExitState& e) : exit(e) {
      std::lock_guard lock(exit.beat_mutex);
      exit.child_running = true;
    }
    ~Running() {
      std::lock_guard lock(exit.beat_mutex);
      exit.child_running = false;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running(exit);
  // The child's end makes its descriptor readable: the wait ends then, the
  // interval being its longest. Without one, the interval is a pause.
  const common::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    while (r < 0 && errno == EINTR) r = ::waitpid(pid, &st, WNOHANG);
    {
      std::lock_guard lock(exit.mutex);
      exit.info.pid = pid;
      if (r == pid) {
        exit.info.normal_exit = WIFEXITED(st);
        exit.info.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st);
      } else if (r < 0) {
        // Not ours to wait for any more: it has ended, how is unknown.
        exit.info.normal_exit = false;
        exit.info.exit_code = -1;
      }
      if (r != 0) exit.pid_ended = true;
    }
    if (r != 0) return;
    if (ended)
      zv::clock::wait_for_fd(ended.get(), interval);
    else
      zv::clock::sleep(interval);
  }
}

std::optional<pid_t> start_child(const common::SpawnRequest& req, ExitState& exit) {
  // Started under the mutex, so that the kill path either finds the child
  // or, having marked the test killed first, keeps it from starting.
  std::lock_guard lock(exit.mutex);
  if (exit.killed) return std::nullopt;
  try {
    // A session (and so a process group) of its own: the child's `kill 0`
    // (a trap that ends what a step started) ends the child's own
    // processes, never the test's bookkeeping or the run that launched it;
    // and with no controlling terminal a step that reads the terminal fails
    // at once instead of being stopped there for good, as a background
    // group of the run's terminal would be.
    common::SpawnRequest own = req;
    own.new_session = true;
    const pid_t pid = common::spawn(own).pid;
    exit.info.pid = pid;
    exit.pid_ended = false;
    return pid;
  } catch (const std::system_error& e) {
    debug::print(0, "ERROR: ", e.what());
    exit.info.normal_exit = true;
    exit.info.exit_code = 127;
    return std::nullopt;
  }
}

void mark_started(ExitState& exit) {
  {
    std::lock_guard lock(exit.mutex);
    if (exit.started) return;
    exit.started = true;
  }
  exit.started_cv.notify_all();
}

void set_top_pid_writer(TopPidWriter writer) {
  std::lock_guard lock(top_pid_mutex);
  top_pid_writer = std::move(writer);
}

void end_child(pid_t pid, double pause) noexcept {
  // The child is not collected yet, so its id still names its group.
  const bool leader = ::getpgid(pid) == pid;
  try {
    for (const pid_t p : process::get_sub_pids(pid))
      if (p > 1) ::kill(p, SIGTERM);
  } catch (...) {
    ::kill(pid, SIGTERM);
  }
  if (leader) ::kill(-pid, SIGTERM);
  int st = 0;
  for (double waited = 0; waited < pause; waited += 0.05) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    ::usleep(50000);
  }
  try {
    for (const pid_t p : process::get_sub_pids(pid))
      if (p > 1) ::kill(p, SIGKILL);
  } catch (...) {
    // The process tree could not be read: the child itself is killed below.
  }
  if (leader) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

void run_child(const common::SpawnRequest& req, int run_id, std::int64_t test_id, ExitState& exit,
               bool record_top, const zelvar::area& area, StepFold* fold,
               const std::function<void()>& started) {
  const std::optional<pid_t> pid = start_child(req, exit);
  if (!pid) {
    if (started && !killed(exit)) started();
    if (fold) fold->reset();
    return;
  }
  try {
    if (started) started();
    if (record_top) {
      TopPidWriter writer;
      {
        std::lock_guard lock(top_pid_mutex);
        writer = top_pid_writer;
      }
      if (writer) {
        // Another writer may be slow, and a kill asked meanwhile must be
        // seen by the monitor: what was folded reaches the file first.
        if (fold) fold->reset();
        writer(run_id, static_cast<int>(test_id), *pid, area);
      } else {
        // Folded, this is a statement of the open transaction (where a
        // server holds the file nothing is folded and it is its own call).
        rmt::test_set_top_process_pid(run_id, static_cast<int>(test_id),
                                      Value(static_cast<long long>(*pid)), area);
      }
    }
    // Nothing folded waits for the child.
    if (fold) fold->reset();
    mark_started(exit);
    poll_child(*pid, exit);
  } catch (...) {
    if (fold) fold->reset();
    // No child of the test outlives the job that started it.
    end_child(*pid);
    throw;
  }
}

bool steprun_good(bool rulesift_used, const std::optional<int>& exit_code) {
  return exit_code && (*exit_code == 0 || (*exit_code == 2 && rulesift_used));
}

bool runstep(const configf::Entry& step, int run_id, std::int64_t test_id, ExitState& exit,
             bool last, const zelvar::area& area, StepFold& fold,
             const std::function<void()>& before) {
  const std::string& name = step.first;
  const std::optional<std::string> text = step.second.resolve();
  const StepText parts = parse_step_text(text.value_or(""));
  const std::string rules = name + ".rulesift";
  const bool rules_used = text && exists(rules);
  debug::print(4, "ezsteps:\n stepname: ", name, " stepinfo: ", text, " stepparts: (",
               parts.params ? "{" + *parts.params + "} " : std::string(), parts.cmd,
               ") stepparms: ", parts.params, " stepcmd: ", parts.cmd);
  const int id = static_cast<int>(test_id);
  const auto started = [&] {
    if (before) before();
    if (!fold) fold.emplace(run_id, area);
    rmt::teststep_set_status(run_id, id, name, "start", "-", Value(false), Value(false), area);
  };

  if (!text) {
    started();
    // Nothing to run: the step counts as a command that exited 1.
    debug::print(0, "ERROR: step ", name, " has no command");
    fold.reset();
    std::lock_guard lock(exit.mutex);
    exit.info.normal_exit = true;
    exit.info.exit_code = 1;
  } else {
    run_child(step_command(name, parts.cmd), run_id, test_id, exit, true, area, &fold, started);
  }
  fold.reset();
  std::optional<int> code;
  {
    std::lock_guard lock(exit.mutex);
    code = exit.info.exit_code;
  }
  debug::print_info(0, "step ", name, " completed with exit code ", code);

  if (rules_used) {
    run_child(rules_check(name), run_id, test_id, exit, false, area);
    std::lock_guard lock(exit.mutex);
    code = exit.info.exit_code;
    debug::print_info(0, "rulesift for step ", name, " exited with code ", code);
  }
  fold.emplace(run_id, area);
  rmt::teststep_set_status(run_id, id, name, "end", code ? std::to_string(*code) : "#t",
                           Value(false), rules_used ? name + ".html" : "", area);
  if (rules_used) rmt::test_set_log(run_id, id, name + ".html", area);
  // A killed test's status is the kill sequence's.
  if (killed(exit)) return rules_used;

  const int rollup = exit.info.status;
  const auto [this_step, overall, next] = step_outcome(code, rules_used, rollup);
  debug::print(4, "Exit value received: ", code, " rulesift-used: ", rules_used,
               " this-step-status: ", name_of(this_step), " overall-status: ", name_of(overall),
               " next-status: ", name_of(next), " rollup-status: ", rollup);
  const std::string state = last ? "COMPLETED" : "RUNNING";
  switch (next) {
    case StepStatus::warn:
      exit.info.status = 2;
      tests::test_set_status(run_id, test_id, state, "WARN",
                             this_step == StepStatus::warn
                                 ? std::optional<std::string>("Rulesift warning found")
                                 : std::nullopt,
                             nullptr, area);
      break;
    case StepStatus::pass:
      tests::test_set_status(run_id, test_id, state, "PASS", std::nullopt, nullptr, area);
      break;
    case StepStatus::fail:
      exit.info.status = 1;
      tests::test_set_status(run_id, test_id, "COMPLETED", "FAIL", "Failed at step " + name,
                             nullptr, area);
      break;
  }
  return rules_used;
}

}  // namespace launch
