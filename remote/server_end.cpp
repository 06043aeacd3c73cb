/*
 * Keeps a process-wide stop request and a first-wins end status, and wakes the threads that wait
 * on either. A stop or a noted write sets an atomic flag and then posts a clock event, so that a
 * pausing thread looks at the flags again instead of sleeping out its time. The end status lives
 * under end_mutex: end_process stores it and passes it to common::request_end, and await_end
 * blocks until it is there.
 */
#include "remote/server_end.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/exit.hpp"
#include "platform/clock.hpp"

namespace server {

namespace {

std::mutex end_mutex;
std::condition_variable end_cv;
std::optional<int> status_handed;
std::function<void(int)> end_hook;

std::atomic<int> stop_signal{0};
std::atomic<bool> keeper{false};
std::atomic<bool> written{false};

}  // namespace

void note_write() {
  // The exchange posts an event for the first write only; further ones before the pause takes the
  // note cost no wake-up.
  if (!written.exchange(true)) zv::clock::post_event();
}

bool pause_for_writes_unless_stopped(double seconds, double spacing) {
  const double start = zv::clock::now();
  const double until = start + seconds;
  for (;;) {
    if (stop_signal) return true;
    const double now = zv::clock::now();
    if (written && now >= start + spacing) {
      written = false;
      return false;
    }
    if (now >= until) return false;
    // With seconds 5 and spacing 1, a write noted 0.2 s into the pause cuts the wait to the 1 s
    // mark; with none noted it runs to 5 s.
    zv::clock::wait_for_event((written ? std::min(until, start + spacing) : until) - now);
  }
}

void request_stop(int signum) {
  stop_signal = signum;
  if (!keeper) {
    end_process(0);
    return;
  }
  zv::clock::post_event();
}

void request_stop_by_client() {
  if (!keeper) return;
  int none = 0;
  // Replaces 0 only, so a signal number already recorded is kept.
  stop_signal.compare_exchange_strong(none, SIGTERM);
  zv::clock::post_event();
}

int stop_requested() { return stop_signal; }

void keeper_started() { keeper = true; }

void forget_stop_request() {
  stop_signal = 0;
  keeper = false;
  written = false;
}

bool pause_unless_stopped(double seconds) {
  const double until = zv::clock::now() + seconds;
  for (;;) {
    if (stop_signal) return true;
    const double left = until - zv::clock::now();
    if (left <= 0) return false;
    zv::clock::wait_for_event(left);
  }
}

void end_process(int status) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(end_mutex);
    if (!status_handed) status_handed = status;
    // Copied under the lock but called after it, so the hook may itself ask for end_status()
    // without a deadlock.
    hook = end_hook;
  }
  if (hook) {
    hook(status);
    return;
  }
  end_cv.notify_all();
  common::request_end(status);
}

std::optional<int> end_status() {
  std::lock_guard lock(end_mutex);
  return status_handed;
}

void await_end() {
  int status = 0;
  {
    std::unique_lock lock(end_mutex);
    // The server's life has no bound of its own: its threads decide it.
    end_cv.wait(lock, [] { return status_handed.has_value(); });
    status = *status_handed;
  }
  // The main thread ends the process; this thread only waits for that.
  if (common::main_is_waiting())
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  std::cout.flush();
  std::cerr.flush();
  // Only the output streams: flushing every stream would wait for the lock
  // of standard input, which a thread blocked reading it holds.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

ScopedEndHook::ScopedEndHook(std::function<void(int)> hook) {
  std::lock_guard lock(end_mutex);
  end_hook = std::move(hook);
  status_handed.reset();
}

ScopedEndHook::~ScopedEndHook() {
  std::lock_guard lock(end_mutex);
  end_hook = nullptr;
  status_handed.reset();
}

}  // namespace server
