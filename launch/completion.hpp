// The end of a launched test, after its run job and monitor job have ended:
// the final state and status from what the last child reported, both summary
// pages, the report of what ran, and status 4 for a child ended by a signal.
#pragma once

#include <string>

#include "common/zelvar.hpp"
#include "launch/execute.hpp"
#include "launch/exit_info.hpp"

namespace launch {

// The final status: a child ended by a signal fails; otherwise 0 passes
// (AUTO stays AUTO), 2 warns (AUTO becomes AUTO-WARN), anything else fails.
std::string final_status(bool normal_exit, int rollup_status, const std::string& current_status);

// Records COMPLETED with the final status unless something has set a later
// state than RUNNING, and writes the roll-up page and the summary page, all
// under the exit information's mutex. Ends the process with status 4
// (through zv::Fatal, on the calling thread) when the last child did not
// exit normally; otherwise returns.
void complete_test(const LaunchedTest& t, ExitState& exit, const zelvar::area& area);

}  // namespace launch
