// What the Runs grid's tests share: the dashboard's values reset before and
// restored after each test, a grid of controls as the main window makes it,
// and a scratch area with keys arch and os.
#pragma once

#include <string>
#include <vector>

#include "dashboard/dashboardrc.hpp"
#include "dashboard/grid_data.hpp"
#include "dashboard/grid_draw.hpp"
#include "dashboard/grid_ops.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/refresh.hpp"
#include "dashboard/seams.hpp"
#include "dashboard/state.hpp"
#include "gui/testing.hpp"
#include "testing/grid_area.hpp"

namespace gridtest {

inline void reset_dashboard() {
  dashboard::reset_state();
  dashboard::forget_dashboardrc();
  dashboard::hooks = {};
  dashboard::update_summary_tab = nullptr;
  dashboard::update_servers_table = nullptr;
  dashboard::dbstruct_local.reset();
  dashboard::keys.clear();
  dashboard::dbkeys.clear();
}

struct SavedDashboard {
  zelvar::area area = dashboard::area_dat;
  SavedDashboard() { reset_dashboard(); }
  ~SavedDashboard() {
    reset_dashboard();
    dashboard::area_dat = area;
  }
};

// The grid's controls and cell records for runs columns and tests rows.
inline void make_grid(int runs, int tests) {
  dashboard::num_tests = tests;
  dashboard::grid_handles g;
  for (int r = 0; r < tests; ++r) {
    g.row_names.emplace_back();
    g.row_controls.push_back(gui::button());
  }
  for (int c = 0; c < runs; ++c) {
    std::vector<gui::Handle> hdr, cells;
    for (std::size_t k = 0; k <= dashboard::keys.size(); ++k) hdr.push_back(gui::label());
    for (int r = 0; r < tests; ++r) {
      cells.push_back(gui::button());
      dashboard::cell_record rec;
      rec.title = dashboard::mkstr(c, r);
      dashboard::buttondat[dashboard::mkstr(c, r)] = rec;
    }
    g.run_headers.push_back(hdr);
    g.run_cells.push_back(cells);
  }
  dashboard::uidat = std::move(g);
}

// Points the dashboard at the area.
inline void use_area(GridArea& a) {
  dashboard::area_dat = a.area;
  dashboard::dbstruct_local = a.h;
  dashboard::keys = {"arch", "os"};
  dashboard::dbkeys = {"arch", "os", "runname"};
  dashboard::dbdir = a.dbdir();
  dashboard::db_file_path = a.file("main.db");
  dashboard::monitor_db_path = a.file("monitor.db");
}

inline std::string title(gui::Handle h) { return gui::get(h, "TITLE").value_or(""); }
inline std::string attr(gui::Handle h, const char* name) { return gui::get(h, name).value_or(""); }
inline gui::Handle cell(int c, int r) { return dashboard::uidat->run_cells.at(c).at(r); }
inline gui::Handle label(int r) { return dashboard::uidat->row_controls.at(r); }
inline gui::Handle head(int c, int k) { return dashboard::uidat->run_headers.at(c).at(k); }

// The writes to cells and headers since the log was cleared.
inline std::vector<gui::testing::Write> grid_writes() {
  std::vector<gui::testing::Write> out;
  std::vector<std::string> grid;
  for (const auto& col : dashboard::uidat->run_cells)
    for (auto h : col) grid.push_back(gui::to_text(h));
  for (const auto& col : dashboard::uidat->run_headers)
    for (auto h : col) grid.push_back(gui::to_text(h));
  for (const auto& w : gui::testing::writes())
    for (const auto& g : grid)
      if (w.handle == g) out.push_back(w);
  return out;
}

}  // namespace gridtest
