// What the children of a launched test reported, shared by its run job, its
// monitor job and its completion. The run job's polls and the monitor's
// kill path take the mutex beside it; the rolled-up status is the run job's
// own while the steps run.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace launch {

struct ExitInfo {
  // The child process last polled; nothing (shown as #t) before the first.
  std::optional<pid_t> pid;
  // Whether the last wait saw the child exit rather than end by a signal.
  bool normal_exit = true;
  // The exit code of the last wait; nothing (shown as #t) before the first.
  std::optional<int> exit_code;
  // 0 pass, 1 fail, 2 warn; after a run script, that script's exit code.
  int status = 0;

  // The four slots as a list, "(#t #t #t 0)" at the start.
  std::string display() const;
};

// The record together with the one mutex that guards it, made once per
// launched test.
struct ExitState {
  std::mutex mutex;
  ExitInfo info;
  // Set by the kill sequence before it signals anything: the run job then
  // records no status of its own and runs no further step.
  bool killed = false;
  // Whether the child in info.pid has ended and been waited for: a kill
  // then finds the test's own process gone, not somebody else's.
  bool pid_ended = false;
  // Set (and told through started_cv) once the run job waits for its first
  // child, or has ended: the monitor makes its first look then, so that its
  // calls do not hold up the run job's writes before the child starts.
  bool started = false;
  std::condition_variable started_cv;
  // The monitor job writes a heartbeat only while a child is being polled,
  // holding beat_mutex across it; the poll clears child_running under the
  // same mutex once the child has ended. A heartbeat under way thus lands
  // before the step's end is written, and none starts after it: a reader
  // that sees the test COMPLETED sees the last heartbeat's figures with it.
  std::mutex beat_mutex;
  bool child_running = false;
};

// Marks the run job started (see ExitState::started); later calls do nothing.
void mark_started(ExitState& exit);

}  // namespace launch
