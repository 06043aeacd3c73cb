// The dashboard state the Summary and Run Summary tabs read and write: the
// fields of the state record `data` they use, the main window's filters and
// search patterns, the Run Summary updater's slot, the program's own path
// and the start of a test window. Declared in this one header until the
// program's state and main window provide them under these same names; the
// tabs include nothing else of them.
//
// GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/gui.hpp"

namespace dashboard {

// The fields of the state record that the Run Summary tab uses.
struct data_record {
  // Run id to its run path (key values, then the run name).
  std::map<int, std::vector<std::string>> run_keys;
  // Run path to its run id.
  std::map<std::vector<std::string>, int> path_run_ids;
  std::optional<int> curr_run_id;
  gui::Handle runs_tree;
};

extern data_record data;

// "runname", "test-name" or a key name to its pattern.
extern std::map<std::string, std::string> searchpatts;
extern std::set<std::string> status_ignore_hash;
extern std::set<std::string> state_ignore_hash;
extern bool hide_not_hide;
extern std::function<void()> update_run_summary_tab;
// The absolute path of this program; a cell click starts it for a test window.
extern std::string program_path;

// Starts a test window: args is the whole argument vector (the program's
// path, "-test", "R,T"), in a session of its own, nothing waiting for it.
void start_test_window(const std::vector<std::string>& args);
// Replaces what start_test_window does; an empty function restores the
// real start.
void set_start_test_window(std::function<void(const std::vector<std::string>&)> fn);

}  // namespace dashboard

namespace dboard {

std::optional<int> data_get_curr_run_id(const dashboard::data_record& d);
void data_set_curr_run_id(dashboard::data_record& d, std::optional<int> v);
gui::Handle data_get_runs_tree(const dashboard::data_record& d);
void data_set_runs_tree(dashboard::data_record& d, gui::Handle v);

}  // namespace dboard
