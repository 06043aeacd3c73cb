// The run-control and task-monitor window ("Run Controls"): queues run,
// removal and roll-up tasks for a typed target and run, lists the task queue
// and the registered monitors, deletes tasks by id, and on each tick of the
// shared timer hands out one queued task once the watched databases change.
// Everything here runs on the GUI thread.
#pragma once

#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "gui/gui.hpp"

namespace monitor {

// Registers this process as a monitor of the area, registers the task
// handlers and builds the window (control_panel). The handle set and the
// area record must outlive the window.
void gui_monitor(db::dbstruct& db, const zelvar::area& area);

// Builds, shows and wires the window, and sets the shared timer's action to
// refreshdat.
void control_panel(db::dbstruct& db, const db::dbdat& tdb, const std::vector<std::string>& keys,
                   const zelvar::area& area);

// One pass of the window's refresh; does nothing without a window.
void refreshdat();

// The window's parts, for the probe and the tests; empty handles without a
// window.
struct window_parts {
  gui::Handle dialog, keys_box, tasks_view, monitors_view, ids_field;
};
window_parts parts();

// Forgets the window (its elements are left to their owner).
void reset();

}  // namespace monitor
