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

#include <cstddef>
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

// Stops the re-runs still going, as the process ends: TERM to each running
// step's process group (the step wrapper leads one of its own), KILL after
// the kill sequence's pause (5 s) to a group still there. Each stopped step
// gets its end row with the comment, and a re-run from a step starts no
// later step; a re-run that starts afterwards is stopped the same way.
// Returns once each stopped re-run has its end row (bounded), at once when
// none is going.
void stop_reruns(const std::string& comment);

// The number of re-runs whose step is running.
std::size_t reruns_running();

// The pause between TERM and KILL in stop_reruns, in seconds.
inline constexpr double rerun_kill_pause = 5.0;

}  // namespace ezsteps
