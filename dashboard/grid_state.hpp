// The dashboard's grid, filter and refresh state and the small operations on
// it that the main window's controls call: the start-up owns and fills them.
// Kept here in one place, under the names the start-up gives them, until the
// start-up's own state unit (dashboard/state.hpp) carries them; then this
// file goes and its users include that one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/records.hpp"
#include "gui/gui.hpp"

namespace dashboard {

// A cell's record: run id of the column's run (0 when made), colour and
// title last given, the test row shown (none until a repaint), run key.
struct cell_record {
  std::int64_t run_id = 0;
  std::string color = "100 100 100";
  std::string title;
  std::optional<db::test> test;
  std::optional<std::string> run_key;
};

// The Runs grid's handles: row-name store, test-name buttons, run headers
// (per column, one label per key name), run cells (per column, per row).
struct grid_handles {
  std::vector<std::string> row_names;
  std::vector<gui::Handle> row_buttons;
  std::vector<std::vector<gui::Handle>> headers;
  std::vector<std::vector<gui::Handle>> cells;
};

extern std::map<std::string, std::string> searchpatts;
extern std::map<std::string, cell_record> buttondat;
extern std::vector<std::string> alltestnamelst;
extern std::vector<std::string> all_item_test_names;
extern std::size_t allruns_count;  // entries of *allruns*
extern int tot_run_count;
extern std::int64_t last_db_update_time;
extern bool please_update_buttons;
extern int start_run_offset;
extern int start_test_offset;
extern std::map<std::string, bool> status_ignore_hash;
extern std::map<std::string, bool> state_ignore_hash;
extern const std::vector<std::pair<std::string, int>> tests_sort_type_index;
extern int tests_sort_reverse;
extern bool hide_empty_runs;
extern bool hide_not_hide;
extern gui::Handle hide_not_hide_button;
extern gui::Handle hide_not_hide_tabs;
extern int current_tab_number;
extern std::optional<grid_handles> uidat;
extern std::map<std::string, bool> collapsed;
// The program's own path, resolved at start-up.
extern std::string program_path;

void mark_for_update();
std::string mkstr(int a, int b);
int iuplistbox_fill_list(gui::Handle lb, const std::vector<std::string>& items,
                         const std::optional<std::string>& selected_item = std::nullopt);
void update_search(const std::string& key, const std::string& value);
void set_bg_on_filter();
void toggle_hide(int row);
// Ends the event loop with the status.
void exit_program(int status);

}  // namespace dashboard
