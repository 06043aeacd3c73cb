// The one way a run process ends.
#pragma once

#include <string>

namespace runs {

// Sets the task records of the current pass to task_state (nothing when the
// run has not registered its task yet), runs the program's orderly exit when
// one is installed, flushes standard output and error, and ends the process
// with status. It never runs static destruction: the other threads of the
// run still use the databases and tables it would pull away.
[[noreturn]] void exit_run(int status, const std::string& task_state);

}  // namespace runs
