// The user's start-up file ~/.dashboardrc, evaluated before any window is
// built. Scheme cannot reach the program's variables, so a chosen set
// crosses over: *num-runs*, *num-tests*, *tests-sort-reverse*,
// *hide-empty-runs*, *hide-not-hide* and *please-update-buttons* are global
// Scheme variables holding the current values while the file runs, and are
// read back after it. The file also finds the procedures next-sort-option,
// get-curr-sort, mark-for-update, dashboard:been-changed and
// dashboard:set-db-update-time, and the table *updaters* (tab number to a procedure of no
// arguments).
#pragma once

#include <string>

namespace dashboard {

// Evaluates home + "/.dashboardrc" when that file exists, then takes over
// the values it set. A value of the wrong kind is reported with a WARNING
// and the old one kept; an error in the file is reported as "ERROR: problem
// in PATH: MESSAGE", and what ran before it keeps its effect. Nothing is
// evaluated when the file does not exist.
void load_dashboardrc(const std::string& home);

// Calls the procedure that the start-up file put into *updaters* for the
// tab; false when it put none there (or there was no file). An error of the
// procedure is thrown as a std::runtime_error.
bool call_tab_updater(int tab);

// Forgets the start-up file's variables (for tests).
void forget_dashboardrc();

}  // namespace dashboard
