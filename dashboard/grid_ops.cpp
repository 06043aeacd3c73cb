/*
 * Changes shared dashboard state and passes the outcome to the controls. update_search stores a
 * pattern and has set_bg_on_filter recolour the tabs, while toggle_hide edits collapsed, which
 * collapse_rows reads at the next grid_layout. The list filling touches no shared state.
 */
#include "dashboard/grid_ops.hpp"

#include "dashboard/state.hpp"

namespace dashboard {

int iuplistbox_fill_list(gui::Handle lb, const std::vector<std::string>& items,
                         const std::optional<std::string>& selected_item) {
  int i = 1;
  for (const std::string& item : items) {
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
  if (!hide_not_hide_tabs) return;
  bool active = !state_ignore_hash.empty() || !status_ignore_hash.empty();
  for (const auto& [name, patt] : searchpatts)
    if (patt != "%") active = true;
  gui::set(hide_not_hide_tabs, "BGCOLOR", active ? "190 180 190" : "190 190 190");
}

void toggle_hide(int row) {
  if (!uidat || row < 0 || row >= static_cast<int>(uidat->row_controls.size())) return;
  const std::string title =
      gui::get(uidat->row_controls[static_cast<std::size_t>(row)], "TITLE").value_or("");
  const std::string name = title.substr(0, title.find('('));
  // erase returns 0 when the test was not folded, and then it is inserted; otherwise the erase
  // itself has unfolded it.
  if (!collapsed.erase(name)) collapsed.insert(name);
}

}  // namespace dashboard
