// The dashboard program's own working state: the state record `data`, the
// paths and counts found at start-up, the grid, filter and refresh values
// and the test sort order. Only the dashboard's own units read them; the
// values the panels share are in dashboard/panels/dashboard_state.hpp.
//
// Everything here belongs to the GUI thread (start-up before the loop, then
// the loop's callbacks), except update_is_running, which update_mutex
// guards. Procedures that .dashboardrc calls run on the evaluator's thread
// while the GUI thread waits for them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dashboard/panels/records.hpp"
#include "db/records.hpp"
#include "gui/gui.hpp"
#include "platform/value.hpp"

namespace dashboard {

// The state record. Fields that no unit of the program uses keep their
// start-up values; an empty handle stands for "no control".
struct data_record {
  zv::Value runs;
  zv::Value tests;
  gui::Handle runs_matrix;
  gui::Handle tests_tree;
  // Run id to its run path (key values, then the run name).
  std::map<int, std::vector<std::string>> run_keys;
  std::map<std::vector<std::string>, int> curr_test_ids;
  std::map<std::vector<std::string>, int> path_test_ids;
  std::optional<dboard::updater_table> updaters;
  // Run path to its run id.
  std::map<std::vector<std::string>, int> path_run_ids;
  std::optional<int> curr_run_id;
  gui::Handle runs_tree;
  // Comma-separated test patterns; no value and "" read alike.
  std::optional<std::string> test_patts;
  std::optional<std::vector<std::string>> states;
  std::optional<std::vector<std::string>> statuses;
  gui::Handle logs_textbox;
  std::optional<std::string> command;
  gui::Handle command_tb;
  // The chosen key values, in key order.
  std::optional<std::vector<std::string>> target;
  std::optional<std::string> run_name;
  gui::Handle runs_listbox;
};

extern data_record data;

// ---- found at start-up -----------------------------------------------------------

// The area's database directory, and its main database main.db.
extern std::string dbdir;
extern std::string db_file_path;
// The key names followed by "runname".
extern std::vector<std::string> dbkeys;
// Runs whose name matches "%", removed runs left out.
extern std::int64_t tot_run_count;
// The monitor database that tasks::open_db opens for the area.
extern std::string monitor_db_path;
// The absolute path of this program, resolved before the start-up changes
// directory; a cell click starts it for a test window.
extern std::string program_path;

// ---- the grid ----------------------------------------------------------------------

// A loaded run: its row (in the order of `header`), its tests and key values.
struct run_record {
  zv::ValueList run;
  std::vector<db::test> tests;
  std::vector<std::string> key_vals;
  // Its file could not be read: no tests, and its header says so.
  bool unreadable = false;
};

// What a grid cell last showed; made as (0, "100 100 100", its key).
struct cell_record {
  std::optional<int> run_id = 0;
  std::string color = "100 100 100";
  std::string title;
  std::optional<db::test> test;
  std::optional<std::string> run_key;
};

// The handles of the Runs grid, made by the main window.
struct grid_handles {
  // The full test name last written to each test row.
  std::vector<std::string> row_names;
  // The test-name buttons, row 0 at the top.
  std::vector<gui::Handle> row_controls;
  // Per run column, one header label per name of dbkeys.
  std::vector<std::vector<gui::Handle>> run_headers;
  // Per run column, one cell button per test row.
  std::vector<std::vector<gui::Handle>> run_cells;
  // The scrollers of the runs (horizontal) and of the test rows (vertical).
  gui::Handle run_scroller, test_scroller;
};

// No grid outside the main-window mode.
extern std::optional<grid_handles> uidat;

extern std::optional<std::vector<std::string>> header;
extern std::vector<run_record> allruns;
extern std::unordered_map<int, run_record> allruns_by_id;
// Cell key (mkstr of column and row) to what the cell shows.
extern std::unordered_map<std::string, cell_record> buttondat;
extern std::vector<std::string> alltestnamelst;
// The rows the current filters give, before the test offset.
extern std::size_t test_row_total;
// "runname", "test-name" or a key name to its pattern.
extern std::map<std::string, std::string> searchpatts;
extern int num_runs;
extern std::int64_t last_update;
// Seconds with their fraction (file times are read so, so that a write in
// the same second as the last redraw is still seen); 0 asks the next pass
// to treat the databases as changed.
extern double last_db_update_time;
extern bool please_update_buttons;
extern bool update_is_running;
extern std::mutex update_mutex;
extern std::vector<std::string> all_item_test_names;
extern int start_run_offset;
extern int start_test_offset;
extern std::set<std::string> status_ignore_hash;
extern std::set<std::string> state_ignore_hash;
extern bool hide_empty_runs;
extern bool hide_not_hide;
extern gui::Handle hide_not_hide_button;
extern gui::Handle hide_not_hide_tabs;
// 0 Summary, 1 Runs, 2 Run Summary, 3 Run Control.
extern int current_tab_number;
// Test names whose item rows are folded away.
extern std::set<std::string> collapsed;
extern const std::regex blank_line_rx;
extern std::function<void()> update_run_summary_tab;
// Milliseconds of the clock.
extern std::int64_t last_recalc_ended_time;
// Seconds with their fraction.
extern double last_monitor_update_time;

// ---- sort order --------------------------------------------------------------------

struct sort_option {
  std::string label;
  // The test query's sort column: testname, event_time or statestatus.
  std::string column;
  std::string direction;
  bool operator==(const sort_option&) const = default;
};

extern const std::array<sort_option, 6> tests_sort_options;
// The words of [dashboard] testsort and of the sort list, with their index.
extern const std::array<std::pair<const char*, int>, 6> tests_sort_type_index;
// The current index into tests_sort_options.
extern int tests_sort_reverse;

// The index of a testsort word; 3 ("-event_time") for none or an unknown one.
int sort_index_of(const std::optional<std::string>& word);
sort_option get_curr_sort();
// Cycles the sort index through 0 to 5; the new index.
int next_sort_option();
// Whether main.db changed after the time the last redraw recorded.
bool been_changed();
// Asks the next refresh pass for a redraw.
void mark_for_update();

// Gives every value of this file and of the panels' shared state its
// start-up value (the state record first, as the start-up makes it).
void reset_state();

}  // namespace dashboard

namespace dboard {

// The accessors of the state record, one reader and one writer per field.
zv::Value data_get_runs(const dashboard::data_record& d);
void data_set_runs(dashboard::data_record& d, zv::Value v);
zv::Value data_get_tests(const dashboard::data_record& d);
void data_set_tests(dashboard::data_record& d, zv::Value v);
gui::Handle data_get_runs_matrix(const dashboard::data_record& d);
void data_set_runs_matrix(dashboard::data_record& d, gui::Handle v);
gui::Handle data_get_tests_tree(const dashboard::data_record& d);
void data_set_tests_tree(dashboard::data_record& d, gui::Handle v);
std::map<int, std::vector<std::string>>& data_get_run_keys(dashboard::data_record& d);
void data_set_run_keys(dashboard::data_record& d, std::map<int, std::vector<std::string>> v);
std::map<std::vector<std::string>, int>& data_get_curr_test_ids(dashboard::data_record& d);
void data_set_curr_test_ids(dashboard::data_record& d, std::map<std::vector<std::string>, int> v);
std::map<std::vector<std::string>, int>& data_get_path_test_ids(dashboard::data_record& d);
void data_set_path_test_ids(dashboard::data_record& d, std::map<std::vector<std::string>, int> v);
const std::optional<updater_table>& data_get_updaters(const dashboard::data_record& d);
void data_set_updaters(dashboard::data_record& d, std::optional<updater_table> v);
std::map<std::vector<std::string>, int>& data_get_path_run_ids(dashboard::data_record& d);
void data_set_path_run_ids(dashboard::data_record& d, std::map<std::vector<std::string>, int> v);
std::optional<int> data_get_curr_run_id(const dashboard::data_record& d);
void data_set_curr_run_id(dashboard::data_record& d, std::optional<int> v);
gui::Handle data_get_runs_tree(const dashboard::data_record& d);
void data_set_runs_tree(dashboard::data_record& d, gui::Handle v);
// "" for no patterns; storing "" stores none.
std::string data_get_test_patts(const dashboard::data_record& d);
void data_set_test_patts(dashboard::data_record& d, const std::string& v);
std::optional<std::vector<std::string>> data_get_states(const dashboard::data_record& d);
void data_set_states(dashboard::data_record& d, std::optional<std::vector<std::string>> v);
std::optional<std::vector<std::string>> data_get_statuses(const dashboard::data_record& d);
void data_set_statuses(dashboard::data_record& d, std::optional<std::vector<std::string>> v);
gui::Handle data_get_logs_textbox(const dashboard::data_record& d);
void data_set_logs_textbox(dashboard::data_record& d, gui::Handle v);
std::optional<std::string> data_get_command(const dashboard::data_record& d);
void data_set_command(dashboard::data_record& d, std::optional<std::string> v);
gui::Handle data_get_command_tb(const dashboard::data_record& d);
void data_set_command_tb(dashboard::data_record& d, gui::Handle v);
std::optional<std::vector<std::string>> data_get_target(const dashboard::data_record& d);
void data_set_target(dashboard::data_record& d, std::optional<std::vector<std::string>> v);
std::optional<std::string> data_get_run_name(const dashboard::data_record& d);
void data_set_run_name(dashboard::data_record& d, std::optional<std::string> v);
gui::Handle data_get_runs_listbox(const dashboard::data_record& d);
void data_set_runs_listbox(dashboard::data_record& d, gui::Handle v);

// The target values joined with "/"; "no-target-specified" when none is set.
std::string data_get_target_string(const dashboard::data_record& d);

}  // namespace dboard
