#include "launch/run_jobs.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/args.hpp"
#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/hostinfo.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "launch/meta_info.hpp"
#include "launch/runstep.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/thread_name.hpp"
#include "remote/rmt_db.hpp"

namespace launch {

namespace {

namespace fs = std::filesystem;
using zv::Value;

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the fields after it
  // start behind the last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long long ppid = 0;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

std::string blocked_signals() {
  sigset_t set;
  sigemptyset(&set);
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  std::string out = "(";
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&set, s) == 1) out += (out.size() > 1 ? " " : "") + std::to_string(s);
  return out + ")";
}

void heartbeat(const LaunchedTest& t, std::int64_t elapsed, const zelvar::area& area) {
  tests::update_central_meta_info(t.run_id, t.test_id, common::get_cpu_load_1min(),
                                  common::get_df(fs::current_path().string()), elapsed,
                                  std::nullopt, std::nullopt, area);
}

// The signal that asked for the kill, 0 for none (-execute's INT and TERM).
std::atomic<int> kill_signal{0};

std::mutex calls_mutex;
JobCalls job_calls;

JobCalls calls() {
  std::lock_guard lock(calls_mutex);
  return job_calls;
}

// The heartbeat's call, as the test has it (a test may replace it).
void beat_once(const LaunchedTest& t, std::int64_t elapsed, const zelvar::area& area) {
  const JobCalls c = calls();
  if (c.heartbeat)
    c.heartbeat(t, elapsed, area);
  else
    heartbeat(t, elapsed, area);
}

// What the two jobs share beside the exit state: their start (the elapsed
// time of a heartbeat counts from it), and whether the run job wrote the
// last heartbeat with the test's end.
struct JobsShared {
  double start = 0;
  std::atomic<bool> last_beat_written{false};
  std::int64_t elapsed() const { return static_cast<std::int64_t>(zv::clock::now() - start); }
};

// One ERROR line for a failed monitor call, the same error at most once a
// minute.
struct ErrorLimiter {
  std::string last;
  double at = -1e18;
  void report(const std::string& what) {
    const double now = zv::clock::now();
    if (what == last && now - at < 60) return;
    last = what;
    at = now;
    debug::print(0, "ERROR: monitor job: ", what);
  }
};

}  // namespace

void set_job_calls(JobCalls c) {
  std::lock_guard lock(calls_mutex);
  job_calls = std::move(c);
}

void request_kill(int signum) {
  kill_signal = signum;
  zv::clock::post_event();
}

// Holds the mutex only while it reads the polled child and marks the test
// killed: the run job's polls go on meanwhile, and the marking keeps it from
// recording a status of its own or starting another step.
void kill_test(const LaunchedTest& t, ExitState& exit, const zelvar::area& area,
               const std::optional<std::string>& comment) {
  std::optional<pid_t> pid1;
  bool pid1_ended = false;
  {
    std::lock_guard lock(exit.mutex);
    pid1 = exit.info.pid;
    pid1_ended = exit.pid_ended;
    exit.killed = true;
  }
  Value pid2(false);
  try {
    pid2 = rmt::test_get_top_process_pid(t.run_id, static_cast<int>(t.test_id), area);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: cannot read the test's top process: ", e.what());
  }
  const auto targets = kill_targets(pid1, pid2);
  if (targets.empty()) {
    debug::print(0, "ERROR: Nothing to kill, pid1=",
                 pid1 ? Value(static_cast<long long>(*pid1)) : Value(true), ", pid2=", pid2);
    tests::test_set_status(t.run_id, t.test_id, "KILLED", "FAILED TO KILL", comment, nullptr, area);
    return;
  }
  bool delivered = false;
  for (const pid_t target : targets) {
    try {
      debug::print(0, "WARNING: Request received to kill job ", target);
      debug::print_info(0, "Signal mask=", blocked_signals());
      // The test's own child that has ended (a kill between two steps) is
      // killed as far as the test goes; its id may be another's by now, so
      // nothing is sent to it.
      const bool own_ended = pid1 && target == *pid1 && pid1_ended;
      if (own_ended) delivered = true;
      // Only our own tree: a pid left by an earlier attempt, or on another
      // host, names somebody else's process.
      const bool ours = !own_ended && is_descendant(target);
      // A child of the test leads a group of its own: what it started and
      // took out of its tree (a daemon, a double fork) is still in it.
      const std::optional<process::Group> group = ours ? process::group_of(target) : std::nullopt;
      const bool leader = group.has_value();
      if (ours)
        for (const pid_t p : process::get_sub_pids(target)) {
          if (p <= 1) continue;
          // A member of the target's group gets its TERM with the group's,
          // once: a second TERM would run its handler again.
          if (leader && ::getpgid(p) == target) continue;
          if (::kill(p, SIGTERM) == 0) {
            delivered = true;
            continue;
          }
          // One of the tree that ended since it was listed is no reason to
          // leave the rest of the tree running.
          if (errno == ESRCH) continue;
          throw std::system_error(errno, std::generic_category(), "kill " + std::to_string(p));
        }
      if (leader && ::kill(-target, SIGTERM) == 0) delivered = true;
      zv::clock::sleep(5);
      if (ours && is_descendant(target))
        for (const pid_t p : process::get_sub_pids(target))
          if (p > 1) ::kill(p, SIGKILL);
      // The group outlives its leader while a member runs (and once it has
      // ended, its id may be another's group).
      if (leader && !process::group_members(*group).empty()) ::kill(-target, SIGKILL);
    } catch (const std::exception& e) {
      debug::print_info(0, "Unable to kill process with pid ", target,
                        ", possibly already killed.");
      debug::print(0, " message: ", e.what());
    }
  }
  tests::test_set_status(t.run_id, t.test_id, "KILLED", delivered ? "KILLED" : "FAILED TO KILL",
                         comment, nullptr, area);
}

namespace {

// Returns whether the test was killed. Every call of a cycle may fail; the
// failure is reported and the next cycle runs.
bool monitor_job(const LaunchedTest& t, ExitState& exit, const std::atomic<bool>& keep_going,
                 const JobsShared& shared, const zelvar::area& area) {
  const auto elapsed = [&] { return shared.elapsed(); };
  {
    // The run job's writes and its first child come first; a kill request
    // is looked at once its child runs, or after one cycle at the latest.
    std::unique_lock lock(exit.mutex);
    exit.started_cv.wait_for(lock, std::chrono::seconds(3), [&] { return exit.started; });
  }
  ErrorLimiter errors;
  const auto attempt = [&](const auto& call) {
    try {
      call();
    } catch (const std::exception& e) {
      errors.report(e.what());
    }
  };
  // The full record holds what a heartbeat writes (load, free space, the
  // time so far): the first cycle's heartbeat, a moment later, would write
  // the same values again, so it is left out when this write went through.
  // It is left out as well when the test's start wrote it a moment ago.
  bool just_written = t.meta_written;
  if (!just_written)
    attempt([&] {
      tests::set_full_meta_info(nullptr, t.test_id, t.run_id, elapsed(), t.work_area.value_or(""),
                                10, area);
      just_written = true;
    });
  const auto beat = [&] { attempt([&] { beat_once(t, elapsed(), area); }); };
  // A cycle's heartbeat, while a child runs (see ExitState::beat_mutex).
  const auto beat_while_running = [&] {
    std::lock_guard lock(exit.beat_mutex);
    if (exit.child_running) beat();
  };
  for (;;) {
    bool kill = false;
    attempt([&] {
      kill = tests::test_get_kill_request(Value(t.run_id), Value(static_cast<long long>(t.test_id)),
                                          area);
    });
    bool over_time = false;
    if (!kill && t.runtlim && elapsed() > *t.runtlim) {
      debug::print_info(0, "KILLING TEST DUE TO TIME LIMIT EXCEEDED! Runtime=", elapsed(),
                        " seconds, limit=", *t.runtlim);
      kill = true;
      over_time = true;
    }
    const int signum = kill_signal;
    if (!just_written || elapsed() > 0) beat_while_running();
    just_written = false;
    if (kill || signum) {
      std::optional<std::string> comment =
          !kill && signum ? std::optional<std::string>("killed by signal " + std::to_string(signum))
                          : args::get_arg("-m");
      // A kill without a message of its own says why it came.
      if (!comment && over_time)
        comment = "run time limit of " + std::to_string(*t.runtlim) + "s exceeded";
      kill_test(t, exit, area, comment);
      return true;
    }
    // The pause ends early for a kill asked by a signal and for the run
    // job's end, not for any other event of the process: the step's end is
    // one, and a cycle then would write a heartbeat beside the test's end
    // (after its COMPLETED, or holding up its commit).
    const double until = zv::clock::now() + 3;
    while (keep_going && !kill_signal) {
      const double left = until - zv::clock::now();
      if (!(left > 0)) break;
      zv::clock::wait_for_event(left);
    }
    if (!keep_going) break;
  }
  // The last heartbeat; the run job wrote it with the test's end when it
  // ended in a fold.
  if (!shared.last_beat_written) beat();
  return false;
}

void run_script(const LaunchedTest& t, ExitState& exit, const zelvar::area& area, StepFold& fold,
                const std::function<void()>& running) {
  common::SpawnRequest req;
  // A script found in the test directory is a path, and so is a bare name of
  // a file of the work area, which the shell would look for on PATH; a
  // configured one is a command line as written.
  req.argv =
      common::shell_argv(t.runscript_resolved       ? common::shell_quote(*t.runscript)
                         : t.runscript_in_work_area ? "./" + common::shell_quote(*t.runscript)
                                                    : *t.runscript);
  run_child(req, t.run_id, t.test_id, exit, true, area, &fold, running);
  std::lock_guard lock(exit.mutex);
  exit.info.status = exit.info.exit_code.value_or(0);
}

void run_steps(const LaunchedTest& t, ExitState& exit, const zelvar::area& area, StepFold& fold,
               const std::function<void()>& running) {
  configf::ReadOptions opts;
  opts.environ_patt = "pre-launch-env-vars";
  const std::string file = t.work_area.value_or(".") + "/testconfig";
  auto conf = configf::read_config(file, nullptr, configf::AllowSystem::yes, opts);
  const configf::EntryList steps =
      conf ? configf::get_section(*conf, "ezsteps") : configf::EntryList{};
  common::area_state(area)->testconfigs.with([&](auto& m) { m[t.test_name] = conf; });
  std::error_code ec;
  if (!fs::exists(".ezsteps", ec)) fs::create_directory(".ezsteps", ec);
  if (steps.empty()) {
    running();
    debug::print(0, "ERROR: ezsteps defined but ezstepslst is zero length");
    // The test has steps but none could be read: nothing ran, so it cannot
    // have passed.
    {
      std::lock_guard lock(exit.mutex);
      if (exit.killed) return;
      exit.info.status = 1;
    }
    tests::test_set_status(t.run_id, t.test_id, "COMPLETED", "FAIL", "no steps found in " + file,
                           nullptr, area);
    return;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    {
      std::lock_guard lock(exit.mutex);
      if (exit.killed) return;
    }
    if (!exit.info.normal_exit) {
      debug::print(4, "WARNING: a prior step failed, stopping at ", steps[i].first);
      return;
    }
    const bool used =
        runstep(steps[i], t.run_id, t.test_id, exit, i + 1 == steps.size(), area, fold, running);
    if (!steprun_good(used, exit.info.exit_code)) return;
  }
}

void run_job(LaunchedTest& t, ExitState& exit, JobsShared& shared, const zelvar::area& area) {
  // RUNNING, its roll-up and the first step's start and process id are one
  // commit; so are a step's end and the next one's start. The first child is
  // started before them: they are written while it starts up, and land
  // together before it is waited for, as before. A test killed before its
  // first child is not set RUNNING over its kill.
  StepFold fold;
  bool written = false;
  const std::function<void()> running = [&] {
    if (written) return;
    written = true;
    {
      std::lock_guard lock(exit.mutex);
      if (exit.killed) return;
    }
    if (!fold) fold.emplace(t.run_id, area);
    tests::test_force_state_status(t.run_id, t.test_id, "RUNNING", "n/a", area);
    rmt::roll_up_pass_fail_counts(t.run_id, t.test_name, t.item_path, "RUNNING", area);
  };
  if (t.runscript) run_script(t, exit, area, fold, running);
  if (t.ezsteps) run_steps(t, exit, area, fold, running);
  // Neither a script nor steps: the run job only records RUNNING.
  running();
  // The monitor's last heartbeat joins the end's commit (the last step's
  // end, COMPLETED and its status) where one is open: one commit less, and
  // the monitor does not write it again. Where it fails, the monitor's own
  // last heartbeat follows.
  if (fold && fold->folding()) {
    try {
      beat_once(t, shared.elapsed(), area);
      shared.last_beat_written = true;
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: monitor job: ", e.what());
    }
  }
}

// The run job's own failure: the test fails with what went wrong, so that
// completion does not read a PASS from exit information nobody filled in.
void record_internal_error(const LaunchedTest& t, ExitState& exit, const std::string& what,
                           const zelvar::area& area) {
  debug::print(0, "ERROR: run job failed: ", what);
  {
    std::lock_guard lock(exit.mutex);
    if (exit.killed) return;
    exit.info.status = 1;
  }
  try {
    tests::test_set_status(t.run_id, t.test_id, "COMPLETED", "FAIL", "Internal error: " + what,
                           nullptr, area);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: cannot record the run job's failure: ", e.what());
  }
}

}  // namespace

std::vector<pid_t> kill_targets(const std::optional<pid_t>& pid1, const Value& pid2) {
  std::vector<pid_t> out;
  const auto add = [&](long long p) {
    if (p > 1 && p != ::getpid() && std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(static_cast<pid_t>(p));
  };
  if (pid1) add(*pid1);
  if (pid2.is_integer()) add(pid2.as_integer());
  return out;
}

bool is_descendant(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; pid > 1 && depth < 4096; ++depth) {
    pid = parent_of(pid);
    if (pid == self) return true;
  }
  return false;
}

void run_jobs(LaunchedTest& test, ExitState& exit, const zelvar::area& area) {
  std::atomic<bool> keep_going{true};
  std::atomic<bool> killed{false};
  JobsShared shared;
  shared.start = zv::clock::now();
  // A Fatal of either job is carried here and raised once both have ended.
  std::exception_ptr fatal_monitor, fatal_run;
  // The run job is started first: the monitor's first look waits for its
  // child anyway (see ExitState::started).
  std::thread runner([&] {
    zv::name_thread("run job");
    try {
      run_job(test, exit, shared, area);
    } catch (const zv::Fatal&) {
      fatal_run = std::current_exception();
    } catch (const std::exception& e) {
      record_internal_error(test, exit, e.what(), area);
    } catch (...) {
      record_internal_error(test, exit, "unknown failure", area);
    }
    mark_started(exit);
  });
  std::thread monitor([&] {
    zv::name_thread("monitor job");
    try {
      killed = monitor_job(test, exit, keep_going, shared, area);
    } catch (const zv::Fatal&) {
      fatal_monitor = std::current_exception();
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: monitor job failed: ", e.what());
    } catch (...) {
      debug::print(0, "ERROR: monitor job failed");
    }
  });
  runner.join();
  debug::print_info(0, "Zelvar exectute of test ", test.test_name, ", item path ", test.item_path,
                    " complete. Notifying the db ...");
  keep_going = false;
  zv::clock::post_event();
  monitor.join();
  if (fatal_run) std::rethrow_exception(fatal_run);
  if (fatal_monitor) std::rethrow_exception(fatal_monitor);
  // A killed test ends here, with status 0; completion does not run.
  if (killed) throw zv::Fatal("the test was killed", 0);
}

}  // namespace launch
