// The dashboard's start-up: the library start-ups, the command line and its
// help, the run area with its local handle set and keys, the dashboard's
// state, the verbosity, the grid's row count, the shared timer, the monitor
// database, the user's ~/.dashboardrc, and the window the options ask for
// (test window, run-control window, none for -run, else the main window);
// then the event loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/gui.hpp"

namespace dashboard {

// Runs the dashboard on the calling thread, which must be the GUI thread
// (gui::open() called): the event loop's status, or 0 after -h, a numeric
// -run or a signal that began the end during the start-up. Failures end
// through zv::Fatal.
int run_program(const std::vector<std::string>& argv);

// Everything of run_program before the event loop: the status to end with
// when the program ends without running the loop, else nothing.
std::optional<int> start_up(const std::vector<std::string>& argv);

// The help text, eleven lines.
std::string help_text();

// The grid's row count: the -rows value, else DASHBOARDROWS, when it is a
// whole number of at least 1 (otherwise a WARNING), which num_tests holds
// before load_runs loads the first page of runs. Without a usable value the count is load_runs'
// answer (the most tests of a loaded run) raised to 8 and cut to 20.
int grid_rows(const std::optional<std::string>& rows_option,
              const std::optional<std::string>& rows_env, const std::function<int()>& load_runs);

// The program's own path as an absolute one: argv0 holding "/" against cwd,
// a bare name looked up on path as the shell would; argv0 itself when the
// search finds nothing.
std::string resolve_program_path(const std::string& argv0, const std::string& cwd,
                                 const std::optional<std::string>& path);

// The main window's action on the shared timer: one refresh pass unless one
// is under way; the first tick 1 s or more after install_timer_action also
// forces a redraw. A pass's failure is printed and the next tick runs
// again. Gives 1.
int timer_action(gui::Handle timer, const gui::Event& event);
// Installs timer_action on the shared timer, counting its second from now.
void install_timer_action();

}  // namespace dashboard
