// The one way a server process ends. Whatever thread decides that the
// process is done (the keep-running thread, the listener giving up, the ^C
// timer) hands its status here; the main thread, which only waits once the
// server threads run, flushes the output and ends the process with that
// status. So no library code calls exit, and no static destructor runs while
// the listener is inside a request.
#pragma once

#include <functional>
#include <optional>

namespace server {

// Hands the status to the waiting main thread; the first status handed
// wins, later ones change nothing.
void end_process(int status);

// The status handed so far, nothing before the first.
std::optional<int> end_status();

// The serving thread's wait: returns never. Under common::run_program the
// main thread ends the process with the first status handed (end_process
// hands it on); otherwise this wait ends it.
[[noreturn]] void await_end();

// INT and TERM of a server: the keep-running thread, woken at once, runs
// the shutdown (the gate closed, the last write-back, the port released, the
// registry row retired) and the server ends with status 0. Before a
// keep-running thread has started nothing is held, and the end is handed to
// main at once.
void request_stop(int signum);
// The kill-server request: in a server whose keep-running thread runs, the
// same stop as TERM (stop_requested() gives SIGTERM), also while it has not
// taken its run over yet; in any other process nothing.
void request_stop_by_client();
// The signal that asked for the stop, 0 for none.
int stop_requested();
// Marks the keep-running thread started, or certain to start: from here on
// a stop is its to run (a stop asked for before it runs waits for it).
void keeper_started();
// The keep-running thread's pause: up to `seconds`, ended early by a stop
// request; true when a stop was requested.
bool pause_unless_stopped(double seconds);

// A write the server answered: the keep-running thread writes the run's
// file back soon instead of at the end of its regular pause, so that the
// processes that watch the file (the run's scheduler, tests waiting on
// others, a dashboard) see a state change when it is made.
void note_write();
// The keep-running thread's pause between write-backs: up to `seconds`,
// ended early by a stop request (true), or by a write noted meanwhile once
// `spacing` has passed since the pause began (false; the note is taken).
bool pause_for_writes_unless_stopped(double seconds, double spacing);

// For tests that run a keep-running loop in their own process: forgets a
// stop asked for, a noted write and the keep-running mark, so the next loop
// starts afresh.
void forget_stop_request();

// For tests: end_process calls `hook` instead (once per handed status), and
// the first-status memory starts empty for the life of the guard.
class ScopedEndHook {
 public:
  explicit ScopedEndHook(std::function<void(int)> hook);
  ~ScopedEndHook();
  ScopedEndHook(const ScopedEndHook&) = delete;
  ScopedEndHook& operator=(const ScopedEndHook&) = delete;
};

}  // namespace server
