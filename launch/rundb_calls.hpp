// The run-database calls of the launcher's units, in the run's server or in
// this process when no server answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"

namespace launch::rundb {

// A named statement of the run's database with its values.
void general_call(std::string_view statement, int run_id, const zelvar::area& area,
                  const zv::ValueList& values);

// The test's row; nothing when the run has no test of that id. A read that
// fails throws (rmt::read_failed), naming the run file or server.
std::optional<db::test> get_test_info_by_id(int run_id, std::int64_t test_id,
                                            const zelvar::area& area);

// The id of the test's row (name and item path matched exactly); nothing
// and a failure as above.
std::optional<std::int64_t> get_test_id(int run_id, const std::string& testname,
                                        const std::string& item_path, const zelvar::area& area);

// The test's short row (slot 3 the state, slot 4 the status); nothing and
// a failure as above.
std::optional<zv::Value> get_testinfo_state_status(int run_id, std::int64_t test_id,
                                                   const zelvar::area& area);

}  // namespace launch::rundb
