// Recording a test's state, status and comment for test launching and
// execution: the full form with the carried-over waiver, the triggers, the
// data and item roll-ups; the forced form; the top-level log file. Every
// database access is a remote call to the run's server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/zelvar.hpp"

namespace tests {

// One test-data row by its keys (":category", ":variable", ":value",
// ":expected", ":tol", ":units", ":comment", ":type"); a missing key takes
// its default.
using TestDataValues = std::unordered_map<std::string, std::string>;

// The comma-separated line handed to the run database, or nothing unless
// ":value", ":expected" and ":tol" are all present. The status column stays
// empty, so the database derives it.
std::optional<std::string> test_data_line(const TestDataValues& values);

// tests:test-set-status!: a FAIL becomes WAIVED when the previous run was
// COMPLETED/WAIVED and its waivers carry over. Without a record of the test
// nothing is written (an ERROR line says so).
void test_set_status(int run_id, std::int64_t test_id, const std::optional<std::string>& state,
                     const std::optional<std::string>& status,
                     const std::optional<std::string>& comment, const TestDataValues* dat,
                     const zelvar::area& area_dat);

// tests:test-force-state-status!: state and status alone, then the triggers.
void test_force_state_status(int run_id, std::int64_t test_id, const std::string& state,
                             const std::string& status, const zelvar::area& area_dat);

// tests:test-set-toplog!: the final log file of the test's top-level record.
void test_set_toplog(int run_id, const std::string& test_name, const std::string& logf,
                     const zelvar::area& area_dat);

}  // namespace tests
