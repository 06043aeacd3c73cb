// The procedures that carry out the tasks a monitor window claims from the
// queue: "run" and "remove" start the harness program in the area's top
// directory, "rollup" rolls the run up in this process. Each runs only the
// tasks its own user queued, proven so (stores/task_proof.hpp), and sets the
// task "done" or "killed".
#pragma once

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"
#include "stores/tasks_queue.hpp"

namespace tasks {

// tasks:start-run: zelvar -runtests <testpatt> -target <target> -runname
// <name>, then the params' words.
zv::Value start_run(db::dbstruct& h, const zelvar::area& area, const task& t);
// tasks:remove-runs: zelvar -remove-runs -target <target> -runname <name>
// -testpatt <testpatt>, then the params' words.
zv::Value remove_runs(db::dbstruct& h, const zelvar::area& area, const task& t);
// tasks:rollup-runs: runs::rollup_run for the task's target and run name,
// owned by the task's owner.
zv::Value rollup_runs(db::dbstruct& h, const zelvar::area& area, const task& t);

// Registers the three for the area (a copy of the record is kept); clear
// removes them again.
void set_monitor_handlers(const zelvar::area& area);
void clear_monitor_handlers();

}  // namespace tasks
