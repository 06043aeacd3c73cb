// What the Summary and Run Summary tabs use of the dashboard beyond its
// state: the start of a test window. Declared in this one header until the
// main window provides it under the same name.
//
// GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dashboard/state.hpp"

namespace dashboard {

// Starts a test window: args is the whole argument vector (the program's
// path, "-test", "R,T"), in a session of its own, nothing waiting for it.
void start_test_window(const std::vector<std::string>& args);
// Replaces what start_test_window does; an empty function restores the
// real start.
void set_start_test_window(std::function<void(const std::vector<std::string>&)> fn);

}  // namespace dashboard
