/*
 * Starts test windows as background processes, or passes the argument vector to a replacement
 * function when one has been set.
 */
#include "dashboard/tab_state.hpp"

#include <iostream>
#include <system_error>

#include "common/process.hpp"

namespace dashboard {

namespace {

// An empty function here means that no replacement is set.
std::function<void(const std::vector<std::string>&)>& start_override() {
  static std::function<void(const std::vector<std::string>&)> fn;
  return fn;
}

}  // namespace

void start_test_window(const std::vector<std::string>& args) {
  if (start_override()) {
    start_override()(args);
    return;
  }
  common::SpawnRequest req;
  req.argv = args;
  req.in = common::Stream::null;
  req.new_session = true;
  // A std::system_error ends as a line on stderr, so the caller gets no sign of the failure.
  try {
    common::run_in_background(req);
  } catch (const std::system_error& e) {
    std::cerr << "ERROR: cannot start " << (args.empty() ? std::string() : args[0]) << ": "
              << e.what() << std::endl;
  }
}

void set_start_test_window(std::function<void(const std::vector<std::string>&)> fn) {
  start_override() = std::move(fn);
}

}  // namespace dashboard
