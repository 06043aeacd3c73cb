#include "runs/exit.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/state.hpp"
#include "db/records.hpp"
#include "launch/launch_test.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "remote/rmt_db.hpp"
#include "runs/run_tests.hpp"
#include "runs/state.hpp"

namespace runs {

namespace {

std::atomic<bool> orderly_exit_begun{false};

void set_task_state(const std::string& task_state) noexcept {
  try {
    // The current pass's task, and those of the passes it runs inside.
    std::vector<CurrentTask> tasks = outer_tasks.with([](const auto& v) { return v; });
    if (auto task = current_task.get()) tasks.push_back(*task);
    for (const auto& task : tasks)
      rmt::tasks_set_state_given_param_key(task.key, task_state, task.area);
  } catch (const std::exception& e) {
    try {
      debug::print(0, "ERROR: could not set the run's task to ", task_state, ": ", e.what());
    } catch (...) {
      // Nothing is left to report to.
    }
  } catch (...) {
    // The process is ending already: a Fatal here too must not stop the
    // rest of the exit.
  }
}

// The tests this run launched that have not started go back to
// NOT_STARTED: nobody is left to wait for them.
void unlaunch_tests() noexcept {
  try {
    const auto task = current_task.get();
    if (!task) return;
    const auto tests = launched_tests.get();
    for (const auto& [run_id, test_id] : tests)
      rmt::general_call(zv::Value::symbol("launched-test-not-started"), run_id, task->area,
                        {zv::Value(static_cast<long long>(test_id))});
  } catch (const std::exception& e) {
    try {
      debug::print(0, "ERROR: could not set the run's launched tests back: ", e.what());
    } catch (...) {
      // Nothing is left to report to.
    }
  } catch (...) {
    // The process is ending already: a Fatal here too must not stop the
    // rest of the exit.
  }
}

// How long the tests this run started itself are given to go through their
// kill sequence (TERM to their processes, a pause of 5 s, KILL, the record)
// after an interrupt, before what is left of them is killed.
constexpr double test_end_bound = 20;

// The run's interrupt ends the tests it started itself (a launcher's are
// left to the launcher) and records the end of each that could not record
// its own: KILLED, or NOT_STARTED for one that had not started. Says so.
void end_launched_tests(int signum) noexcept {
  try {
    const auto ended = launch::end_own_launches(test_end_bound);
    const auto task = current_task.get();
    int killed = 0;
    if (task)
      for (const auto& [run_id, test_id] : ended) {
        const rmt::Checked row = rmt::get_test_info_by_id_checked(run_id, test_id, task->area);
        if (!row.found()) continue;
        const std::string state = db::test::from_value(row.value).state;
        if (state == "LAUNCHED") {
          rmt::general_call(zv::Value::symbol("launched-test-not-started"), run_id, task->area,
                            {zv::Value(static_cast<long long>(test_id))});
          continue;
        }
        if (state == "RUNNING" || state == "REMOTEHOSTSTART" || state == "KILLREQ")
          tests::test_set_status(run_id, test_id, "KILLED", "KILLED",
                                 "killed by signal " + std::to_string(signum), nullptr, task->area);
        else if (state != "KILLED")
          continue;  // it ended by itself meanwhile
        ++killed;
      }
    debug::print(0, "WARNING: the run was interrupted by signal ", signum,
                 killed ? ", and killed " + std::to_string(killed) + " of its running tests"
                        : std::string());
  } catch (const std::exception& e) {
    try {
      debug::print(0, "ERROR: could not end the run's launched tests: ", e.what());
    } catch (...) {
      // Nothing is left to report to.
    }
  } catch (...) {
    // The process is ending already: a Fatal here too must not stop the
    // rest of the exit.
  }
}

// Runs the program's orderly exit, once per process whoever asks first.
void orderly_exit_once() noexcept {
  if (orderly_exit_begun.exchange(true)) return;
  try {
    if (auto done = orderly_exit.get()) done();
  } catch (const std::exception& e) {
    try {
      debug::print(0, "ERROR: the orderly exit failed: ", e.what());
    } catch (...) {
      // Nothing is left to report to.
    }
  } catch (...) {
    // A Fatal in the exit itself: the process is ending already.
  }
}

void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  // Only the output streams: flushing every stream would wait for the lock
  // of standard input, which a thread blocked reading it holds.
  std::fflush(stdout);
  std::fflush(stderr);
}

std::atomic<bool> signalled{false};
// The run's end and a signal's taking decide under one lock which came
// first.
std::mutex end_or_signal;
bool ended_by_itself = false;

}  // namespace

namespace {
std::atomic<bool> exit_begun{false};
}  // namespace

bool run_exit_begun() { return exit_begun.load(); }

void exit_run(int status, const std::string& task_state) {
  exit_begun = true;
  // Launches under way finish first: a test set back below must not be
  // started after it.
  launch::wait_for_launches();
  // Each step is attempted whatever the one before it did: the process ends
  // with the status it was asked for in any case.
  if (status != 0) unlaunch_tests();
  set_task_state(task_state);
  if (status != 0) {
    try {
      if (auto task = current_task.get()) end_servers_after_error(task->area);
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: could not stop the run's servers: ", e.what());
    }
  }
  orderly_exit_once();
  flush_output();
  throw zv::Fatal("the run ends", status);
}

bool run_interrupted() { return signalled.load(); }

void hold_if_interrupted() {
  if (!signalled) return;
  // The signal's thread ends the process, its watchdog within a bound.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void end_unless_interrupted() {
  {
    std::lock_guard lock(end_or_signal);
    if (!signalled) {
      ended_by_itself = true;
      return;
    }
  }
  hold_if_interrupted();
}

void run_signal_action(int signum) {
  {
    std::lock_guard lock(end_or_signal);
    // The run has ended by itself and its process is on its way out.
    if (ended_by_itself) return;
    if (signalled.exchange(true)) return;
  }
  // The exit has begun elsewhere: the orderly exit that follows only closes
  // the handles, with a short pause.
  common::time_to_exit = true;
  std::cout << "Received signal " << signum << ", cleaning up before exit. Please wait..."
            << std::endl;
  // The tests it started still running, the bound allows for their end.
  common::arm_exit_watchdog(launch::own_launches_running() ? test_end_bound + 10 : 5, 4, "Done");
  std::thread([signum] {
    common::thread_edge("the run's signal handling", [signum] {
      const double start = zv::clock::now();
      end_launched_tests(signum);
      set_task_state("killed");
      std::cout << "Killed by signal " << signum << ". Exiting" << std::endl;
      // The orderly exit runs within the 3 s, not after them.
      orderly_exit_once();
      const double left = 3.0 - (zv::clock::now() - start);
      if (left > 0) zv::clock::sleep(left);
      flush_output();
      common::request_end(0);
    });
  }).detach();
}

}  // namespace runs
