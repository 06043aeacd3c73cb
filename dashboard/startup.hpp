// The dashboard's start-up: the library start-ups, the command line, the
// run area and its handle set, the verbosity, the shared timer, and the
// window the options ask for; then the event loop.
#pragma once

#include <string>
#include <vector>

namespace dashboard {

// Runs the dashboard on the calling thread, which must be the GUI thread
// (gui::open() called): the event loop's status, or 0 when a signal began
// the end during the start-up. Failures end through zv::Fatal.
int run_program(const std::vector<std::string>& argv);

}  // namespace dashboard
