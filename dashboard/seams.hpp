// The main window, the Runs grid's loading and the refresh pass, as the
// start-up calls them: the main window is built in dashboard/main_window.cpp,
// the loading is in dashboard/grid_data.cpp and the pass in
// dashboard/refresh.cpp.
//
// hooks: stand-ins that tests set in place of these and of the test and
// monitor windows; each is used when set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "dashboard/state.hpp"
#include "db/records.hpp"

namespace dashboard {

// (key name, pattern) pairs of the key filters.
using key_patterns = std::vector<std::pair<std::string, std::string>>;

// Builds and shows the main window for nruns run columns and ntests test
// rows, one header and filter row per name of keynames; the grid handles.
grid_handles make_dashboard_buttons(db::dbstruct& db, int nruns, int ntests,
                                    const std::vector<std::string>& keynames,
                                    const zelvar::area& area);

// Loads the first page of runs matching the patterns into the grid state;
// the largest number of tests of a loaded run.
int update_rundat(const std::string& runnamepatt, int numruns, const std::string& testnamepatt,
                  const key_patterns& keypatts);

// One refresh pass of the main window; x is not used.
void run_update(int x);

struct stand_ins {
  std::function<grid_handles(db::dbstruct&, int, int, const std::vector<std::string>&,
                             const zelvar::area&)>
      make_dashboard_buttons;
  std::function<int(const std::string&, int, const std::string&, const key_patterns&)>
      update_rundat;
  std::function<void(int)> run_update;
  std::function<void(int, std::int64_t, const zelvar::area&)> examine_test;
  std::function<void(db::dbstruct&, const zelvar::area&)> gui_monitor;
};
// test seam: dashboard::hooks
extern stand_ins hooks;

}  // namespace dashboard
