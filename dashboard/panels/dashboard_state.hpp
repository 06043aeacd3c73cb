// The values that the dashboard program sets at start-up and its views read:
// the one refresh timer, the run-area record, the local handle set over the
// area's database directory, the area's key names, the grid's row count and
// the updaters of the Summary tab. Declared here, beside the views, so that
// they read them without linking the program's start-up.
//
// All but exit_started belong to the GUI thread: they are set before the
// event loop starts and read on it, without a lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "gui/gui.hpp"

namespace dashboard {

// The one timer of the process (300 ms, running). Each window sets its
// ACTION_CB to its own refresh; the last one set wins.
extern gui::Handle tim;

// The run-area record (name "default", transport "http"), filled by the
// run-area set-up. It lives as long as the process, so threads that re-run
// steps may hold it.
extern zelvar::area area_dat;

// The local handle set over the area's database directory.
extern std::shared_ptr<db::dbstruct> dbstruct_local;

// The area's key names, in key order.
extern std::vector<std::string> keys;

// Test rows of the runs grid.
extern int num_tests;

// The Summary tab's updaters, stored by its views once they are built;
// empty until then.
extern std::function<void()> update_summary_tab;
extern std::function<void()> update_servers_table;

// Set once the process has begun to end on a signal; the only value another
// thread writes.
extern std::atomic<bool> exit_started;

// The one way the dashboard's windows end the program: the event loop ends
// with the status, and the program's main ends the process with it. No
// orderly exit runs. GUI thread.
void exit_program(int status);

}  // namespace dashboard
