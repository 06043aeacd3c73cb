// Small operations on the dashboard's state that the main window's
// controls, the grid drawing and the Run Control tab share: the cell key,
// the filling of a list, the search patterns with the tabs' filter colour,
// and the folding of a test's item rows. None reads a database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "gui/gui.hpp"

namespace dashboard {

// The printed forms of the values joined with ",": mkstr(2, 5) is "2,5".
template <class... T>
std::string mkstr(const T&... values) {
  std::string out;
  bool first = true;
  (
      [&] {
        if (!first) out += ',';
        first = false;
        debug::append_display(out, values);
      }(),
      ...);
  return out;
}

// Sets items 1, 2, ... of the list to the texts, and VALUE to the number of
// the last item equal to selected_item. Removes nothing: a caller that
// refills a list removes its items first (REMOVEITEM ALL). The number of
// items plus 1.
int iuplistbox_fill_list(gui::Handle lb, const std::vector<std::string>& items,
                         const std::optional<std::string>& selected_item = std::nullopt);

// Stores the search pattern of key ("runname", "test-name" or a key name)
// and recolours the tabs.
void update_search(const std::string& key, const std::string& value);

// The tabs' background: "190 180 190" while a filter is active (a pattern
// other than "%", or a chosen state or status), else "190 190 190". Nothing
// without the main window's tabs.
void set_bg_on_filter();

// Folds or unfolds the item rows of the test shown in that row of the Runs
// grid: the test name is the row title up to its first "(". Nothing without
// the grid or for a row it does not have.
void toggle_hide(int row);

}  // namespace dashboard
