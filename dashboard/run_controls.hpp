// The main window's Run Control tab: an action, a target, a run name, test
// patterns (typed, or clicked on the canvas of test boxes) and, for
// removals, states and statuses make a harness command line, shown in a
// read-only box and run in a terminal by "Execute". GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui/gui.hpp"

namespace dashboard {

// Builds the tab once and gives its top container. Needs the run area, the
// local handle set and the keys of the dashboard's start-up.
gui::Handle run_controls();

// Sets the command box to the command line the state record describes,
// every value as one shell word.
void update_run_command();

// The command line of update_run_command, from the state record.
std::string run_command_text();

// The terminal that runs a command line: its argument vector.
std::vector<std::string> execute_argv(const std::string& command);

// A vertical box of one toggle per item; on every change proc gets the
// checked items, in item order.
gui::Handle text_list_toggle_box(const std::vector<std::string>& items,
                                 std::function<void(const std::vector<std::string>&)> proc);

}  // namespace dashboard
