// A test's step table: its start and end rows of test_steps merged into one
// line per step name, fetched from a local handle (the test window) or
// through the run's server (the summary page), sorted by start and with its
// times shown as clock times. The merge and the sort are the step-table rules
// that the per-test store applies too.
#pragma once

#include <cstdint>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "stores/steps_table.hpp"
#include "stores/testdb.hpp"

namespace tests {

// tests:process-steps-table: one compressed step per step name; the rows are
// taken by event time, equal times by id.
tdb::steps_table process_steps_table(const std::vector<db::step>& steps);
tdb::steps_table process_steps_table(const std::vector<tdb::step_record>& steps);

// tests:get-compressed-steps: the test's steps, empty starts first, then by
// start, equal starts by the text of their ends; numeric starts and ends as
// "%H:%M:%S". The rows come from the handle when one is given, else through
// the run's server.
std::vector<tdb::step_row> get_compressed_steps(db::dbstruct* dbstruct, int run_id,
                                                std::int64_t test_id, const zelvar::area& area_dat);

}  // namespace tests

namespace test {

// test:tdb-get-rundat-count: the rows of test_rundat; 0 without a handle.
std::int64_t tdb_get_rundat_count(const tdb::handle& tdb);

}  // namespace test
