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

// The last steps of exit_run alone: the orderly exit (once in the process:
// a second caller, while the first is still in it, goes on without it), the
// output flushed, and _exit(status).
[[noreturn]] void end_process(int status);

// The run's action for INT and TERM (installed by the run start): prints
// "Received signal N, cleaning up before exit. Please wait...", then one
// thread sets the task records of the current pass to "killed", prints
// "Killed by signal N. Exiting" and ends the process with status 0 about
// 3 s after the signal, while a watchdog prints "Done" and ends it with
// status 4 after 5 s. The waits use the clock of platform/clock.
[[noreturn]] void run_signal_action(int signum);

}  // namespace runs
