// The launched test's run: a thread "run job" starts its run script and
// then its steps, beside a thread "monitor job" that heartbeats every 3 s,
// and kills the test's processes on a kill request, past the run-time limit
// or on INT and TERM (that ends the process with status 0).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "launch/execute.hpp"

namespace launch {

// The run stage: both jobs, returning when the run job has ended and the
// monitor has made its last heartbeat. A killed test ends the process with
// status 0 (zv::Fatal) once both jobs have ended; completion does not run.
// A Fatal of either job is raised here once both have ended.
void run_jobs(LaunchedTest& test, ExitState& exit, const zelvar::area& area);

// The kill sequence: TERM to each target's tree, 5 s, KILL; the test is
// recorded KILLED with the comment (KILLED/FAILED TO KILL when no signal
// reached any process). It marks the exit state killed first, and holds its
// mutex only for that.
void kill_test(const LaunchedTest& t, ExitState& exit, const zelvar::area& area,
               const std::optional<std::string>& comment);

// -execute's action for INT and TERM: the monitor's next cycle, woken at
// once, runs the kill sequence with the comment "killed by signal N".
void request_kill(int signum);

// The monitor's heartbeat call; tests replace it to make it fail. Empty:
// the remote call.
struct JobCalls {
  std::function<void(const LaunchedTest&, std::int64_t elapsed, const zelvar::area&)> heartbeat;
};
// test seam: launch::set_job_calls
void set_job_calls(JobCalls calls);

// The kill targets among the polled child and the recorded top process:
// numbers above 1 other than this process, once each, in that order.
std::vector<pid_t> kill_targets(const std::optional<pid_t>& pid1, const zv::Value& pid2);

// Whether the process is a descendant of this one (its parent chain in
// /proc leads here).
bool is_descendant(pid_t pid);

}  // namespace launch
