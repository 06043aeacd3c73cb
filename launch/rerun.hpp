// Re-running the steps of a test defined with [ezsteps], from the test
// window, in the test's existing run directory: one step, or the steps from
// a chosen one on. Each step runs through the step wrapper zv_ezstep; its
// start and end, the test's running status and at the end its completion are
// recorded through the run's server, and an iterated test's roll-up follows.
//
// The process's working directory never changes: the wrapper is started in
// the run directory, and the rules files and ".ezsteps" are looked for there.
// Each call keeps its own exit information and lock, so a window may run two
// re-runs at once.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace ezsteps {

// ezsteps:run-from. testdat is the test's record (id, run_id, testname,
// rundir and item_path are used); start_step_name the first step to run
// (the first of the list when nothing); run_one runs that step only.
// Returns the rolled-up status: 0 pass, 1 fail, 2 warn. The values of the
// testconfig's [pre-launch-env-vars] stay exported in this process. Errors
// of the remote layer or of the status layer reach the caller.
int run_from(const db::test& testdat, const std::optional<std::string>& start_step_name,
             bool run_one, const zelvar::area& area_dat);

// The name of the thread of a re-run: "ezstep run single step <name>" or
// "ezstep run from step <name>".
std::string thread_name(const std::string& step_name, bool run_one);

// Starts run_from on a thread of its own, named as above (as far as the
// system's limit on thread names allows); an error that ends the re-run is
// printed. The area record must outlive the thread.
std::thread start_run_from(const db::test& testdat, const std::string& step_name, bool run_one,
                           const zelvar::area& area_dat);

}  // namespace ezsteps
