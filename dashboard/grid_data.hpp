// What the Runs grid shows: a window of runs with their tests and key values
// loaded from the local handle set, the run columns of a repaint, and the
// row names with blank and folded rows removed and each test's own row
// placed directly above its item rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/records.hpp"
#include "db/runlist.hpp"
#include "platform/regex.hpp"

namespace dashboard {

// A loaded run: its row (in the column order of `header`), its tests in the
// order the tests query gave them, and its key values in key order.
struct run_record {
  zv::ValueList run_row;
  std::vector<db::test> tests;
  std::vector<std::string> key_vals;
  // Full test name to the index of its first row in `tests`.
  std::unordered_map<std::string, std::size_t> by_name;

  const db::test* find(const std::string& full_name) const;
};
using run_ptr = std::shared_ptr<const run_record>;

extern std::vector<std::string> header;
// The loaded runs, newest first.
extern std::vector<run_ptr> allruns;
// Run id to its record; only added to.
extern std::unordered_map<std::int64_t, run_ptr> allruns_by_id;
// The row names of the last layout.
extern std::vector<std::string> alltestnamelst;
// Names of tests that showed more than one row since start, each once.
extern std::vector<std::string> all_item_test_names;
extern std::unordered_set<std::string> all_item_test_names_set;
// "^\s*$"
const zv::regex::Pattern& blank_line_rx();

// A test's row name: its name, or name(item path).
std::string full_test_name(const std::string& testname, const std::string& item_path);

// Loads the runs and their tests; gives the largest number of tests found
// in one run (0 when none).
int update_rundat(const std::string& runnamepatt, int numruns, const std::string& testnamepatt,
                  const std::vector<db::key_pattern>& keypatts);

// The run columns of a repaint (nullptr for an empty column); sets
// alltestnamelst.
std::vector<run_ptr> grid_layout(int numruns);

// (test name, item path)
using name_vector = std::pair<std::string, std::string>;
enum class priority { itempath, testname };

std::vector<std::string> collapse_rows(const std::vector<std::string>& names);
std::vector<name_vector> run_item_name_to_vectors(const std::vector<std::string>& names);
std::vector<name_vector> bubble_up(const std::vector<name_vector>& vectors,
                                   priority p = priority::itempath);
std::vector<std::string> get_itemized_tests(const std::vector<name_vector>& vectors);

}  // namespace dashboard
