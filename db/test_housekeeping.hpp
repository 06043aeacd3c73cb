// Housekeeping of test rows: writing a list of rows into a run's database,
// and moving the test ids of the single-file zelvar.db into the id range of
// their runs before it is split into per-run files.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// db:replace-test-records: all rows in one transaction (a row with an
// existing id replaces it).
void replace_test_records(dbstruct& h, const zelvar::area& area, int run_id,
                          const std::vector<test>& testrecs);

// db:delete-old-deleted-test-records: in every run not removed, the tests
// DELETED more than 30 days ago go, with their step, data and run-data rows
// (one transaction per run). The run's placeholder row stays: it keeps the
// run's id range when every other row is gone.
void delete_old_deleted_test_records(dbstruct& h, const zelvar::area& area);

// db:adj-test-id: a test below min_test_id moves to the first free id from
// min_test_id upward, together with its rows in test_steps, test_data,
// test_rundat and archives (one transaction). Gives the test's id after the
// call. `next_free`, when given, is where the search starts and is advanced
// past the id taken: ids at or above the minimum only ever get taken, so a
// caller moving several tests need not search the same taken ids again.
std::int64_t adj_test_id(Connection& mtdb, std::int64_t min_test_id, std::int64_t test_id,
                         std::int64_t* next_free = nullptr);

// db:prep-zelvar.db-adj-test-ids: the rows of one run, into run_id * 30000
// upward.
void prep_zelvar_db_adj_test_ids(Connection& mtdb, int run_id, const std::vector<test>& testrecs);

// db:prep-zelvar.db-for-migration: every run's tests of zelvar.db into
// their run's id range.
void prep_zelvar_db_for_migration(const dbdat& mtdb, const zelvar::area& area);

}  // namespace db
