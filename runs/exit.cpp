#include "runs/exit.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/state.hpp"
#include "launch/launch_test.hpp"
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
    if (auto task = current_task.get())
      rmt::tasks_set_state_given_param_key(task->key, task_state, task->area);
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

void run_signal_action(int signum) {
  if (signalled.exchange(true)) return;
  // The exit has begun elsewhere: the orderly exit that follows only closes
  // the handles, with a short pause.
  common::time_to_exit = true;
  std::cout << "Received signal " << signum << ", cleaning up before exit. Please wait..."
            << std::endl;
  common::arm_exit_watchdog(5, 4, "Done");
  std::thread([signum] {
    common::thread_edge("the run's signal handling", [signum] {
      const double start = zv::clock::now();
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
