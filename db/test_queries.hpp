// The read side of table tests: a run's tests with filters, sort order and
// paging, the reduced lists of frequent refreshes, and lookups of one test
// or of several by id, by name and item path, or by state and status.
// List results hold the rows in the reverse of the statement's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// The handle set of a query, or an opened connection pair used in its place
// (then the run id only names the run).
struct HandleOrDb {
  dbstruct* h = nullptr;
  dbdat d;
  HandleOrDb(dbstruct& s) : h(&s) {}
  HandleOrDb(const dbdat& x) : d(x) {}
};

// The columns of table tests, in table order.
const std::vector<std::string>& tests_columns();

// db:get-tests-for-run. run_id must be an integer (anything else gives ()
// with a warning); testpatt a text or false; offset and limit integers or
// false; sort_by one of the symbols rundir, testname, statestatus,
// event_time or a text naming a column; sort_order false, "ASC" or "DESC";
// qryvals false (full rows), the symbol shortlist (widened short rows) or
// a text of comma-separated columns. A column, sort order or column list
// that is not one of those prints an ERROR line and gives () without SQL.
// Each row is a vector of its columns.
zv::ValueList get_tests_for_run(HandleOrDb db, const zelvar::area& area, const zv::Value& run_id,
                                const zv::Value& testpatt = false,
                                const std::vector<std::string>& states = {},
                                const std::vector<std::string>& statuses = {},
                                const zv::Value& offset = false, const zv::Value& limit = false,
                                bool not_in = false, const zv::Value& sort_by = false,
                                const zv::Value& sort_order = false,
                                const zv::Value& qryvals = false);

// db:get-tests-for-run-mindata: rows of db:mintest's seven columns.
zv::ValueList get_tests_for_run_mindata(HandleOrDb db, const zelvar::area& area,
                                        const zv::Value& run_id, const zv::Value& testpatt = false,
                                        const std::vector<std::string>& states = {},
                                        const std::vector<std::string>& statuses = {},
                                        bool not_in = false);

// db:get-tests-for-runs: the runs' lists one after another, in the order of
// run_ids, or of all runs not removed (newest first) when that is nothing.
// Each run is read from its own database, also on a server's handle set.
zv::ValueList get_tests_for_runs(dbstruct& h, const zelvar::area& area,
                                 const std::optional<std::vector<std::int64_t>>& run_ids,
                                 const zv::Value& testpatt = false,
                                 const std::vector<std::string>& states = {},
                                 const std::vector<std::string>& statuses = {}, bool not_in = false,
                                 const zv::Value& qryvals = false);

// db:get-tests-for-runs-mindata: reads nothing; prints "ERROR: BROKN!".
void get_tests_for_runs_mindata(dbstruct& h, const zelvar::area& area,
                                const std::optional<std::vector<int>>& run_ids,
                                const zv::Value& testpatt, const std::vector<std::string>& states,
                                const std::vector<std::string>& statuses, bool not_in);

// db:get-tests-for-run-state-status: 15-field rows laid out like widened
// short rows, rows in state DELETED included.
zv::ValueList get_tests_for_run_state_status(dbstruct& h, const zelvar::area& area, int run_id,
                                             const zv::Value& testpatt);

// db:get-testinfo-state-status: one such row, the id being test_id; nothing
// when the run has no such test, and a read that fails throws.
std::optional<zv::Value> get_testinfo_state_status(dbstruct& h, const zelvar::area& area,
                                                   int run_id, std::int64_t test_id);

// db:get-test-info-by-id, db:get-test-info: nothing when the run has no
// such test; a read that fails throws (it is no missing record).
std::optional<test> get_test_info_by_id(dbstruct& h, const zelvar::area& area, int run_id,
                                        std::int64_t test_id);
std::optional<test> get_test_info(dbstruct& h, const zelvar::area& area, int run_id,
                                  const std::string& testname, const std::string& item_path);

// db:get-test-info-by-ids
std::vector<test> get_test_info_by_ids(HandleOrDb db, const zelvar::area& area, int run_id,
                                       const std::vector<std::int64_t>& test_ids);

// db:get-all-tests-info-by-run-id: runs on the connection directly, so its
// failures reach the caller.
std::vector<test> get_all_tests_info_by_run_id(HandleOrDb db, const zelvar::area& area, int run_id);

// db:test-get-rundir-from-test-id, db:get-test-id
std::optional<std::string> test_get_rundir_from_test_id(dbstruct& h, const zelvar::area& area,
                                                        int run_id, std::int64_t test_id);
std::optional<std::int64_t> get_test_id(dbstruct& h, const zelvar::area& area, int run_id,
                                        const std::string& testname, const std::string& item_path);

}  // namespace db
