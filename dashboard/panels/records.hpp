// The records of a dashboard with several tabs (one per run area), a
// selection of runs and tests, the per-area data of the known areas, and the
// two forms of a test pattern: comma-separated, and one pattern a line as a
// text box shows it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"
#include "gui/gui.hpp"
#include "platform/value.hpp"

namespace dboard {

// One tab of the dashboard.
struct tab {
  gui::Handle tree;
  gui::Handle matrix;
  // The run area whose databases the tab shows.
  zelvar::area area_dat;
  // Held for the tab's views.
  zv::Value view_path;
  zv::Value view_type;
  zv::Value controls;
  zv::Value data;
  zv::Value filters;
  zv::Value run_id;
  zv::Value test_ids;
  zv::Value command;
};

// The state of one dashboard.
struct data {
  std::shared_ptr<configf::ConfigTable> cfgdat;
  // Area key to the tab that shows that area.
  std::unordered_map<std::string, tab> areas;
  zv::Value current_window_id;
  // The tab now shown: the key into tab_ids.
  std::string current_tab_id;
  // True when the runs shown must be fetched again.
  bool update_needed = false;
  // Tab id to area key (the key into areas).
  std::unordered_map<std::string, std::string> tab_ids;
};

// A selection of runs and tests.
struct filter {
  std::string target;
  std::string runname;
  std::string testpatt;
};

// What a view leaves to be called when its area's data changed.
using updater_table = std::map<std::string, std::function<void()>>;

// The data kept for one known area.
struct area_data {
  std::string path;
  updater_table updaters;
};

std::string data_get_area_path(const area_data& d);
void data_set_area_path(area_data& d, std::string path);
void data_set_updaters(area_data& d, updater_table u);

// "a,b,c" -> "a\nb\nc": one pattern a line.
std::string test_patt_to_lines(const std::string& test_patt);
// "a\nb\nc" -> "a,b,c".
std::string lines_to_test_patt(const std::string& lines);

}  // namespace dboard
