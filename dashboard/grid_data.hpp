// What the Runs grid shows: a window of runs with their tests and key values
// loaded from the local handle set, the run columns of a repaint, and the
// row names with blank and folded rows removed and each test's own row
// placed directly above its item rows.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dashboard/seams.hpp"
#include "dashboard/state.hpp"
#include "db/records.hpp"
#include "db/runlist.hpp"

namespace dashboard {

// The run columns of a repaint point into allruns (nullptr for an empty
// column) and stay valid until the next update_rundat.
using run_ptr = const run_record*;

// Full test name to the index of its first row in the run's tests.
std::unordered_map<std::string, std::size_t> index_by_name(const run_record& run);

// The row each run file holds to reserve its ids; it is no test and the
// dashboard neither shows nor counts it.
inline bool is_placeholder(const std::string& testname) { return testname == "bogustest"; }

// A test's row name: its name, or name(item path).
std::string full_test_name(const std::string& testname, const std::string& item_path);

// update_rundat (dashboard/seams.hpp) loads the runs and their tests into
// header, allruns and allruns_by_id; it gives the largest number of tests
// found in one run (0 when none).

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
