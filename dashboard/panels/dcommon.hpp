// Shared pieces of the dashboard's views: the menu bar, the refresh step
// that fetches the runs of the tab on show, the reduction of test rows to
// what the run matrix is indexed by, and the filling of a steps matrix.
#pragma once

#include <functional>
#include <vector>

#include "dashboard/panels/records.hpp"
#include "gui/gui.hpp"
#include "platform/value.hpp"
#include "stores/steps_table.hpp"

namespace dcommon {

// The text box that the menu's "Open" puts the chosen directory into; made
// by the first "Open" unless a program has set one. GUI thread only.
extern gui::Handle source_tb;

// A new menu bar: "Files" ("Open", "Save", "Exit") and "Tools" ("Create new
// blah"). The data is not consulted. Once a program has set its own menu
// with set_main_menu, that one is made instead.
gui::Handle main_menu(const dboard::data& data);
// The program's own menu bar; an empty function restores the one here. The
// dashboard program sets it at start-up, before it builds its main window.
// seam: dcommon::set_main_menu
void set_main_menu(std::function<gui::Handle()> fn);

// When an update is needed, fetches the runs of the current tab's area
// through the remote procedures and prints "all-runs-dat: " and the result.
// A current tab id or area key that is not in its table throws
// std::out_of_range before anything is fetched.
void run_update(const dboard::data& data);

// Each test row (id testname item_path state status ...) as
// (testname item_path (id state status)), in order.
zv::ValueList minimize_test_data(const zv::ValueList& tests_dat);

// Writes the step rows into lines 1.. and columns 1-6 of the matrix (raising
// its NUMLIN when there are more rows than lines), blanks what is left of
// longer earlier contents below them and asks for a redraw. No rows: the
// contents are cleared.
void populate_steps(const std::vector<tdb::step_row>& steps, gui::Handle matrix);

}  // namespace dcommon
