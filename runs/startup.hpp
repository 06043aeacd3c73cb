// The start-up of run orchestration: installs its procedures into the
// lower libraries that call back into it.
#pragma once

namespace runs {

// Starts the remote layer, then installs zv::process_triggers as the run
// database's trigger function and as the launcher's, so that a state set by
// id on the database side or by a launch runs the test's triggers too, and
// runs::remove_test_directory as the launcher's and the archiver's removal.
// Every program that links runs/ calls it before it acts; later calls do
// nothing.
void startup();

}  // namespace runs
