/*
 * Defines the shared values the header declares, each with the value it holds before start-up or a
 * control changes it, and two small helpers: one picks a sort entry by index, the other builds the
 * key of a cell record.
 */
#include "dashboard/main_state.hpp"

namespace dashboard {

std::unordered_map<std::string, std::string> searchpatts;
int num_runs = 8;
int start_run_offset = 0;
int start_test_offset = 0;
std::map<std::string, bool> state_ignore_hash;
std::map<std::string, bool> status_ignore_hash;
bool hide_not_hide = true;
bool hide_empty_runs = false;
std::unordered_set<std::string> collapsed;

const std::vector<sort_option> tests_sort_options{
    {"Sort +a", "testname", "ASC"},    {"Sort -a", "testname", "DESC"},
    {"Sort +t", "event_time", "ASC"},  {"Sort -t", "event_time", "DESC"},
    {"Sort +s", "statestatus", "ASC"}, {"Sort -s", "statestatus", "DESC"}};
int tests_sort_reverse = 3;

sort_option get_curr_sort() {
  const auto n = static_cast<int>(tests_sort_options.size());
  // An index outside 0..5 falls back to 3, so the access below stays in bounds: -1 and 6 both give
  // "Sort -t" (event_time, DESC).
  const int i = tests_sort_reverse >= 0 && tests_sort_reverse < n ? tests_sort_reverse : 3;
  return tests_sort_options[static_cast<std::size_t>(i)];
}

std::optional<grid_handles> uidat;
std::unordered_map<std::string, cell_record> buttondat;

std::string mkstr(int column, int row) {
  // The comma keeps pairs apart: column 1, row 12 gives "1,12", column 11, row 2 gives "11,2".
  return std::to_string(column) + "," + std::to_string(row);
}

bool please_update_buttons = true;
double last_db_update_time = 0;
bool update_is_running = false;
std::mutex update_mutex;
int current_tab_number = 0;
std::map<int, std::function<void()>> updaters;
std::function<void()> update_run_summary_tab;
std::string dbdir;
std::string db_file_path;
std::string monitor_db_path;

}  // namespace dashboard
