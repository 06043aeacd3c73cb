// What the Summary views' tests share: the dashboard's values restored
// after each test, and the write log cut into cells and other attributes.
#pragma once

#include <string>
#include <vector>

#include "dashboard/panels/dashboard_state.hpp"
#include "gui/testing.hpp"

namespace summarytest {

using Strings = std::vector<std::string>;

struct SavedDashboard {
  zelvar::area area_dat = dashboard::area_dat;
  int num_tests = dashboard::num_tests;
  ~SavedDashboard() {
    dashboard::area_dat = area_dat;
    dashboard::num_tests = num_tests;
    dashboard::update_summary_tab = nullptr;
    dashboard::update_servers_table = nullptr;
  }
};

inline bool is_cell(const std::string& name) { return name.find(':') != std::string::npos; }

// The writes to the element since the log was cleared, as "NAME=value".
inline Strings log_of(gui::Handle h) {
  Strings out;
  for (const auto& w : gui::testing::writes())
    if (w.handle == gui::to_text(h)) out.push_back(w.name + "=" + w.value);
  return out;
}

inline std::string at(gui::Handle m, int line, int column) {
  return gui::get(m, std::to_string(line) + ":" + std::to_string(column)).value_or("");
}

}  // namespace summarytest
