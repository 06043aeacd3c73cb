// The dashboard's grid, filter and refresh values that the start-up and the
// main window set and the Runs grid and the refresh read: the search
// patterns, offsets and hide flags, the sort table, the fold state, the grid
// handles and their cell records, and the refresh pass's flags and times.
// They belong to the GUI thread, except update_is_running, which
// update_mutex guards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/records.hpp"
#include "gui/gui.hpp"

namespace dashboard {

// Search patterns by "runname", "test-name" or a key name.
extern std::unordered_map<std::string, std::string> searchpatts;
extern int num_runs;
extern int start_run_offset;
extern int start_test_offset;
// The chosen states and statuses (as set keys; the order is the query's).
extern std::map<std::string, bool> state_ignore_hash;
extern std::map<std::string, bool> status_ignore_hash;
extern bool hide_not_hide;
extern bool hide_empty_runs;
// Test names whose item rows are folded away.
extern std::unordered_set<std::string> collapsed;

// One entry of the sort table: label, the test query's sort column, direction.
struct sort_option {
  std::string label;
  std::string column;
  std::string direction;
};
extern const std::vector<sort_option> tests_sort_options;
extern int tests_sort_reverse;
sort_option get_curr_sort();

// The Runs grid's controls, made by the main window for num_runs columns and
// num_tests rows.
struct grid_handles {
  std::vector<std::string> names;                 // full name last written to each row
  std::vector<gui::Handle> labels;                // row-name controls, row 0 at the top
  std::vector<std::vector<gui::Handle>> headers;  // per column: one label per key, then runname
  std::vector<std::vector<gui::Handle>> cells;    // per column: one button per row
};
extern std::optional<grid_handles> uidat;

// What a grid cell shows, kept so that a repaint compares instead of reading.
struct cell_record {
  std::optional<std::int64_t> run_id;
  std::string color = "100 100 100";
  std::string title;
  std::optional<db::test> test;
  std::optional<std::string> run_key;
};
// Cell records under mkstr(column, row).
extern std::unordered_map<std::string, cell_record> buttondat;
std::string mkstr(int column, int row);

// The refresh pass's flags and times (seconds carry their fraction).
extern bool please_update_buttons;
extern double last_db_update_time;
extern bool update_is_running;
extern std::mutex update_mutex;
extern int current_tab_number;
// Updaters of tabs beyond 2, set from the user's start-up file.
extern std::map<int, std::function<void()>> updaters;
extern std::function<void()> update_run_summary_tab;
// The area's database directory, its run-0 database and the monitor database.
extern std::string dbdir;
extern std::string db_file_path;
extern std::string monitor_db_path;

}  // namespace dashboard
