// The procedures that the command table runs: the dispatcher's own, and the
// database procedures of the run database, each registered in one line.
#include <unistd.h>

#include <mutex>

#include "common/state.hpp"
#include "db/archive.hpp"
#include "db/files.hpp"
#include "db/helpers.hpp"
#include "db/incomplete.hpp"
#include "db/prereqs.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "db/runkeys.hpp"
#include "db/runlist.hpp"
#include "db/runs.hpp"
#include "db/steps.hpp"
#include "db/sync.hpp"
#include "db/test_housekeeping.hpp"
#include "db/test_queries.hpp"
#include "db/test_state.hpp"
#include "db/testmeta.hpp"
#include "remote/api.hpp"
#include "remote/api_adapt.hpp"
#include "remote/rmt.hpp"
#include "remote/server_end.hpp"
#include "stores/synchash.hpp"
#include "stores/tasks_queue.hpp"

namespace api {

namespace adapt {

// Supplies the checks that the typed wrappers call, and fills the dispatcher's table of named
// procedures. Entries whose signature describes their parameters go through the define helpers and
// are unpacked for them. Entries that need the raw argument list, such as the batch call with its
// open-ended tail, read it by index and use the same checks by hand. A refused parameter is
// reported by throwing zv::procs::Error, before the underlying database function is called.
// register_procedures runs both groups of registrations and has to come before the first dispatch
// that relies on them.
void bad_param(std::size_t pos, const char* expected, const zv::Value& got) {
  std::string shown = got.write();
  // Keeps a huge parameter from flooding the failure reply: 200 characters are shown whole, while
  // 201 are cut to the first 200 plus dots.
  if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
  throw zv::procs::Error("parameter " + std::to_string(pos) + " must be " + expected + ", got " +
                         shown);
}

void check_count(std::size_t got, std::size_t expected) {
  if (got != expected)
    throw zv::procs::Error("wrong number of parameters: " + std::to_string(got) + " given, " +
                           std::to_string(expected) + " expected");
}

// The handle set is expected at argument 0 in every procedure that takes one. The caller gets a
// reference to the passed object, not a copy, so changes reach the shared handle set.
db::dbstruct& handle_of(const zv::procs::Args& a) {
  auto* h = zv::procs::object_arg<db::dbstruct>(a, 0);
  if (!h) throw zv::procs::Error("needs the database handle set");
  return *h;
}

// The index varies because the area is argument 1 behind a handle set, but argument 0 for a
// procedure registered with define_area.
const zelvar::area& area_of(const zv::procs::Args& a, std::size_t i) {
  auto* area = zv::procs::object_arg<zelvar::area>(a, i);
  if (!area) throw zv::procs::Error("needs the run area");
  return *area;
}

}  // namespace adapt

namespace {

using zv::Value;
using zv::procs::Args;

void define_own() {
  // The hook may be unset, in which case nothing is done and the answer is still false. A run id
  // sent as false reaches the hook as 0.
  define_area("server:kind-run", [](const zelvar::area& area, std::optional<int> run_id) {
    if (auto f = rmt::seams().kind_run) f(run_id.value_or(0), area);
    return false;
  });
  // The run id it is sent is not used: the server stops itself, at once.
  zv::procs::define("api:kill-server", [](const Args& a) {
    zv::procs::require_count(a, 0, 1);
    common::server_run = false;
    server::request_stop_by_client();
    return Value(false);
  });
  // The run id must be sent, but may be false, which is passed on as 0.
  define_db("api:sync-inmem->db",
            [](db::dbstruct& h, const zelvar::area& area, std::optional<int> run_id) {
              return db::sync_touched(h, area, run_id.value_or(0), true);
            });
  zv::procs::define("api:ping", [](const Args&) { return Value(static_cast<int>(::getpid())); });
  zv::procs::define("api:sdb-qry", [](const Args& a) {
    adapt::check_count(a.size(), 2);
    // Takes the current query function once and uses that copy below, so the test for an empty one
    // and the call concern the same function.
    auto qry = common::sdb_qry.get();
    if (!qry) throw zv::procs::Error("sdb-qry: no string store is set up");
    const Value& cmd = a[0].value();
    if (!cmd.is_symbol() && !cmd.is_text()) adapt::bad_param(1, "a command name", cmd);
    const common::SdbDatum got = qry(cmd.as_string(), common::SdbDatum(a[1].value()));
    // An open store stays in the serving process: only data travels.
    if (const Value* v = std::get_if<Value>(&got)) return *v;
    throw zv::procs::Error("sdb-qry: " + cmd.as_string() + " answers with an open store");
  });
  // batch: (run-id request ...), each request #(cmd params).
  zv::procs::define("api:batch", [](const Args& a) {
    db::dbstruct& h = adapt::handle_of(a);
    const zelvar::area& area = adapt::area_of(a, 1);
    // Arguments 0 to 2 are the handle set, the area and the run id; requests start at index 3.
    // Five arguments therefore make a batch of two requests, and three make an empty batch, which
    // is still passed to run_batch.
    if (a.size() < 3) throw zv::procs::Error("batch needs a run id");
    const int run_id = adapt::from_param<int>(a[2].value(), 1);
    zv::ValueList requests;
    for (std::size_t i = 3; i < a.size(); ++i) requests.push_back(a[i].value());
    return run_batch(h, area, run_id, requests);
  });
  // general-call runs only the named statements, with bound values.
  zv::procs::define("api:general-call", [](const Args& a) {
    db::dbstruct& h = adapt::handle_of(a);
    const zelvar::area& area = adapt::area_of(a, 1);
    if (a.size() < 4) throw zv::procs::Error("general-call needs a statement name and a run id");
    const Value& stmt = a[2].value();
    if (!stmt.is_symbol() && !stmt.is_text()) adapt::bad_param(1, "a statement name", stmt);
    const std::string name = stmt.as_string();
    // The name must match a known statement before the database is opened, so SQL text sent in its
    // place is refused here and not run.
    if (!db::lookup_query(name)) throw zv::procs::Error("general-call: no statement " + name);
    const auto run_id = adapt::from_param<std::optional<int>>(a[3].value(), 2);
    zv::ValueList values;
    // Whatever follows the run id is a value for the statement, in the order sent: six arguments
    // give two values. Their number is not checked here.
    for (std::size_t i = 4; i < a.size(); ++i) values.push_back(a[i].value());
    // The connection is borrowed for the length of the callback. The aliasing pointer has no owner
    // and so keeps nothing alive; it must not be stored or used after the callback returns.
    auto done = db::with_db(
        h, area, run_id.value_or(0), db::rw::mod,
        [&](db::Connection& c) {
          // A non-owning pointer: the connection stays with the handle set.
          return db::general_call(db::dbdat(db::ConnPtr(db::ConnPtr(), &c)), name, values, area);
        },
        "db:general-call");
    // An empty result from with_db is answered as false, so the client cannot tell it from a
    // statement that itself gave false.
    return Value(done.value_or(false));
  });
}

// The run database's procedures. A row of the command table whose
// procedure is not registered here answers "not available".
void define_db_procedures() {
  using h_t = db::dbstruct;
  using a_t = zelvar::area;
  using strs = std::vector<std::string>;
  using ostr = std::optional<std::string>;
  define_db("db:get-keys", [](h_t& h, const a_t& a) { return db::get_keys(h, a); });
  // Registered by pointer, so the function's declaration is also the wire format: adding, removing
  // or reordering its parameters changes what clients must send. The same holds for the other
  // entries below that pass a function's address.
  define_db("db:login", &db::login);
  // runs
  define_db("db:register-run", &db::register_run);
  // Answers #(header row), with false in the second place when there is no row, so a client can
  // tell a missing run from a row with no columns.
  define_db("db:get-run-info", [](h_t& h, const a_t& a, int run_id) {
    const db::run_record r = db::get_run_info(h, a, run_id);
    return Value::vector({adapt::to_wire(r.header), r.row ? Value::vector(*r.row) : Value(false)});
  });
  define_db("db:delete-run", &db::delete_run);
  define_db("db:update-run-event_time", &db::update_run_event_time);
  define_db("db:lock/unlock-run", &db::lock_unlock_run);
  define_db("db:set-run-status", &db::set_run_status);
  define_db("db:get-run-status", &db::get_run_status);
  define_db("db:get-run-name-from-id", &db::get_run_name_from_id);
  define_db("db:get-key-val-pairs", &db::get_key_val_pairs);
  define_db("db:get-all-run-ids", [](h_t& h, const a_t& a) { return db::get_all_run_ids(h, a); });
  // Count and offset stay raw wire values, so the wrapper does not check their types; runpatt may
  // be false for none.
  define_db("db:get-runs", [](h_t& h, const a_t& a, const ostr& runpatt, const Value& count,
                              const Value& offset, const std::vector<db::key_pattern>& keypatts) {
    return db::get_runs(h, a, runpatt, count, offset, keypatts);
  });
  // Note the order: offset comes before limit here, whereas db:get-runs takes the count first and
  // the offset second.
  define_db("db:get-runs-by-patt",
            [](h_t& h, const a_t& a, const strs& keys, const std::string& runnamepatt,
               const ostr& targpatt, const Value& offset, const Value& limit) {
              return db::get_runs_by_patt(h, a, keys, runnamepatt, targpatt, offset, limit);
            });
  define_db("db:get-run-ids-matching-target", &db::get_run_ids_matching_target);
  define_db("db:get-prev-run-ids", &db::get_prev_run_ids);
  // tests
  define_db("db:get-tests-for-run",
            [](h_t& h, const a_t& a, const Value& run_id, const Value& testpatt, const strs& states,
               const strs& statuses, const Value& offset, const Value& limit, bool not_in,
               const Value& sort_by, const Value& sort_order, const Value& qryvals) {
              // Ten wire parameters in this order. False for states or statuses arrives here as an
              // empty list, while the parameters typed Value come through unchanged, false
              // included.
              return db::get_tests_for_run(h, a, run_id, testpatt, states, statuses, offset, limit,
                                           not_in, sort_by, sort_order, qryvals);
            });
  define_db("db:get-tests-for-run-mindata", [](h_t& h, const a_t& a, const Value& run_id,
                                               const Value& testpatt, const strs& states,
                                               const strs& statuses, bool not_in) {
    // The shorter form has no offset or limit, so not_in is parameter 5 here but parameter 7 in
    // db:get-tests-for-run.
    return db::get_tests_for_run_mindata(h, a, run_id, testpatt, states, statuses, not_in);
  });
  define_db("db:get-testinfo-state-status", &db::get_testinfo_state_status);
  define_db("db:get-test-info-by-id", &db::get_test_info_by_id);
  define_db("db:test-get-rundir-from-test-id", &db::test_get_rundir_from_test_id);
  define_db("db:get-test-id", &db::get_test_id);
  define_db("db:set-tests-state-status", &db::set_tests_state_status);
  define_db("db:register-tests", &db::register_tests);
  define_db("db:test-set-state-status-by-id", &db::test_set_state_status_by_id);
  define_db("db:test-set-status-state", &db::test_set_status_state);
  define_db("db:roll-up-pass-fail-counts", &db::roll_up_pass_fail_counts);
  define_db("db:get-count-tests-running", &db::get_count_tests_running);
  define_db("db:get-count-tests-running-for-run-id", &db::get_count_tests_running_for_run_id);
  define_db("db:get-count-tests-running-for-testname", &db::get_count_tests_running_for_testname);
  define_db("db:get-count-tests-running-in-jobgroup", &db::get_count_tests_running_in_jobgroup);
  define_db("db:test-set-top-process-pid", &db::test_set_top_process_pid);
  define_db("db:test-get-top-process-pid", &db::test_get_top_process_pid);
  define_db("db:delete-test-records", &db::delete_test_records);
  define_db("db:have-incompletes?", [](h_t& h, const a_t& a, int run_id, const Value& ovr) {
    return db::have_incompletes(h, a, run_id, ovr);
  });
  define_db("db:find-and-mark-incomplete", [](h_t& h, const a_t& a, int run_id, const Value& ovr) {
    zv::ValueList lines;
    // Each line becomes one item of the answer; with no lines the client gets an empty list, not
    // false.
    for (auto& line : db::find_and_mark_incomplete(h, a, run_id, ovr)) lines.emplace_back(line);
    return Value::list(std::move(lines));
  });
  // prerequisites, steps, data and metadata
  define_db("db:get-prereqs-not-met", [](h_t& h, const a_t& a, int run_id, const strs& waitons,
                                         const std::string& ref_item_path, const strs& mode) {
    // An empty mode, sent as an empty list or as false, means the single mode "normal". A list
    // that is not empty is passed on as it is, without "normal" added.
    return db::get_prereqs_not_met(h, a, run_id, waitons, ref_item_path,
                                   mode.empty() ? strs{"normal"} : mode);
  });
  define_db("db:get-matching-previous-test-run-records",
            &db::get_matching_previous_test_run_records);
  define_db("db:test-toplevel-num-items", &db::test_toplevel_num_items);
  define_db("db:test-get-paths-matching-keynames-target-new",
            &db::test_get_paths_matching_keynames_target_new);
  define_db("db:teststep-set-status!", &db::teststep_set_status);
  define_db("db:get-steps-for-test", &db::get_steps_for_test);
  define_db("db:get-steps-data", &db::get_steps_data);
  define_db("db:csv->test-data", &db::csv_to_test_data);
  define_db("db:test-data-rollup", &db::test_data_rollup);
  define_db("db:test-get-logfile-info", &db::test_get_logfile_info);
  define_db("db:testmeta-get-record", &db::testmeta_get_record);
  define_db("db:testmeta-add-record", &db::testmeta_add_record);
  define_db("db:testmeta-add-records", &db::testmeta_add_records);
  define_db("db:testmeta-update-field", &db::testmeta_update_field);
  define_db("db:test-get-records-for-index-file", &db::test_get_records_for_index_file);
  define_db("db:delete-old-deleted-test-records", &db::delete_old_deleted_test_records);
  // archives
  define_db("db:archive-register-disk", &db::archive_register_disk);
  // The disk id is read as a 64-bit integer, and both parameters may be false to mean absent,
  // though both must be sent.
  define_db("db:archive-register-block-name",
            [](h_t& h, const a_t& a, const std::optional<std::int64_t>& bdisk_id,
               const ostr& archive_path) {
              return db::archive_register_block_name(h, a, bdisk_id, archive_path);
            });
  define_db("db:archive-get-allocations", &db::archive_get_allocations);
  define_db("db:test-get-archive-block-info", &db::test_get_archive_block_info);
  define_db("db:test-set-archive-block-id", &db::test_set_archive_block_id);
  // result deltas
  define_db("synchash:server-get", &synchash::server_get);
  // the task queue
  define_db("tasks:add", &tasks::add);
  // The task queue's functions are registered with define_db too, so they must take the handle set
  // and the area first, like the run database's own.
  define_db("tasks:set-state-given-param-key", &tasks::set_state_given_param_key);
  define_db("tasks:find-task-queue-records", &tasks::find_task_queue_records);
}

}  // namespace

void register_procedures() {
  static std::once_flag once;
  // Repeated or simultaneous calls register only once, and a caller that arrives during the first
  // call waits until it is finished. If a registration throws, the flag stays unset and the next
  // call starts again from define_own.
  std::call_once(once, [] {
    define_own();
    define_db_procedures();
  });
}

}  // namespace api
