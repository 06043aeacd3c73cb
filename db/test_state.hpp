// The write side of table tests and the counts the run scheduler asks for:
// state, status and comment of one test or of the tests of some names, the
// roll-up of item results into the parent record, running and remaining
// counts, the top process id, and removal of a test.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// The rows of many tests at once, in one transaction: keys holds test name
// and item path in turn. A row already there is left as it is.
void register_tests(dbstruct& h, const zelvar::area& area, int run_id,
                    const std::vector<std::string>& keys);

// db:set-tests-state-status: for each name (a LIKE pattern), the run's tests
// of that name, restricted to currstate and currstatus when given.
void set_tests_state_status(dbstruct& h, const zelvar::area& area, int run_id,
                            const std::vector<std::string>& testnames,
                            const std::optional<std::string>& currstate,
                            const std::optional<std::string>& currstatus,
                            const std::string& newstate, const std::string& newstatus);

// What runs after a test's state or status was set by id: the test's
// configured trigger commands (zv:process-triggers of run orchestration),
// given the test's record as the same handle set reads it after the write.
// It makes no database call of its own: inside a server a call through the
// remote path would go to the server itself.
using ProcessTriggersFn =
    std::function<void(const test& record, const std::optional<std::string>& newstate,
                       const std::optional<std::string>& newstatus, const zelvar::area& area)>;
// Registers it (an empty function removes it); without one nothing runs.
// seam: db::set_process_triggers_fn
void set_process_triggers_fn(ProcessTriggersFn fn);

// db:test-set-state-status-by-id: the given fields change, the others stay;
// then the trigger function runs with the test's record, outside any
// database call. Its failure is printed and leaves the update in place; a
// test without a record runs no trigger (a WARNING line).
void test_set_state_status_by_id(dbstruct& h, const zelvar::area& area, int run_id,
                                 std::int64_t test_id, const std::optional<std::string>& newstate,
                                 const std::optional<std::string>& newstatus,
                                 const std::optional<std::string>& newcomment);

// db:test-set-status-state (status first): LAUNCHED and REMOTEHOSTSTART
// stamp the event time first. Failures reach the caller.
void test_set_status_state(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id,
                           const std::string& status, const std::string& state,
                           const std::optional<std::string>& msg);

// db:roll-up-pass-fail-counts: brings the parent record of an iterated test
// up to date after an item's status (or LAUNCHED, RUNNING) changed. Always
// false.
bool roll_up_pass_fail_counts(dbstruct& h, const zelvar::area& area, int run_id,
                              const std::string& test_name, const std::string& item_path,
                              const std::string& status);

// The counts; nothing when the query failed (printed).
std::optional<std::int64_t> get_count_tests_running(dbstruct& h, const zelvar::area& area,
                                                    int run_id);
std::optional<std::int64_t> get_count_tests_actually_running(dbstruct& h, const zelvar::area& area,
                                                             int run_id);
std::optional<std::int64_t> get_count_tests_running_for_run_id(dbstruct& h,
                                                               const zelvar::area& area,
                                                               int run_id);
std::optional<std::int64_t> get_count_tests_running_for_testname(dbstruct& h,
                                                                 const zelvar::area& area,
                                                                 int run_id,
                                                                 const std::string& testname);
// Job groups come from test_meta of the main database; no job group, or one
// without tests, gives 0.
std::optional<std::int64_t> get_count_tests_running_in_jobgroup(
    dbstruct& h, const zelvar::area& area, int run_id, const std::optional<std::string>& jobgroup);
std::optional<std::int64_t> estimated_tests_remaining(dbstruct& h, const zelvar::area& area,
                                                      int run_id);

// db:test-set-top-process-pid, db:test-get-top-process-pid (kept in
// attemptnum).
void test_set_top_process_pid(dbstruct& h, const zelvar::area& area, int run_id,
                              std::int64_t test_id, std::int64_t pid);
std::optional<std::int64_t> test_get_top_process_pid(dbstruct& h, const zelvar::area& area,
                                                     int run_id, std::int64_t test_id);

// db:delete-test-records: the test becomes DELETED/n/a with an empty
// comment, its step and data rows get status DELETED. Failures reach the
// caller.
void delete_test_records(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id);

}  // namespace db
