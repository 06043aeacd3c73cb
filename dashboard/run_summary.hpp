// The Run Summary tab: a tree of all runs of the area (Runs / key values /
// run name) beside a matrix of the selected run's tests, test names as
// columns and item paths as lines, each cell labelled and coloured by the
// test's state and status. The tab's updater, stored in
// dashboard::update_run_summary_tab, refills both from the databases; a
// click on a cell that shows a test starts a dashboard for that test.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/records.hpp"
#include "gui/gui.hpp"
#include "platform/value.hpp"

namespace dashboard {

// What the tab's handlers share: the local handle set, its two controls and
// the cell table ("L:C" to the id of the test shown there).
struct run_summary_view {
  db::dbstruct* db = nullptr;
  gui::Handle tree;
  gui::Handle matrix;
  std::unordered_map<std::string, std::int64_t> cells;
};

// Builds the tab: a split box of the tree (NAME "Runs") and the matrix
// (NAME "run-matrix"). Stores the updater in update_run_summary_tab and the
// tree in the state record; fills nothing itself. db must live as long as
// the tab (the program's local handle set does).
gui::Handle one_run(db::dbstruct& db);

// The run id recorded for a run path (key values, then the run name);
// nothing for the empty path or one not recorded.
std::optional<int> tree_path_to_run_id(const std::vector<std::string>& path);

// One refresh: records and adds to the tree the runs not seen yet, then
// writes the current run's tests into the matrix.
void run_summary_update(run_summary_view& v);
// SELECTION_CB: a run's leaf becomes the current run and the tab is
// refreshed at once; any other node changes nothing.
void run_summary_select(run_summary_view& v, int node_id);
// CLICK_CB: a cell showing a test of the current run starts a test window
// ("-test", "RUN,TEST"); title cells, empty cells and clicks before any
// selection do nothing.
void run_summary_click(const run_summary_view& v, int line, int column);

// Orders test rows (id, testname, item_path, ...) by item path: two paths
// that both read as numbers by value, any other pair by text, ties in their
// given order.
void sort_by_item_path(zv::ValueList& tests);

}  // namespace dashboard
