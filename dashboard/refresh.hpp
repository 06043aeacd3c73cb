// The main window's refresh: on every tick of the shared timer one guarded
// pass looks at the database files' times, keeps the Summary tab's servers
// table current and, when a redraw is due, repaints the tab on screen.
#pragma once

#include <cstdint>
#include <vector>

#include "db/runlist.hpp"
#include "gui/gui.hpp"

namespace dashboard {

// When the last redraw ended, in milliseconds of the clock.
extern std::int64_t last_recalc_ended_time;
// When the servers table was last refreshed, in seconds.
extern double last_monitor_update_time;

// One pass.
void run_update();
// Whether a redraw is due.
bool recalc(double modtime, bool please_update, double last_db_update);
// The newest time of the database files (a file's own or its -wal file's),
// or the current time, with a WARNING, when that cannot be had.
double get_youngest_run_db_mod_time();
// Records the run-0 database's time as the one last seen.
void set_db_update_time();

// The key filters the Runs tab hands to the runs query, in the reverse of
// the key order.
std::vector<db::key_pattern> grid_key_patterns();

// The timer's action: one pass unless one is under way. A pass that fails
// prints its ERROR line and the next tick tries again.
int timer_action(gui::Handle timer);

}  // namespace dashboard
