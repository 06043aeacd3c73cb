// Repaints the Runs grid from the loaded runs: the run headers, the row
// names (item rows indented, folded tests coloured) and one cell per run and
// row. Every attribute is written only when its value changed.
#pragma once

#include <string>
#include <vector>

#include "dashboard/grid_data.hpp"
#include "dashboard/state.hpp"

namespace dashboard {

void update_buttons(grid_handles& ui, int numruns, int numtests);
void update_labels(grid_handles& ui);

// The cell's title for a test's state and status.
std::string cell_title(const std::string& state, const std::string& status);

template <class T>
std::vector<T> pad_list(std::vector<T> list, std::size_t n) {
  if (list.size() < n) list.resize(n);
  return list;
}

}  // namespace dashboard
