// The main window's refresh: on every tick of the shared timer one guarded
// pass looks at the database files' times, keeps the Summary tab's servers
// table current and, when a redraw is due, repaints the tab on screen.
#pragma once

#include "dashboard/seams.hpp"

namespace dashboard {

// The pass itself is run_update (dashboard/seams.hpp); the start-up's
// timer_action runs it guarded.
// Whether a redraw is due.
bool recalc(double modtime, bool please_update, double last_db_update);
// The newest time of main.db, monitor.db and the files of the runs on
// screen (a file's own or its -wal file's), or the current time, with a
// WARNING, when that cannot be had (no main.db).
double get_youngest_run_db_mod_time();
// Records the run-0 database's time as the one last seen.
void set_db_update_time();

// The key filters the Runs tab hands to the runs query, in the reverse of
// the key order.
key_patterns grid_key_patterns();

}  // namespace dashboard
