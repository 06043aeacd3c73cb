// The launched test's run: a thread "run job" starts its run script and
// then its steps, beside a thread "monitor job" that heartbeats every 3 s,
// and kills the test's processes on a kill request or past the run-time
// limit (that ends the process with status 0).
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "common/zelvar.hpp"
#include "launch/execute.hpp"

namespace launch {

// The run stage: both jobs, returning when the run job has ended and the
// monitor has made its last heartbeat.
void run_jobs(LaunchedTest& test, ExitState& exit, const zelvar::area& area);

// The kill sequence: TERM to each target's tree, 5 s, KILL; the test is
// recorded KILLED with the -m comment and the process ends with status 0.
[[noreturn]] void kill_test(const LaunchedTest& t, ExitState& exit, const zelvar::area& area);

// The kill targets among the polled child and the recorded top process:
// numbers above 1 other than this process, once each, in that order.
std::vector<pid_t> kill_targets(const std::optional<pid_t>& pid1, const zv::Value& pid2);

// Whether the process is a descendant of this one (its parent chain in
// /proc leads here).
bool is_descendant(pid_t pid);

}  // namespace launch
