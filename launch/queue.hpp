// Test queue records: one per test (and, in the scheduler, one per item),
// filled from a list of names and everything they wait on, ordered for
// running, and filtered down to what may still run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/config_table.hpp"
#include "common/items.hpp"
#include "common/zelvar.hpp"
#include "launch/registry.hpp"
#include "platform/value.hpp"

namespace tests {

// The items slot: no items; items to be computed when the test is about to
// run (an entry is a deferred value); or the combinations computed at once.
struct HaveProcedure {
  bool operator==(const HaveProcedure&) const = default;
};
using ItemsSlot = std::variant<std::monostate, HaveProcedure, items::ItemList>;

// tests:testqueue (make-tests:testqueue gives one with every slot empty).
struct testqueue {
  std::string name;
  std::shared_ptr<configf::ConfigTable> config;  // read with return-procs
  std::vector<std::string> waitons;              // without the test itself
  // The raw [requirements] priority until the sort stores the number it
  // sorted by.
  std::variant<configf::ConfigValue, zv::Value> priority;
  ItemsSlot items;
  std::optional<items::Combination> itemdat;  // in a per-item copy
  std::optional<std::string> item_path;       // in a per-item copy
};

inline testqueue make_testqueue() { return {}; }

// Test name to record.
using TestRecords = std::map<std::string, testqueue>;

// tests:get-full-data: records for the names and, depth first, for every
// test they wait on. Each name is read once; names without a configuration
// are reported and get no record; waiton cycles are reported after the walk.
TestRecords& get_full_data(const std::vector<std::string>& test_names, TestRecords& test_records,
                           const std::vector<std::string>& required_tests,
                           const Registry& all_tests_registry, const zelvar::area& area_dat);

// The [requirements] waiton names of a test's configuration, split at white
// space; a deferred value is produced now (with its level-8 lines).
std::vector<std::string> read_waitons(const configf::ConfigTable& cfg, const std::string& name);

// The waiton cycles among the records, looked for depth first from the names
// in `order`: each cycle the names around it, its first name repeated at the
// end (a, b, a). A test that waits on itself is not counted.
std::vector<std::vector<std::string>> find_waiton_cycles(const std::vector<std::string>& order,
                                                         const TestRecords& records);

// tests:sort-by-priority-and-waiton: the names in running order: a test
// after those it waits on, else higher priority first, else by name.
std::vector<std::string> sort_by_priority_and_waiton(TestRecords& test_records);

// tests:filter-non-runnable: the names whose test, and whose waitons, leave
// it runnable in the run, in the reverse of their given order.
std::vector<std::string> filter_non_runnable(int run_id,
                                             const std::vector<std::string>& testkeynames,
                                             const TestRecords& testrecordshash,
                                             const zelvar::area& area_dat);

}  // namespace tests

namespace test {

// test:archive and test:archive-tests: not used; archiving is done by
// archive::run_bup and archive::bup_restore (launch/archive.hpp).
inline bool archive(const zv::Value& /*db*/, const zv::Value& /*test_id*/) { return false; }
inline bool archive_tests(const zv::Value& /*db*/, const zv::Value& /*keynames*/,
                          const zv::Value& /*target*/) {
  return false;
}

}  // namespace test
