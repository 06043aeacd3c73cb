// The remote database procedures that the rest of the system calls: one per
// command of the dispatcher, each sending exactly its command, its target
// run (nothing meaning the main database, run 0) and its parameter list;
// the composite procedures that check their arguments or make several
// calls; and the login and server control calls.
//
// Every request goes through one replaceable sender (rmt::send_receive by
// default), so that tests can record requests.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"
#include "remote/http_transport.hpp"
#include "stores/testdb.hpp"

namespace rmt {

using zv::Value;
using area_t = zelvar::area;

using Sender = std::function<Value(std::string_view cmd, std::optional<int> target,
                                   const Value& params, const area_t& area)>;
// The sender in use; an empty one restores rmt::send_receive.
// test seam: rmt::set_sender
void set_sender(Sender s);
Sender sender();
// Sends one request through the sender.
Value send(std::string_view cmd, std::optional<int> target, const Value& params,
           const area_t& area);

class ScopedSender {
 public:
  explicit ScopedSender(Sender s) : saved_(sender()) { set_sender(std::move(s)); }
  ~ScopedSender() { set_sender(std::move(saved_)); }
  ScopedSender(const ScopedSender&) = delete;
  ScopedSender& operator=(const ScopedSender&) = delete;

 private:
  Sender saved_;
};

// What a remote call gave its caller: a value found, nothing found (false or
// the empty list), or a failure with its reason (the command failed on the
// server, the exchange failed, or the call was refused). A failure is never
// read as "not found". zv::Fatal is not caught: it ends the process.
struct Checked {
  enum class Kind { found, not_found, failed };
  Kind kind = Kind::not_found;
  Value value{false};
  std::string reason;  // names the call and the run file or server it went to
  std::exception_ptr error;  // the failure itself, when one was thrown
  bool found() const { return kind == Kind::found; }
  bool failed() const { return kind == Kind::failed; }
};
// What a call that failed went to: "the server of run N at URL" when the
// process holds a connection to it, else "the run file PATH".
std::string where_sent(std::optional<int> target, const area_t& area);
// Sends one request through the sender and tells the three apart.
Checked send_checked(std::string_view cmd, std::optional<int> target, const Value& params,
                     const area_t& area);

// --- one command each ------------------------------------------------------------
Value runtests(const Value& user, int run_id, const Value& testpatt, const Value& params,
               const area_t& area);
Value get_key_val_pairs(int run_id, const area_t& area);
Value get_keys(const area_t& area);
// The same names asked of the run's own server, which reads them from the
// area's main database as run 0's server does: a process that talks to its
// run's server needs no connection to run 0's for them.
Value get_keys(int run_id, const area_t& area);
Value get_test_id(int run_id, const Value& testname, const Value& item_path, const area_t& area);
Value test_get_rundir_from_test_id(int run_id, int test_id, const area_t& area);
Value test_set_state_status_by_id(int run_id, int test_id, const Value& newstate,
                                  const Value& newstatus, const Value& newcomment,
                                  const area_t& area);
// The rows of many tests in one transaction: keys holds test name and item
// path in turn.
Value register_tests(int run_id, const zv::ValueList& keys, const area_t& area);
Value set_tests_state_status(int run_id, const Value& testnames, const Value& currstate,
                             const Value& currstatus, const Value& newstate, const Value& newstatus,
                             const area_t& area);
Value synchash_get(int run_id, const Value& proc, const Value& synckey, const Value& keynum,
                   const Value& params, const area_t& area);
Value delete_test_records(int run_id, int test_id, const area_t& area);
Value test_set_status_state(int run_id, int test_id, const Value& status, const Value& state,
                            const Value& msg, const area_t& area);
Value test_toplevel_num_items(int run_id, const Value& test_name, const area_t& area);
Value get_matching_previous_test_run_records(int run_id, const Value& test_name,
                                             const Value& item_path, const area_t& area);
Value test_get_logfile_info(int run_id, const Value& test_name, const area_t& area);
Value test_get_records_for_index_file(int run_id, const Value& test_name, const area_t& area);
Value get_testinfo_state_status(int run_id, int test_id, const area_t& area);
Value test_set_top_process_pid(int run_id, int test_id, const Value& pid, const area_t& area);
Value test_get_top_process_pid(int run_id, int test_id, const area_t& area);
Value get_run_ids_matching_target(const Value& keynames, const Value& target, const Value& res,
                                  const Value& runname, const Value& testpatt,
                                  const Value& statepatt, const Value& statuspatt,
                                  const area_t& area);
Value get_run_ids_matching(const Value& keynames, const Value& target, const Value& res,
                           const area_t& area);
// mode: the list (normal) when not given. The rows of the waitons that
// still block, and the bare name of a waiton that has no row in the run.
Value get_prereqs_not_met(int run_id, const Value& waitons, const Value& ref_item_path,
                          const area_t& area, const std::optional<Value>& mode = std::nullopt);
Value get_count_tests_running_for_run_id(int run_id, const area_t& area);
Value get_count_tests_running(int run_id, const area_t& area);
Value get_count_tests_running_for_testname(int run_id, const Value& testname, const area_t& area);
Value get_count_tests_running_in_jobgroup(int run_id, const Value& jobgroup, const area_t& area);
Value roll_up_pass_fail_counts(int run_id, const Value& test_name, const Value& item_path,
                               const Value& status, const area_t& area);
Value get_run_info(int run_id, const area_t& area);
Value register_run(const Value& keyvals, const Value& runname, const Value& state,
                   const Value& status, const Value& user, const area_t& area);
Value get_run_name_from_id(int run_id, const area_t& area);
Value delete_run(int run_id, const area_t& area);
Value delete_old_deleted_test_records(const area_t& area);
Value get_runs(const Value& runpatt, const Value& count, const Value& offset, const Value& keypatts,
               const area_t& area);
Value get_all_run_ids(const area_t& area);
Value get_prev_run_ids(int run_id, const area_t& area);
Value lock_unlock_run(int run_id, const Value& lock, const Value& unlock, const Value& user,
                      const area_t& area);
Value get_run_status(int run_id, const area_t& area);
Value set_run_status(int run_id, const Value& run_status, const area_t& area,
                     const Value& msg = Value(false));
Value update_run_event_time(int run_id, const area_t& area);
Value get_runs_by_patt(const Value& keys, const Value& runnamepatt, const Value& targpatt,
                       const Value& offset, const Value& limit, const area_t& area);
Value get_steps_for_test(int run_id, int test_id, const area_t& area);
Value testmeta_add_record(const Value& testname, const area_t& area);
Value testmeta_add_records(const zv::ValueList& testnames, const area_t& area);
Value testmeta_get_record(const Value& testname, const area_t& area);
Value testmeta_update_field(const Value& test_name, const Value& fld, const Value& val,
                            const area_t& area);
Value test_data_rollup(int run_id, int test_id, const Value& status, const area_t& area);
Value csv_to_test_data(int run_id, int test_id, const Value& csvdata, const area_t& area);
Value tasks_find_task_queue_records(const Value& target, const Value& run_name,
                                    const Value& test_patt, const Value& state_patt,
                                    const Value& action_patt, const area_t& area);
Value tasks_add(const Value& action, const Value& owner, const Value& target, const Value& runname,
                const Value& testpatt, const Value& params, const area_t& area);
Value tasks_set_state_given_param_key(const Value& param_key, const Value& new_state,
                                      const area_t& area);
Value archive_get_allocations(const Value& testname, const Value& itempath, const Value& dneeded,
                              const area_t& area);
Value archive_register_block_name(const Value& bdisk_id, const Value& archive_path,
                                  const area_t& area);
Value archive_allocate_testsuite_area_to_block(const Value& block_id, const Value& testsuite_name,
                                               const Value& areakey, const area_t& area);
Value archive_register_disk(const Value& bdisk_name, const Value& bdisk_path, const Value& df,
                            const area_t& area);
Value test_set_archive_block_id(int run_id, int test_id, const Value& archive_block_id,
                                const area_t& area);
Value test_get_archive_block_info(const Value& archive_block_id, const area_t& area);

// Through the named statements.
Value test_set_log(int run_id, int test_id, const Value& logf, const area_t& area);
// The statement update-pass-fail-counts with the test name three times.
Value update_pass_fail_counts(int run_id, const Value& test_name, const area_t& area);

// --- login and server control -------------------------------------------------------
// (area path, version, run id, client signature or false).
Value login_params(int run_id, const area_t& area);
Value login(int run_id, const area_t& area);
// Over the given connection only, never raising: over HTTP the login
// answer, over nanomsg the whole reply #(#t answer); false when the call
// failed, and for any other transport.
Value login_no_auto_client_setup(const http_transport::conn_ptr& conn, int run_id,
                                 const area_t& area);
Value kill_server(int run_id, const area_t& area);
// Asks the main database's server to start a server for the run.
Value start_server(int run_id, const area_t& area);
Value general_call(const Value& stmtname, int run_id, const area_t& area,
                   const zv::ValueList& values = {});
Value sync_inmem_to_db(int run_id, const area_t& area);
Value sdb_qry(const Value& qry, const Value& val, int run_id, const area_t& area);

// --- composites -------------------------------------------------------------------------
// False (with the WARNING line) unless both ids are integers.
Value get_test_info_by_id(const Value& run_id, const Value& test_id, const area_t& area);
// The same, checked: found only for a whole test record; failed (not "not
// found") when the call failed.
Checked get_test_info_by_id_checked(int run_id, std::int64_t test_id, const area_t& area);
// A read of a test's record that failed (not a test without a record).
struct read_failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The test's record; nothing when the run has no test of that id. A read
// that failed throws read_failed, naming the test, the run file or server
// and why (a file no retry can mend stays the db::unusable_file it is).
std::optional<db::test> test_record(int run_id, std::int64_t test_id, const area_t& area);
// The id of the run's test (name and item path matched exactly); nothing and
// a failure as above.
std::optional<std::int64_t> test_id_of(int run_id, const std::string& testname,
                                       const std::string& item_path, const area_t& area);
// The same for the test's short record (slot 3 the state, slot 4 the status).
std::optional<Value> test_state_status_record(int run_id, std::int64_t test_id,
                                              const area_t& area);
// A checked call's value, nothing when nothing was found; a failure throws
// read_failed "cannot read WHAT (why)", or the db::unusable_file it was.
std::optional<Value> found_or_throw(const Checked& got, const std::string& what);
// The empty list (with the ERROR line) unless the run id is an integer.
Value get_tests_for_run(const Value& run_id, const Value& testpatt, const Value& states,
                        const Value& statuses, const Value& offset, const Value& limit,
                        const Value& not_in, const Value& sort_by, const Value& sort_order,
                        const Value& qryvals, const area_t& area);
// The rows of every given run (false: every run), at most six runs queried
// at once; a run whose query fails is left out.
Value get_tests_for_runs_mindata(const Value& run_ids, const Value& testpatt, const Value& states,
                                 const Value& status, const Value& not_in, const area_t& area);
Value test_get_paths_matching_keynames_target_new(const Value& keynames, const Value& target,
                                                  const Value& res, const Value& testpatt,
                                                  const Value& statepatt, const Value& statuspatt,
                                                  const Value& runname, const area_t& area);
Value find_and_mark_incomplete(int run_id, const Value& ovr_deadtime, const area_t& area);
void find_and_mark_incomplete_all_runs(const area_t& area,
                                       const Value& ovr_deadtime = Value(false));
Value get_previous_test_run_record(int run_id, const Value& test_name, const Value& item_path,
                                   const area_t& area);
Value teststep_set_status(int run_id, int test_id, const Value& teststep_name,
                          const Value& state_in, const Value& status_in, const Value& comment,
                          const Value& logfile, const area_t& area);
// The test's own database: the work area when it is a text, else the run
// directory the run's server holds for the test.
tdb::handle open_test_db_by_test_id(int run_id, int test_id, const area_t& area,
                                    const Value& work_area = Value(false));
// The test's data rows whose category matches; the empty list when its
// database cannot be opened.
Value read_test_data(int run_id, int test_id, const Value& categorypatt, const area_t& area,
                     const Value& work_area = Value(false));

}  // namespace rmt
