/*
 * Holds the dashboard's working state as namespace-level variables, with the test sort order, the
 * database change test and the accessors of the state record. start_up calls reset_state first and
 * only then fills in the paths, the keys, the sort index and the row count, since a later reset
 * would empty or overwrite them. The sort functions share one index, tests_sort_reverse, which
 * selects a row of a fixed table. been_changed and mark_for_update work together through
 * last_db_update_time. The dboard accessors act on the record they are given, not on the global
 * one.
 */
#include "dashboard/state.hpp"

#include <sys/stat.h>

#include "common/utils.hpp"

namespace dashboard {

data_record data;

std::string dbdir;
std::string db_file_path;
std::vector<std::string> dbkeys;
std::int64_t tot_run_count = 0;
std::string monitor_db_path;
std::string program_path;

std::optional<grid_handles> uidat;
std::optional<std::vector<std::string>> header;
std::vector<run_record> allruns;
std::unordered_map<int, run_record> allruns_by_id;
std::unordered_map<std::string, cell_record> buttondat;
std::vector<std::string> alltestnamelst;
std::size_t test_row_total = 0;
std::map<std::string, std::string> searchpatts;
// The start values here are repeated in reset_state, so a new default belongs in both places.
// start_up passes this count both to the loading of runs and to the building of the grid's
// columns.
int num_runs = 8;
std::int64_t last_update = 0;
double last_db_update_time = 0;
bool please_update_buttons = true;
// timer_action tests and sets this flag under one lock of update_mutex and clears it under
// another; the mutex is not held while the pass itself runs.
bool update_is_running = false;
std::mutex update_mutex;
std::vector<std::string> all_item_test_names;
int start_run_offset = 0;
int start_test_offset = 0;
std::set<std::string> status_ignore_hash;
std::set<std::string> state_ignore_hash;
bool hide_empty_runs = false;
bool hide_not_hide = true;
gui::Handle hide_not_hide_button;
gui::Handle hide_not_hide_tabs;
int current_tab_number = 0;
std::set<std::string> collapsed;
// Matches text that is empty or holds only whitespace: "" and two blanks match, "a b" does not.
const std::regex blank_line_rx("^\\s*$");
std::function<void()> update_run_summary_tab;
std::int64_t last_recalc_ended_time = 0;
double last_monitor_update_time = 0;

// The position in this table is the sort index, so its order must agree with
// tests_sort_type_index. Even indexes sort ascending, and the odd one after each sorts the same
// column descending.
const std::array<sort_option, 6> tests_sort_options = {{
    {"Sort +a", "testname", "ASC"},
    {"Sort -a", "testname", "DESC"},
    {"Sort +t", "event_time", "ASC"},
    {"Sort -t", "event_time", "DESC"},
    {"Sort +s", "statestatus", "ASC"},
    {"Sort -s", "statestatus", "DESC"},
}};

// The sign gives the direction and the rest the column: "-event_time" has index 3, the row that
// sorts event_time by DESC.
const std::array<std::pair<const char*, int>, 6> tests_sort_type_index = {{
    {"+testname", 0},
    {"-testname", 1},
    {"+event_time", 2},
    {"-event_time", 3},
    {"+statestatus", 4},
    {"-statestatus", 5},
}};

int tests_sort_reverse = 3;

// The comparison is exact, sign and case included, so "testname" without its sign falls through to
// 3.
int sort_index_of(const std::optional<std::string>& word) {
  if (word)
    for (const auto& [w, index] : tests_sort_type_index)
      if (*word == w) return index;
  return 3;
}

sort_option get_curr_sort() {
  // The index can come from the user's start-up file; one outside the table
  // is refused there, so this only guards against a later change.
  const int i = tests_sort_reverse >= 0 && tests_sort_reverse < 6 ? tests_sort_reverse : 3;
  return tests_sort_options[static_cast<std::size_t>(i)];
}

// Stores the new index before returning it, so a following get_curr_sort already uses it. Starting
// from 3, successive calls give 4, 5, 0.
int next_sort_option() {
  tests_sort_reverse = tests_sort_reverse >= 5 ? 0 : tests_sort_reverse + 1;
  return tests_sort_reverse;
}

bool been_changed() {
  struct stat st;
  // A file whose status cannot be read counts as unchanged, even after mark_for_update.
  if (::stat(db_file_path.c_str(), &st) != 0) return false;
  // Whole seconds and nanoseconds become one number: 20 s and 500000000 ns give 20.5. The
  // comparison is strict, so a file time equal to the recorded one is no change.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9 >
         last_db_update_time;
}

// Zero is below any file time after the epoch, so been_changed holds until a later time is
// recorded.
void mark_for_update() { last_db_update_time = 0; }

// Belongs before the state is filled and the window is built: it drops the grid handles, the
// loaded runs and the installed tab updater.
void reset_state() {
  data = data_record{};
  dbdir.clear();
  db_file_path.clear();
  dbkeys.clear();
  tot_run_count = 0;
  monitor_db_path.clear();
  uidat.reset();
  header.reset();
  allruns.clear();
  allruns_by_id.clear();
  buttondat.clear();
  alltestnamelst.clear();
  test_row_total = 0;
  searchpatts.clear();
  num_runs = 8;
  last_update = 0;
  last_db_update_time = 0;
  please_update_buttons = true;
  {
    // The inner scope releases the mutex at once; the other values belong to the GUI thread and
    // need no lock.
    std::lock_guard lock(update_mutex);
    update_is_running = false;
  }
  all_item_test_names.clear();
  start_run_offset = 0;
  start_test_offset = 0;
  status_ignore_hash.clear();
  state_ignore_hash.clear();
  tests_sort_reverse = 3;
  hide_empty_runs = false;
  hide_not_hide = true;
  hide_not_hide_button = {};
  hide_not_hide_tabs = {};
  current_tab_number = 0;
  collapsed.clear();
  // Leaves the function empty; calling an empty std::function throws, so it must be tested or set
  // first.
  update_run_summary_tab = nullptr;
  last_recalc_ended_time = 0;
  last_monitor_update_time = 0;
}

}  // namespace dashboard

namespace dboard {

using dashboard::data_record;

zv::Value data_get_runs(const data_record& d) { return d.runs; }
void data_set_runs(data_record& d, zv::Value v) { d.runs = std::move(v); }
zv::Value data_get_tests(const data_record& d) { return d.tests; }
void data_set_tests(data_record& d, zv::Value v) { d.tests = std::move(v); }
gui::Handle data_get_runs_matrix(const data_record& d) { return d.runs_matrix; }
void data_set_runs_matrix(data_record& d, gui::Handle v) { d.runs_matrix = v; }
gui::Handle data_get_tests_tree(const data_record& d) { return d.tests_tree; }
void data_set_tests_tree(data_record& d, gui::Handle v) { d.tests_tree = v; }
// Gives the record's own map, so a caller can add or remove entries in place, without the setter.
// The other path and id maps work the same way.
std::map<int, std::vector<std::string>>& data_get_run_keys(data_record& d) { return d.run_keys; }
void data_set_run_keys(data_record& d, std::map<int, std::vector<std::string>> v) {
  d.run_keys = std::move(v);
}
std::map<std::vector<std::string>, int>& data_get_curr_test_ids(data_record& d) {
  return d.curr_test_ids;
}
void data_set_curr_test_ids(data_record& d, std::map<std::vector<std::string>, int> v) {
  d.curr_test_ids = std::move(v);
}
std::map<std::vector<std::string>, int>& data_get_path_test_ids(data_record& d) {
  return d.path_test_ids;
}
void data_set_path_test_ids(data_record& d, std::map<std::vector<std::string>, int> v) {
  d.path_test_ids = std::move(v);
}
// Read-only access: changing an entry means storing a whole new table through the setter.
const std::optional<updater_table>& data_get_updaters(const data_record& d) { return d.updaters; }
void data_set_updaters(data_record& d, std::optional<updater_table> v) {
  d.updaters = std::move(v);
}
std::map<std::vector<std::string>, int>& data_get_path_run_ids(data_record& d) {
  return d.path_run_ids;
}
void data_set_path_run_ids(data_record& d, std::map<std::vector<std::string>, int> v) {
  d.path_run_ids = std::move(v);
}
std::optional<int> data_get_curr_run_id(const data_record& d) { return d.curr_run_id; }
void data_set_curr_run_id(data_record& d, std::optional<int> v) { d.curr_run_id = v; }
gui::Handle data_get_runs_tree(const data_record& d) { return d.runs_tree; }
void data_set_runs_tree(data_record& d, gui::Handle v) { d.runs_tree = v; }
std::string data_get_test_patts(const data_record& d) { return d.test_patts.value_or(""); }
void data_set_test_patts(data_record& d, const std::string& v) {
  // Empty text is stored as no value, which the reader turns back into "", so both forms read
  // alike.
  if (v.empty())
    d.test_patts.reset();
  else
    d.test_patts = v;
}
// Returns a copy; changes to it reach the record only through data_set_states.
std::optional<std::vector<std::string>> data_get_states(const data_record& d) { return d.states; }
void data_set_states(data_record& d, std::optional<std::vector<std::string>> v) {
  d.states = std::move(v);
}
std::optional<std::vector<std::string>> data_get_statuses(const data_record& d) {
  return d.statuses;
}
void data_set_statuses(data_record& d, std::optional<std::vector<std::string>> v) {
  d.statuses = std::move(v);
}
gui::Handle data_get_logs_textbox(const data_record& d) { return d.logs_textbox; }
void data_set_logs_textbox(data_record& d, gui::Handle v) { d.logs_textbox = v; }
std::optional<std::string> data_get_command(const data_record& d) { return d.command; }
void data_set_command(data_record& d, std::optional<std::string> v) { d.command = std::move(v); }
gui::Handle data_get_command_tb(const data_record& d) { return d.command_tb; }
void data_set_command_tb(data_record& d, gui::Handle v) { d.command_tb = v; }
std::optional<std::vector<std::string>> data_get_target(const data_record& d) { return d.target; }
void data_set_target(data_record& d, std::optional<std::vector<std::string>> v) {
  d.target = std::move(v);
}
std::optional<std::string> data_get_run_name(const data_record& d) { return d.run_name; }
void data_set_run_name(data_record& d, std::optional<std::string> v) { d.run_name = std::move(v); }
gui::Handle data_get_runs_listbox(const data_record& d) { return d.runs_listbox; }
void data_set_runs_listbox(data_record& d, gui::Handle v) { d.runs_listbox = v; }

// Only an unset target gives the fixed text; one that is set but has no values still goes to join.
std::string data_get_target_string(const data_record& d) {
  if (!d.target) return "no-target-specified";
  return common::join(*d.target, "/");
}

}  // namespace dboard
