/*
 * Plain accessors for one area's record, and two conversions of a test pattern that swap single
 * characters, so the length stays the same and blanks and empty patterns are kept as they are.
 */
#include "dashboard/panels/records.hpp"

#include <algorithm>
#include <utility>

namespace dboard {

std::string data_get_area_path(const area_data& d) { return d.path; }

void data_set_area_path(area_data& d, std::string path) { d.path = std::move(path); }

void data_set_updaters(area_data& d, updater_table u) { d.updaters = std::move(u); }

std::string test_patt_to_lines(const std::string& test_patt) {
  std::string out = test_patt;
  std::replace(out.begin(), out.end(), ',', '\n');
  return out;
}

std::string lines_to_test_patt(const std::string& lines) {
  std::string out = lines;
  std::replace(out.begin(), out.end(), '\n', ',');
  return out;
}

}  // namespace dboard
