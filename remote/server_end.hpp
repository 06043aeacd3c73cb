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
