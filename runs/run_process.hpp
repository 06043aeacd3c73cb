// The record of a run's own process beside its run-tests task: a file in the
// run's directory of the link tree, named by the host and process id that end
// the task's params. A later run of the same target and run name reads these
// files to tell a task whose process is gone (kill -9, a crash) from one that
// is still running.
#pragma once

#include <optional>
#include <string>

#include "common/process.hpp"
#include "common/zelvar.hpp"

namespace runs {

// Writes this process's record in the run's directory (made when missing).
void note_run_process(const std::string& target, const std::string& runname,
                      const zelvar::area& area);
// Removes this process's record (the run has ended).
void forget_run_process(const std::string& target, const std::string& runname,
                        const zelvar::area& area);
// The record of another run process of the same target and run name that
// may still run (one of another machine, which cannot be judged here,
// counts as running); nothing when there is none.
std::optional<process::Record> another_run_process(const std::string& target,
                                                   const std::string& runname,
                                                   const zelvar::area& area);
// Marks killed the running (or new) run-tests tasks of the run whose
// recorded process is gone, by the rule that tells a dead test of this host;
// a task whose process cannot be judged (another machine, no record) is left
// as it is. Removes the records of processes that are gone.
void mark_dead_run_tasks(const std::string& target, const std::string& runname,
                         const zelvar::area& area);

}  // namespace runs
