/*
 * Ends the process along one of two routes. A body that returns by itself gives its status back
 * through run_program, and the registered clean-up is left to atexit. A signal or a Fatal instead
 * hands a status over through end_status and end_cv; the main thread wakes, runs that clean-up
 * itself, flushes and returns. Installed callbacks and the registered area are copied out under
 * their mutex and used after it is released, so a slow clean-up or action never blocks a thread
 * that installs a new one.
 */
#include "common/exit.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/thread_name.hpp"
#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"

namespace common {

namespace {

std::mutex hooks_mutex;
ExitSteps exit_steps;
std::function<void(const zelvar::area&)> print_db_stats;

std::mutex action_mutex;
SignalAction signal_action;

std::mutex registered_mutex;
std::optional<zelvar::area> registered_area;
bool registered = false;

using zv::name_thread;

// A line that must not end the thread that prints it.
void report(const std::string& line) noexcept {
  try {
    debug::print(0, line);
  } catch (...) {
  }
}

// The end handed to main, and whether main is waiting for one.
std::mutex end_mutex;
std::condition_variable end_cv;
std::optional<int> end_status;
std::optional<int> body_status;
// Atomic, like main_waits, because the accessors read it without taking end_mutex.
std::atomic<bool> handed{false};
std::atomic<bool> main_waits{false};

// How long the default signal path gives main before it ends the process
// itself.
constexpr auto main_grace = std::chrono::seconds(10);

void flush_output() noexcept {
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  // Only the output streams: flushing every stream would wait for the lock
  // of standard input, which a thread blocked reading it holds.
  std::fflush(stdout);
  std::fflush(stderr);
}

// Both run_program and the atexit handler lead to run_registered_exit; the exchange on this flag
// lets exactly one caller through, even when two arrive together.
std::atomic<bool> registered_exit_ran{false};

void run_registered_exit() {
  if (registered_exit_ran.exchange(true)) return;
  try {
    std::optional<zelvar::area> area;
    {
      std::lock_guard lock(registered_mutex);
      area = registered_area;
    }
    if (area) std_exit_procedure(*area);
  } catch (...) {
    // The process is ending; nothing is left to report to.
  }
}

}  // namespace

void std_signal_handler(int signum) {
  // Set before the hand-off, so that std_exit_procedure on main finds it already true and takes
  // its short form, without statistics or write-back.
  time_to_exit = true;
  report("ERROR: Received signal " + std::to_string(signum) + " exiting promptly");
  request_end(0);
  // A real-time bound, not a pause: main normally ends the process long
  // before it.
  std::this_thread::sleep_for(main_grace);
  report("ERROR: Received signal " + std::to_string(signum) + " exiting promptly");
  // _exit skips the stdio and iostream flushing of a normal exit, so buffered output would be lost
  // without this.
  flush_output();
  ::_exit(0);
}

void request_end(int status) {
  {
    std::lock_guard lock(end_mutex);
    // Later statuses are dropped: after request_end(0), a request_end(3) still leaves 0.
    if (!end_status) end_status = status;
  }
  end_cv.notify_all();
}

std::optional<int> end_requested() {
  std::lock_guard lock(end_mutex);
  return end_status;
}

int run_program(std::function<int()> body) {
  main_waits = true;
  std::thread worker([body = std::move(body)] {
    name_thread("main body");
    const int status = zv::run_main(body);
    {
      // Stored under the mutex so that main cannot test the predicate, miss the change and then
      // sleep through the notify.
      std::lock_guard lock(end_mutex);
      body_status = status;
    }
    end_cv.notify_all();
  });
  std::unique_lock lock(end_mutex);
  // No bound of its own: the program's body or the handed end decide it.
  end_cv.wait(lock, [] { return body_status || end_status; });
  // Tested before end_status, so when both are set by the time main wakes, the body's own status
  // is returned and end_was_handed() stays false.
  if (body_status) {
    const int status = *body_status;
    lock.unlock();
    worker.join();
    return status;
  }
  const int status = *end_status;
  // Released before the clean-up, since request_end and end_requested on other threads need this
  // mutex while it runs.
  lock.unlock();
  // The body may never return, so it cannot be joined, and destroying a joinable std::thread would
  // call std::terminate. The worker owns its copy of body and uses nothing from this stack frame.
  worker.detach();
  handed = true;
  run_registered_exit();
  flush_output();
  return status;
}

bool end_was_handed() { return handed; }

void end_without_teardown(int status) {
  flush_output();
  ::_exit(status);
}

bool main_is_waiting() { return main_waits; }

void thread_edge(const char* name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const zv::Fatal& f) {
    request_end(f.status());
  } catch (const std::exception& e) {
    report(std::string("ERROR: ") + name + " failed: " + e.what());
  } catch (...) {
    report(std::string("ERROR: ") + name + " failed");
  }
}

void arm_exit_watchdog(double seconds, int status, std::string line) {
  std::thread([seconds, status, line = std::move(line)] {
    name_thread("exit watchdog");
    // A sleep that throws counts as finished: the process still ends, only sooner.
    try {
      zv::clock::sleep(seconds);
    } catch (...) {
    }
    report(line);
    flush_output();
    ::_exit(status);
  }).detach();
}

namespace {
sigset_t pipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

SigpipeHeld::SigpipeHeld() {
  const sigset_t set = pipe_only();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // Remembers whether the caller already had SIGPIPE blocked. With nested holders the inner one
  // sees it blocked and leaves both the mask and any pending signal to the outer one.
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

SigpipeHeld::~SigpipeHeld() {
  if (was_blocked_) return;
  const sigset_t set = pipe_only();
  const timespec none{0, 0};
  // The zero timeout makes this a poll: it takes a pending SIGPIPE and stops at the first call
  // that finds none. Unblocking with one still pending would deliver it at once.
  while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void install_signal_handling() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Comes before the thread is created, which inherits this mask; sigwait needs its signals
    // blocked, or their default action could end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      name_thread("signal wait");
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        SignalAction action;
        {
          std::lock_guard lock(action_mutex);
          // Calling a copy lets set_signal_action run during the action, even from inside it,
          // without deadlocking on action_mutex.
          action = signal_action;
        }
        if (!action) {
          std_signal_handler(sig);
          continue;
        }
        time_to_exit = true;
        report("ERROR: Received signal " + std::to_string(sig) + " exiting promptly");
        // An exception leaving this thread would call std::terminate. Caught here, it lets the
        // loop go on to wait for the next signal.
        try {
          action(sig);
        } catch (const zv::Fatal& f) {
          request_end(f.status());
        } catch (const std::exception& e) {
          report(std::string("ERROR: the signal action failed: ") + e.what());
        } catch (...) {
        }
      }
    }).detach();
  });
}

void set_signal_action(SignalAction action) {
  std::lock_guard lock(action_mutex);
  signal_action = std::move(action);
}

void set_exit_steps(ExitSteps steps) {
  std::lock_guard lock(hooks_mutex);
  exit_steps = std::move(steps);
}

void set_print_db_stats(std::function<void(const zelvar::area&)> print) {
  std::lock_guard lock(hooks_mutex);
  print_db_stats = std::move(print);
}

void std_exit_procedure(const zelvar::area& area) {
  // exchange returns the old value, so only the call that turns the flag from false to true is the
  // first.
  const bool first = !time_to_exit.exchange(true);
  std::vector<int> run_ids;
  {
    std::lock_guard lock(db_multi_sync_mutex);
    // Only the ids are taken, so the write-back later runs without holding db_multi_sync_mutex.
    for (const auto& [id, v] : db_local_sync) run_ids.push_back(id);
  }
  ExitSteps steps;
  std::function<void(const zelvar::area&)> stats;
  {
    std::lock_guard lock(hooks_mutex);
    steps = exit_steps;
    stats = print_db_stats;
  }
  debug::print_info(4, "starting exit process, finalizing databases.");
  if (first && debug::debug_mode(18) && stats) {
    try {
      stats(area);
    } catch (const std::exception& e) {
      report(std::string("ERROR: printing the database statistics failed: ") + e.what());
    }
  }

  debug::print(4, "Attempting clean exit. Please be patient and wait a few seconds...");
  // The clean-up's end is waited for, the old pause (5 s, 1 s on a later
  // exit) its bound for the line that says so. An error in it ends that
  // thread only. It is waited for all the same: a process that ended under
  // it would lose the write-back half-done.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  // Capturing locals by reference is sound only because cleanup.join() below comes before they go
  // out of scope.
  auto clean_up = [&] {
    name_thread("Cleanup db exit thread");
    try {
      // The write-back comes before the handles are closed. A step that throws skips the ones
      // after it, but done is still set.
      if (first && !run_ids.empty() && steps.write_back &&
          configf::lookup(area.configdat.get(), "setup", "zelvar-db"))
        steps.write_back(run_ids, area);
      if (steps.close_handle_sets) steps.close_handle_sets(area);
      if (steps.close_zelvar_db) steps.close_zelvar_db();
      if (steps.close_task_db) steps.close_task_db();
    } catch (const std::exception& e) {
      report(std::string("ERROR: database clean-up at exit failed: ") + e.what());
    } catch (...) {
      report("ERROR: database clean-up at exit failed");
    }
    {
      std::lock_guard lock(done_mutex);
      done = true;
    }
    done_cv.notify_all();
  };
  std::thread cleanup(clean_up);
  {
    // The bound only decides whether the waiting line is printed. On a first exit, a clean-up of
    // 0.2 s goes straight on, while one of 8 s prints the line after 5 s and is joined at 8 s.
    std::unique_lock lock(done_mutex);
    if (!done_cv.wait_for(lock, std::chrono::seconds(first ? 5 : 1), [&] { return done; }))
      report("       The database clean-up is still going; waiting for it.");
  }
  cleanup.join();
  try {
    debug::print(0, "       Done.");
  } catch (...) {
  }
}

void register_exit_procedure(const zelvar::area& area) {
  std::lock_guard lock(registered_mutex);
  registered_area = area;
  // One atexit entry is enough because the handler reads registered_area when it runs: after
  // registering area A and then B, only B is finalized.
  if (!registered) {
    registered = true;
    std::atexit(run_registered_exit);
  }
}

}  // namespace common
