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
// True once exit_run has been called in this process.
bool run_exit_begun();

// The run's action for INT and TERM (installed by the run start): prints
// "Received signal N, cleaning up before exit. Please wait...", then one
// thread ends the tests the run started itself (launch::end_own_launches:
// each through its kill sequence, within 20 s), records KILLED those that
// could not record it themselves, prints "WARNING: the run was interrupted
// by signal N" (with how many tests it killed), sets the task records of
// the current pass to "killed", prints
// "Killed by signal N. Exiting" and hands status 0 to main about 3 s after
// the signal (or once the tests have ended), while a watchdog prints "Done"
// and ends the process with status 4 after 5 s (30 s while tests it started
// run). The waits use the clock of platform/clock. A second
// signal changes nothing.
void run_signal_action(int signum);
// Whether the run's signal action has begun.
bool run_interrupted();
// After the signal action has begun, the run goes no further (no next pass,
// no stop of its servers, no normal end): the caller waits here until the
// action (or its watchdog) ends the process. Returns at once otherwise.
void hold_if_interrupted();

// The run has ended by itself: unless a signal was taken before this, one
// that comes from now on finds the run ending and leaves its tests as an
// ended run leaves them; a signal taken before it holds here, as above.
void end_unless_interrupted();

}  // namespace runs
