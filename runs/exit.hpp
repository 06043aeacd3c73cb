// The one way a run process ends.
#pragma once

#include <string>

namespace runs {

// Sets the task records of the current pass to task_state (nothing when the
// run has not registered its task yet), runs the program's orderly exit when
// one is installed (once in the process), flushes standard output and error,
// and throws zv::Fatal with status: the scheduler's hand-off carries it to
// main, which ends the process.
[[noreturn]] void exit_run(int status, const std::string& task_state);

// The run's action for INT and TERM (installed by the run start): prints
// "Received signal N, cleaning up before exit. Please wait...", then one
// thread sets the task records of the current pass to "killed", prints
// "Killed by signal N. Exiting" and hands status 0 to main about 3 s after
// the signal, while a watchdog prints "Done" and ends the process with
// status 4 after 5 s. The waits use the clock of platform/clock. A second
// signal changes nothing.
void run_signal_action(int signum);

}  // namespace runs
