// A test's step records and measured data in its run's database: recording
// and listing steps, importing data given as CSV text with its pass/fail
// decision, rolling the data up into the test's counts and status, and the
// test's run directory and final log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"

namespace db {

// db:teststep-set-status!: one row per test, step and state; recording the
// same state again replaces the row. No comment or log file is stored as "".
void teststep_set_status(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id,
                         const std::string& teststep_name, const std::string& state_in,
                         const std::string& status_in, const std::optional<std::string>& comment,
                         const std::optional<std::string>& logfile);

// db:get-steps-for-test: the steps not DELETED, in id order.
std::vector<step> get_steps_for_test(dbstruct& h, const zelvar::area& area, int run_id,
                                     std::int64_t test_id);
// db:get-steps-data: the same listing under its other command name.
std::vector<step> get_steps_data(dbstruct& h, const zelvar::area& area, int run_id,
                                 std::int64_t test_id);

// One record of CSV test data: category, variable, value, expected, tol,
// units, comment, status, type; absent fields are false.
struct csv_record {
  zv::Value category, variable, value, expected, tol, units, comment, status, type;
};
// The status derived from value, expected and tol (both numbers): "pass" or
// "fail", or "ERROR: bad tol comparator " and the tolerance text.
std::string test_data_status(const zv::Value& value, const zv::Value& expected,
                             const zv::Value& tol);

// db:csv->test-data: stores each line of the CSV text as a row of
// test_data (a category and variable given again replace their row). A line
// with an unterminated quote is reported and skipped. SQLite errors reach the
// caller.
void csv_to_test_data(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id,
                      const std::string& csvdata);

// db:test-data-rollup: sets the test's pass and fail counts from its data
// and, from them, its status. The status argument plays no part.
bool test_data_rollup(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id,
                      const zv::Value& status);

// db:test-get-logfile-info: (rundir, final_logf) of the test's top record.
std::optional<std::pair<std::string, std::string>> test_get_logfile_info(
    dbstruct& h, const zelvar::area& area, int run_id, const std::string& test_name);

}  // namespace db
