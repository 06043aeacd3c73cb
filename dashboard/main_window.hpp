// The dashboard's main window: a menu bar and the tabs Summary, Runs, Run
// Summary and Run Control. The Runs tab is built here: the grid of run
// columns by test rows with its filters, sort list, hide, collapse and
// scroll controls. The controls only change the dashboard's state and ask
// for a refresh; the refresh fills the grid. A click on a cell starts a
// second dashboard that shows the cell's test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "dashboard/seams.hpp"
#include "dashboard/state.hpp"
#include "db/records.hpp"
#include "gui/gui.hpp"

namespace dashboard {

// make_dashboard_buttons (dashboard/seams.hpp) is built here: it builds and
// shows the main window and gives the handles of its grid.

// The builders of the tabs other than Runs. Until a tab's own builder is
// installed, its tab holds an empty vertical box.
struct tab_builders {
  std::function<gui::Handle(db::dbstruct&, const zelvar::area&)> summary;
  std::function<gui::Handle(db::dbstruct&)> one_run;
  std::function<gui::Handle()> run_controls;
};
// The installed builders; a program or test replaces members before the
// window is built.
tab_builders& main_tabs();

// Starts a test window: args is the whole argument vector (the program's
// path, "-test", "R,T"). It runs in a session of its own with standard
// input from /dev/null, and the reaper collects it; nothing waits for it.
void start_test_window(const std::vector<std::string>& args);
// Replaces what start_test_window does; an empty function restores the
// real start.
// test seam: dashboard::set_start_test_window
void set_start_test_window(std::function<void(const std::vector<std::string>&)> fn);

// After a Runs redraw: the test scroller's range is the rows the filters
// gave, the run scroller's the runs of the area (tot_run_count), each with
// a page of what the grid shows and its offset clamped to the range.
void sync_scrollers(grid_handles& ui);

// What a click on the cell of run column c and test row r does: nothing for
// a cell no repaint has filled or one showing the empty test; otherwise it
// starts a test window for the cell's test.
void cell_click(int c, int r);

}  // namespace dashboard
