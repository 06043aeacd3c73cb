#include "dashboard/tab_state.hpp"

#include <iostream>
#include <system_error>

#include "common/process.hpp"

namespace dashboard {

data_record data;
std::map<std::string, std::string> searchpatts;
std::set<std::string> status_ignore_hash;
std::set<std::string> state_ignore_hash;
bool hide_not_hide = true;
std::function<void()> update_run_summary_tab;
std::string program_path;

namespace {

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

namespace dboard {

std::optional<int> data_get_curr_run_id(const dashboard::data_record& d) { return d.curr_run_id; }
void data_set_curr_run_id(dashboard::data_record& d, std::optional<int> v) { d.curr_run_id = v; }
gui::Handle data_get_runs_tree(const dashboard::data_record& d) { return d.runs_tree; }
void data_set_runs_tree(dashboard::data_record& d, gui::Handle v) { d.runs_tree = v; }

}  // namespace dboard
