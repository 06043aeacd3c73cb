// What still blocks a test from starting (its waitons under the waiting
// modes), the comparison of item paths through an item map, the latest
// records of a test in earlier runs of its target, and small test queries
// the scheduler uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"

namespace db {

// db:get-prereqs-not-met: the state/status rows of the waitons that still
// block, and (name) for a waiton without any record in the run; each element
// once. The mode holds "toplevel", "itemwait" and "itemmatch" as they apply.
zv::ValueList get_prereqs_not_met(dbstruct& h, const zelvar::area& area, int run_id,
                                  const std::vector<std::string>& waitons,
                                  const std::string& ref_item_path,
                                  const std::vector<std::string>& mode = {"normal"},
                                  const std::optional<std::string>& itemmap = std::nullopt);

// db:compare-itempaths: equal after the item map ("pattern replacement",
// the first match replaced, \1 naming groups). A map without a word is no
// map; a pattern that does not compile is reported and the paths are
// compared as they are.
bool compare_itempaths(const std::string& patha, const std::string& pathb,
                       const std::optional<std::string>& itemmap);

// db:get-matching-previous-test-run-records: of the other runs with the same
// key values, the newest record of the test and item path, one per test
// name and item path. Each run is read from its own database.
std::vector<test> get_matching_previous_test_run_records(dbstruct& h, const zelvar::area& area,
                                                         int run_id, const std::string& test_name,
                                                         const std::string& item_path);

// db:test-toplevel-num-items: the items of the test not DELETED.
std::int64_t test_toplevel_num_items(dbstruct& h, const zelvar::area& area, int run_id,
                                     const std::string& testname);

// db:test-get-paths-matching-keynames-target-new: the run directories of
// the tests matching the pattern (all when it is not a text) and the state
// and status patterns, newest first, followed by `res`. The key names,
// target and run name are not used.
std::vector<std::string> test_get_paths_matching_keynames_target_new(
    dbstruct& h, const zelvar::area& area, int run_id, const std::vector<std::string>& keynames,
    const std::string& target, const std::vector<std::string>& res, const zv::Value& testpatt,
    const std::string& statepatt, const std::string& statuspatt, const std::string& runname);

}  // namespace db
