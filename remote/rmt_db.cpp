// The thin remote procedures: each packs its arguments in the dispatcher's
// order and sends them; it adds no checks, retries or caching.
#include "remote/rmt_db.hpp"

#include "common/state.hpp"
#include "db/files.hpp"
#include "platform/guarded.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/rmt.hpp"

namespace rmt {

namespace {

// Shared by all threads of the process. While it holds no callable, send uses send_receive_value.
zv::Guarded<Sender> current_sender;

// The order of the items is the order in which the receiving procedure takes its arguments, so it
// must not be changed on this side alone.
Value L(std::initializer_list<Value> items) { return Value::list(items); }

// The target of commands that belong to no single run. where_sent looks up the connection of run 0
// for it, but passes it on without a run when it asks for the file's path.
constexpr std::optional<int> main_db = std::nullopt;

}  // namespace

// Takes effect for later calls on every thread; a call already under way keeps the sender it
// fetched.
void set_sender(Sender s) { current_sender.set(std::move(s)); }

Sender sender() { return current_sender.get(); }

// The one gate of the procedures below, except login_no_auto_client_setup, which is handed its
// connection. A sender that has been set replaces the whole remote path, with its connection
// set-up and folding of writes.
Value send(std::string_view cmd, std::optional<int> target, const Value& params,
           const area_t& area) {
  // s is a copy of its own, so replacing the sender during the call does not disturb it.
  if (Sender s = sender()) return s(cmd, target, params, area);
  return send_receive_value(cmd, target, params, area);
}

// Words for error messages, drawn from the state after the call: the server's address if the run
// has a connection that yields one, otherwise the path of the run's file. A connection dropped by
// the failure is therefore reported as the file.
std::string where_sent(std::optional<int> target, const area_t& area) {
  const int run = target.value_or(0);
  if (const auto c = http_transport::get_conn(nullptr, run))
    if (const auto url = http_transport::server_dat_make_url(*c))
      return "the server of run " + std::to_string(run) + " at " + *url;
  return "the run file " + db::dbfile_path(target, area);
}

// Tells a failed command from one that found nothing, which send alone leaves as the same false.
// Exceptions derived from std::exception do not leave it from the command; they come back as a
// failed result.
Checked send_checked(std::string_view cmd, std::optional<int> target, const Value& params,
                     const area_t& area) {
  Checked out;
  // Drops a reason left on this thread by an earlier call that nobody asked about. Without this, a
  // plain false from the command below would be taken for that old failure.
  take_local_failure();
  try {
    out.value = send(cmd, target, params, area);
    // Taken whatever the value is, because taking it also clears it for the next call on this
    // thread.
    const std::string local = take_local_failure();
    // Both signs are needed: false without a reason means not found, and a reason beside another
    // value does not make the call a failure.
    if (out.value.is_false() && !local.empty()) {
      out.kind = Checked::Kind::failed;
      out.reason = std::string(cmd) + " on " + where_sent(target, area) + ": " + local;
      return out;
    }
  } catch (const std::exception& e) {
    // server_failure, commfail, self_call and the like: zv::Fatal is no
    // std::exception and goes on to main.
    out.kind = Checked::Kind::failed;
    out.reason = std::string(cmd) + " on " + where_sent(target, area) + ": " + e.what();
    // Kept beside the text so that found_or_throw can still tell the exception's type, for
    // instance an unusable file.
    out.error = std::current_exception();
    return out;
  }
  // The empty list counts as not found just as false does. The value is kept, so a caller for whom
  // an empty list is a good answer, such as get_tests_for_run, asks only whether the call failed.
  const bool none = out.value.is_false() || (out.value.is_proper_list() && out.value.size() == 0);
  out.kind = none ? Checked::Kind::not_found : Checked::Kind::found;
  return out;
}

// testpatt itself is the parameter value, not wrapped in a list as elsewhere. The two unnamed
// arguments are accepted and not sent.
Value runtests(const Value&, int run_id, const Value& testpatt, const Value&, const area_t& area) {
  return send("runtests", run_id, testpatt, area);
}
// The run id goes out twice: as the target, which picks the server or file, and inside the
// parameters, for the procedure that runs there. Most procedures for one run do the same.
Value get_key_val_pairs(int run_id, const area_t& area) {
  return send("get-key-val-pairs", run_id, L({run_id}), area);
}
Value get_keys(const area_t& area) { return send("get-keys", main_db, Value::nil(), area); }
// The same command as above without parameters; only the target differs, so this one reads the
// keys from the run's own side.
Value get_keys(int run_id, const area_t& area) {
  return send("get-keys", run_id, Value::nil(), area);
}
// The reply is returned unchecked, so a failed local run looks like an unknown test. test_id_of
// sends the same command and keeps the two apart.
Value get_test_id(int run_id, const Value& testname, const Value& item_path, const area_t& area) {
  return send("get-test-id", run_id, L({run_id, testname, item_path}), area);
}
Value test_get_rundir_from_test_id(int run_id, int test_id, const area_t& area) {
  return send("test-get-rundir-from-test-id", run_id, L({run_id, test_id}), area);
}
// The new values are sent without a check against the valid ones, unlike in teststep_set_status,
// which at least warns.
Value test_set_state_status_by_id(int run_id, int test_id, const Value& newstate,
                                  const Value& newstatus, const Value& newcomment,
                                  const area_t& area) {
  return send("test-set-state-status-by-id", run_id,
              L({run_id, test_id, newstate, newstatus, newcomment}), area);
}
// The keys travel as one nested list: run 4 with keys a and b sends (4 (a b)), two parameters and
// not three.
Value register_tests(int run_id, const zv::ValueList& keys, const area_t& area) {
  return send("register-tests", run_id, L({run_id, Value::list(keys)}), area);
}
// The current pair comes before the new one, state before status in each. All are Values, so a
// swapped pair would compile and be sent.
Value set_tests_state_status(int run_id, const Value& testnames, const Value& currstate,
                             const Value& currstatus, const Value& newstate, const Value& newstatus,
                             const area_t& area) {
  return send("set-tests-state-status", run_id,
              L({run_id, testnames, currstate, currstatus, newstate, newstatus}), area);
}
Value synchash_get(int run_id, const Value& proc, const Value& synckey, const Value& keynum,
                   const Value& params, const area_t& area) {
  return send("synchash-get", run_id, L({run_id, proc, synckey, keynum, params}), area);
}
Value delete_test_records(int run_id, int test_id, const area_t& area) {
  return send("delete-test-records", run_id, L({run_id, test_id}), area);
}
// Status comes before state here, the reverse of test_set_state_status_by_id.
Value test_set_status_state(int run_id, int test_id, const Value& status, const Value& state,
                            const Value& msg, const area_t& area) {
  return send("test-set-status-state", run_id, L({run_id, test_id, status, state, msg}), area);
}
Value test_toplevel_num_items(int run_id, const Value& test_name, const area_t& area) {
  return send("test-toplevel-num-items", run_id, L({run_id, test_name}), area);
}
Value get_matching_previous_test_run_records(int run_id, const Value& test_name,
                                             const Value& item_path, const area_t& area) {
  return send("get-matching-previous-test-run-records", run_id, L({run_id, test_name, item_path}),
              area);
}
Value test_get_logfile_info(int run_id, const Value& test_name, const area_t& area) {
  return send("test-get-logfile-info", run_id, L({run_id, test_name}), area);
}
Value test_get_records_for_index_file(int run_id, const Value& test_name, const area_t& area) {
  return send("test-get-records-for-index-file", run_id, L({run_id, test_name}), area);
}
// The short record as it comes, with no test of its shape; test_state_status_record adds that test
// and throws on a failed read.
Value get_testinfo_state_status(int run_id, int test_id, const area_t& area) {
  return send("get-testinfo-state-status", run_id, L({run_id, test_id}), area);
}
Value test_set_top_process_pid(int run_id, int test_id, const Value& pid, const area_t& area) {
  return send("test-set-top-process-pid", run_id, L({run_id, test_id, pid}), area);
}
Value test_get_top_process_pid(int run_id, int test_id, const area_t& area) {
  return send("test-get-top-process-pid", run_id, L({run_id, test_id}), area);
}
Value get_run_ids_matching_target(const Value& keynames, const Value& target, const Value& res,
                                  const Value& runname, const Value& testpatt,
                                  const Value& statepatt, const Value& statuspatt,
                                  const area_t& area) {
  return send("get-run-ids-matching-target", main_db,
              L({keynames, target, res, runname, testpatt, statepatt, statuspatt}), area);
}
Value get_run_ids_matching(const Value& keynames, const Value& target, const Value& res,
                           const area_t& area) {
  return send("get-run-ids-matching", main_db, L({keynames, target, res}), area);
}
// Without a mode the list (normal) is sent, so the receiver gets four parameters either way.
Value get_prereqs_not_met(int run_id, const Value& waitons, const Value& ref_item_path,
                          const area_t& area, const std::optional<Value>& mode) {
  const Value m = mode ? *mode : L({Value::symbol("normal")});
  const Value got =
      send("get-prereqs-not-met", run_id, L({run_id, waitons, ref_item_path, m}), area);
  // A reply that is no list, such as false after a failure, goes back untouched, so callers must
  // test for it.
  if (!got.is_proper_list()) return got;
  // The database side lists a waiton without a row as a list holding its
  // name; callers get the name itself beside the rows.
  zv::ValueList out;
  // A reply of (("setup") row) becomes ("setup" row). Only a list of exactly one text is opened; a
  // row with more fields stays whole.
  for (const Value& e : got.items())
    out.push_back(e.is_proper_list() && e.size() == 1 && e[0].is_text() ? e[0] : e);
  return Value::list(std::move(out));
}
Value get_count_tests_running_for_run_id(int run_id, const area_t& area) {
  return send("get-count-tests-running-for-run-id", run_id, L({run_id}), area);
}
Value get_count_tests_running(int run_id, const area_t& area) {
  return send("get-count-tests-running", run_id, L({run_id}), area);
}
Value get_count_tests_running_for_testname(int run_id, const Value& testname, const area_t& area) {
  return send("get-count-tests-running-for-testname", run_id, L({run_id, testname}), area);
}
Value get_count_tests_running_in_jobgroup(int run_id, const Value& jobgroup, const area_t& area) {
  return send("get-count-tests-running-in-jobgroup", run_id, L({run_id, jobgroup}), area);
}
Value roll_up_pass_fail_counts(int run_id, const Value& test_name, const Value& item_path,
                               const Value& status, const area_t& area) {
  return send("roll-up-pass-fail-counts", run_id, L({run_id, test_name, item_path, status}), area);
}
Value get_run_info(int run_id, const area_t& area) {
  return send("get-run-info", run_id, L({run_id}), area);
}
// There is no run id to aim at yet, so the call goes out without a run as its target.
Value register_run(const Value& keyvals, const Value& runname, const Value& state,
                   const Value& status, const Value& user, const area_t& area) {
  return send("register-run", main_db, L({keyvals, runname, state, status, user}), area);
}
Value get_run_name_from_id(int run_id, const area_t& area) {
  return send("get-run-name-from-id", run_id, L({run_id}), area);
}
Value delete_run(int run_id, const area_t& area) {
  return send("delete-run", run_id, L({run_id}), area);
}
Value delete_old_deleted_test_records(const area_t& area) {
  return send("delete-old-deleted-test-records", main_db, Value::nil(), area);
}
Value get_runs(const Value& runpatt, const Value& count, const Value& offset, const Value& keypatts,
               const area_t& area) {
  return send("get-runs", main_db, L({runpatt, count, offset, keypatts}), area);
}
Value get_all_run_ids(const area_t& area) {
  return send("get-all-run-ids", main_db, Value::nil(), area);
}
// The answer concerns other runs, so the call has no run as its target and the run id is only a
// parameter. The lock, status and event time calls below are sent in the same way.
Value get_prev_run_ids(int run_id, const area_t& area) {
  return send("get-prev-run-ids", main_db, L({run_id}), area);
}
Value lock_unlock_run(int run_id, const Value& lock, const Value& unlock, const Value& user,
                      const area_t& area) {
  return send("lock/unlock-run", main_db, L({run_id, lock, unlock, user}), area);
}
Value get_run_status(int run_id, const area_t& area) {
  return send("get-run-status", main_db, L({run_id}), area);
}
// msg stands after area in the signature but directly after the status in the parameters.
Value set_run_status(int run_id, const Value& run_status, const area_t& area, const Value& msg) {
  return send("set-run-status", main_db, L({run_id, run_status, msg}), area);
}
Value update_run_event_time(int run_id, const area_t& area) {
  return send("update-run-event_time", main_db, L({run_id}), area);
}
Value get_runs_by_patt(const Value& keys, const Value& runnamepatt, const Value& targpatt,
                       const Value& offset, const Value& limit, const area_t& area) {
  return send("get-runs-by-patt", main_db, L({keys, runnamepatt, targpatt, offset, limit}), area);
}
Value get_steps_for_test(int run_id, int test_id, const area_t& area) {
  return send("get-steps-for-test", run_id, L({run_id, test_id}), area);
}
// The names form a single parameter: names a and b send ((a b)), where testmeta_add_record sends
// (a).
Value testmeta_add_records(const zv::ValueList& testnames, const area_t& area) {
  return send("testmeta-add-records", main_db, L({Value::list(testnames)}), area);
}
Value testmeta_add_record(const Value& testname, const area_t& area) {
  return send("testmeta-add-record", main_db, L({testname}), area);
}
Value testmeta_get_record(const Value& testname, const area_t& area) {
  return send("testmeta-get-record", main_db, L({testname}), area);
}
Value testmeta_update_field(const Value& test_name, const Value& fld, const Value& val,
                            const area_t& area) {
  return send("testmeta-update-field", main_db, L({test_name, fld, val}), area);
}
Value test_data_rollup(int run_id, int test_id, const Value& status, const area_t& area) {
  return send("test-data-rollup", run_id, L({run_id, test_id, status}), area);
}
// The data is sent as it was given, with no parsing on this side.
Value csv_to_test_data(int run_id, int test_id, const Value& csvdata, const area_t& area) {
  return send("csv->test-data", run_id, L({run_id, test_id, csvdata}), area);
}
Value tasks_find_task_queue_records(const Value& target, const Value& run_name,
                                    const Value& test_patt, const Value& state_patt,
                                    const Value& action_patt, const area_t& area) {
  return send("find-task-queue-records", main_db,
              L({target, run_name, test_patt, state_patt, action_patt}), area);
}
// params is one element of the list sent, however many values it holds itself.
Value tasks_add(const Value& action, const Value& owner, const Value& target, const Value& runname,
                const Value& testpatt, const Value& params, const area_t& area) {
  return send("tasks-add", main_db, L({action, owner, target, runname, testpatt, params}), area);
}
Value tasks_set_state_given_param_key(const Value& param_key, const Value& new_state,
                                      const area_t& area) {
  return send("tasks-set-state-given-param-key", main_db, L({param_key, new_state}), area);
}
Value archive_get_allocations(const Value& testname, const Value& itempath, const Value& dneeded,
                              const area_t& area) {
  return send("archive-get-allocations", main_db, L({testname, itempath, dneeded}), area);
}
Value archive_register_block_name(const Value& bdisk_id, const Value& archive_path,
                                  const area_t& area) {
  return send("archive-register-block-name", main_db, L({bdisk_id, archive_path}), area);
}
// The command's name differs from the function's. Dispatch goes by the string, so renaming the
// function must leave the string alone.
Value archive_allocate_testsuite_area_to_block(const Value& block_id, const Value& testsuite_name,
                                               const Value& areakey, const area_t& area) {
  return send("archive-allocate-test-to-block", main_db, L({block_id, testsuite_name, areakey}),
              area);
}
Value archive_register_disk(const Value& bdisk_name, const Value& bdisk_path, const Value& df,
                            const area_t& area) {
  return send("archive-register-disk", main_db, L({bdisk_name, bdisk_path, df}), area);
}
// The test belongs to a run, so this call is aimed at that run, while test_get_archive_block_info
// below takes a block id alone and names no run.
Value test_set_archive_block_id(int run_id, int test_id, const Value& archive_block_id,
                                const area_t& area) {
  return send("test-set-archive-block-id", run_id, L({run_id, test_id, archive_block_id}), area);
}
Value test_get_archive_block_info(const Value& archive_block_id, const area_t& area) {
  return send("test-get-archive-block-info", main_db, L({archive_block_id}), area);
}

// The values are in the order the statement takes them, log file before test id. The run id is
// left out because general_call puts it in.
Value test_set_log(int run_id, int test_id, const Value& logf, const area_t& area) {
  return general_call(Value::symbol("test-set-log"), run_id, area, {logf, test_id});
}
// Values go by position, so the name is given three times; leaving one out would shorten the list
// the statement receives.
Value update_pass_fail_counts(int run_id, const Value& test_name, const area_t& area) {
  return general_call(Value::symbol("update-pass-fail-counts"), run_id, area,
                      {test_name, test_name, test_name});
}

// --- login and server control ---------------------------------------------------

Value login_params(int run_id, const area_t& area) {
  // The signature may not be set yet; false then holds its place, so the list keeps its four
  // positions.
  const auto sig = common::my_client_signature.get();
  return L({area.path, common::zelvar_version, run_id, sig ? Value(*sig) : Value(false)});
}
// Goes through send like any other command, so it may look up or set up a connection on the way.
// Code that already holds a connection uses the next function.
Value login(int run_id, const area_t& area) {
  return send("login", run_id, login_params(run_id, area), area);
}
// Uses the connection in hand and skips send, so a sender that has been set does not see it. The
// result depends on the transport: http gives the login answer itself, nmsg the whole reply.
// Callers must unwrap the second.
Value login_no_auto_client_setup(const http_transport::conn_ptr& conn, int run_id,
                                 const area_t& area) {
  if (area.transport == "http")
    return send_receive_no_auto_client_setup(conn, "login", run_id,
                                             login_params(run_id, area).items(), area);
  // A transport that is neither of the two cannot log in, which looks the same to the caller as a
  // refused login.
  if (area.transport != "nmsg") return Value(false);
  // The whole reply: its second position holds the login answer. Every
  // failure of the exchange is a failed login.
  try {
    return nmsg_transport::client_api_send_receive(run_id, conn, "login",
                                                   login_params(run_id, area));
  } catch (const std::exception&) {
    return Value(false);
  }
}
Value kill_server(int run_id, const area_t& area) {
  return send("kill-server", run_id, L({run_id}), area);
}
// Aimed at run 0, not at the run whose server is wanted; that run's id travels as the parameter.
Value start_server(int run_id, const area_t& area) {
  return send("start-server", 0, L({run_id}), area);
}
// Builds one flat list of statement name, run id and values: test_set_log for run 5, test 12 and
// a.log sends (test-set-log 5 a.log 12). The name must stay first, since the query statistics
// count general-call by the statement named there.
Value general_call(const Value& stmtname, int run_id, const area_t& area,
                   const zv::ValueList& values) {
  zv::ValueList params{stmtname, run_id};
  params.insert(params.end(), values.begin(), values.end());
  return send("general-call", run_id, Value::list(std::move(params)), area);
}
Value sync_inmem_to_db(int run_id, const area_t& area) {
  return send("sync-inmem->db", run_id, L({run_id}), area);
}
// The run id serves as the target alone and is not among the parameters.
Value sdb_qry(const Value& qry, const Value& val, int run_id, const area_t& area) {
  return send("sdb-qry", run_id, L({qry, val}), area);
}

}  // namespace rmt
