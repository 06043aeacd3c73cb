/*
 * Forwards each run-database call to its rmt counterpart, keeping no state and catching nothing,
 * so a failed read stays distinct from an empty result.
 */
#include "launch/rundb_calls.hpp"

#include "remote/rmt_db.hpp"

namespace launch::rundb {

void general_call(std::string_view statement, int run_id, const zelvar::area& area,
                  const zv::ValueList& values) {
  // The view is copied into a string of its own to make the symbol.
  rmt::general_call(zv::Value::symbol(std::string(statement)), run_id, area, values);
}

std::optional<db::test> get_test_info_by_id(int run_id, std::int64_t test_id,
                                            const zelvar::area& area) {
  return rmt::test_record(run_id, test_id, area);
}

std::optional<std::int64_t> get_test_id(int run_id, const std::string& testname,
                                        const std::string& item_path, const zelvar::area& area) {
  // Both names are strings: swapped, they would still compile.
  return rmt::test_id_of(run_id, testname, item_path, area);
}

// Callers pick columns by slot number, unchecked by the compiler.
std::optional<zv::Value> get_testinfo_state_status(int run_id, std::int64_t test_id,
                                                   const zelvar::area& area) {
  return rmt::test_state_status_record(run_id, test_id, area);
}

}  // namespace launch::rundb
