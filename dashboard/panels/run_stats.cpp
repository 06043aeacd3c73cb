// The Summary tab's table of test counts by run and state.
#include <algorithm>

#include "common/utils.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/run_files.hpp"
#include "dashboard/panels/summary_views.hpp"
#include "db/runlist.hpp"

namespace dcommon {

namespace {

constexpr int max_visible_columns = 10;

std::string cell(int line, int column) {
  return std::to_string(line) + ":" + std::to_string(column);
}

int number_of(const common::SparseIndex& index, const zv::Value& key) {
  for (const auto& [k, n] : index)
    if (k == key) return n;
  return 0;
}

int largest(const common::SparseIndex& index) {
  int n = 0;
  for (const auto& p : index) n = std::max(n, p.second);
  return n;
}

class RunStatsView {
 public:
  RunStatsView(gui::Handle matrix, std::shared_ptr<db::dbstruct> dbstruct)
      : matrix_(matrix), dbstruct_(std::move(dbstruct)) {}

  void update() {
    // A run whose file cannot be read is left out of the counts.
    const db::run_file_guard guard{dashboard::run_file_unreadable,
                                   dashboard::note_unreadable_run_file};
    const auto stats = db::get_run_stats(*dbstruct_, dashboard::area_dat, &guard);
    std::vector<common::SparseEntry> entries;
    entries.reserve(stats.size());
    for (const auto& s : stats) entries.push_back({zv::Value(s.name), zv::Value(s.state), s.count});
    const auto [rows, cols] = common::sparse_list_generate_index(entries);

    const int row_count = std::max(largest(rows), 1);
    const int col_count = std::max(largest(cols), 1);
    // The grid's rows beyond 15 are room for the table, at least 3 lines.
    const int line_limit = std::max(dashboard::num_tests - 15, 3);
    const int numlin = std::max(row_count, line_limit);
    gui::set(matrix_, "CLEARVALUE", "CONTENTS");
    gui::set(matrix_, "NUMCOL", std::to_string(col_count));
    gui::set(matrix_, "NUMLIN", std::to_string(numlin));
    gui::set(matrix_, "NUMCOL_VISIBLE", std::to_string(std::min(col_count, max_visible_columns)));
    gui::set(matrix_, "NUMLIN_VISIBLE", std::to_string(std::min(row_count, line_limit)));

    for (const auto& [name, number] : rows) write_if_changed(number, 0, name.as_string());
    for (const auto& [name, number] : cols) write_if_changed(0, number, name.as_string());
    // Lines kept for the visible-line limit, and the one line and column of
    // an empty table, would otherwise still name runs and states that went.
    for (int line = largest(rows) + 1; line <= numlin; ++line) write_if_changed(line, 0, "");
    for (int column = largest(cols) + 1; column <= col_count; ++column)
      write_if_changed(0, column, "");
    // A later entry for the same cell wins: runs named alike share a line.
    for (const auto& e : entries)
      write_if_changed(number_of(rows, e.row), number_of(cols, e.col),
                       std::to_string(e.value.as_integer()));
    // Never cleared: once anything was written, every update redraws.
    if (changed_) {
      // Each column as wide as its heading or its widest count.
      for (int column = 0; column <= col_count; ++column)
        gui::set(matrix_, "FITTOTEXT", "C" + std::to_string(column));
      gui::set(matrix_, "REDRAW", "ALL");
    }
  }

 private:
  void write_if_changed(int line, int column, const std::string& text) {
    const std::string at = cell(line, column);
    if (gui::get(matrix_, at).value_or("") == text) return;
    gui::set(matrix_, at, text);
    changed_ = true;
  }

  gui::Handle matrix_;
  std::shared_ptr<db::dbstruct> dbstruct_;
  bool changed_ = false;
};

}  // namespace

gui::Handle run_stats(std::shared_ptr<db::dbstruct> dbstruct) {
  const gui::Handle matrix = gui::matrix();
  gui::set(matrix, "EXPAND", "YES");
  gui::set(matrix, "NAME", "run-stats");
  auto view = std::make_shared<RunStatsView>(matrix, std::move(dbstruct));
  view->update();
  dashboard::update_summary_tab = [view] { view->update(); };
  gui::set(matrix, "WIDTHDEF", "40");
  return gui::vbox({matrix});
}

}  // namespace dcommon
