/*
 * Defines the grid, filter and refresh variables with their starting values, along with small
 * operations on them. update_search stores a pattern and then recolours the tabs through
 * set_bg_on_filter, which looks at the patterns and both ignore maps. toggle_hide changes
 * collapsed without repainting anything itself.
 */
#include "dashboard/grid_state.hpp"

#include <string>

namespace dashboard {

std::map<std::string, std::string> searchpatts;
std::map<std::string, cell_record> buttondat;
std::vector<std::string> alltestnamelst;
std::vector<std::string> all_item_test_names;
std::size_t allruns_count = 0;
int tot_run_count = 0;
std::int64_t last_db_update_time = 0;
bool please_update_buttons = true;
int start_run_offset = 0;
int start_test_offset = 0;
std::map<std::string, bool> status_ignore_hash;
std::map<std::string, bool> state_ignore_hash;
const std::vector<std::pair<std::string, int>> tests_sort_type_index{
    {"+testname", 0},   {"-testname", 1},    {"+event_time", 2},
    {"-event_time", 3}, {"+statestatus", 4}, {"-statestatus", 5}};
// 3 is the number that tests_sort_type_index gives to "-event_time".
int tests_sort_reverse = 3;
bool hide_empty_runs = false;
bool hide_not_hide = true;
gui::Handle hide_not_hide_button;
gui::Handle hide_not_hide_tabs;
int current_tab_number = 0;
std::optional<grid_handles> uidat;
std::map<std::string, bool> collapsed;
std::string program_path;

void mark_for_update() { last_db_update_time = 0; }

std::string mkstr(int a, int b) { return std::to_string(a) + "," + std::to_string(b); }

int iuplistbox_fill_list(gui::Handle lb, const std::vector<std::string>& items,
                         const std::optional<std::string>& selected_item) {
  int i = 1;
  for (const auto& item : items) {
    gui::set(lb, std::to_string(i), item);
    if (selected_item && *selected_item == item) gui::set(lb, "VALUE", std::to_string(i));
    ++i;
  }
  return i;
}

void update_search(const std::string& key, const std::string& value) {
  searchpatts[key] = value;
  set_bg_on_filter();
}

void set_bg_on_filter() {
  // Without the tabs or the grid handles nothing is coloured, yet update_search has already stored
  // its pattern, so a later call takes it into account.
  if (!hide_not_hide_tabs || !uidat) return;
  bool active = !state_ignore_hash.empty() || !status_ignore_hash.empty();
  for (const auto& [k, v] : searchpatts)
    if (v != "%") active = true;
  gui::set(hide_not_hide_tabs, "BGCOLOR", active ? "190 180 190" : "190 190 190");
}

void toggle_hide(int row) {
  if (!hide_not_hide_tabs || !uidat) return;
  // uidat is checked first because the bound is read from it; a row outside the buttons leaves
  // collapsed unchanged.
  if (row < 0 || row >= static_cast<int>(uidat->row_buttons.size())) return;
  const std::string text = gui::get(uidat->row_buttons[row], "TITLE").value_or("");
  const std::string name = text.substr(0, text.find('('));
  // Being folded means having an entry, so unfolding removes it instead of storing false.
  if (collapsed.erase(name) == 0) collapsed[name] = true;
}

void exit_program(int status) { gui::quit(status); }

}  // namespace dashboard
