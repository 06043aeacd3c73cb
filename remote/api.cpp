/*
 * Turns a request vector #(cmd params) into a call of a registered procedure, and the outcome into
 * a reply vector. process_request checks the key, decodes the parameters and passes the request to
 * execute_requests, which chooses the locks, calls dispatch and turns exceptions into failure
 * details. dispatch finds the command's row and builds the argument list from it. run_batch calls
 * dispatch directly, so an exception leaves its transaction before the commit. Requests and
 * DispatchHold share dispatch_mutex, readers_gate and a per-thread depth; where both locks are
 * taken, the mutex comes before the gate.
 */
#include "remote/api.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "common/debug.hpp"
#include "db/encoding.hpp"
#include "db/files.hpp"
#include "db/sync.hpp"
#include "platform/fatal.hpp"
#include "platform/procedures.hpp"
#include "platform/sqlite.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/server_end.hpp"

namespace api {

using zv::Value;

// A name that stands here and not in write_queries runs under the shared gate without
// dispatch_mutex (login apart), so a command that changes data must not be added here alone.
// register-run stands in both lists and therefore runs as a write.
const std::vector<std::string> read_only_queries{
    "get-key-val-pairs",
    "get-keys",
    "test-toplevel-num-items",
    "get-test-info-by-id",
    "test-get-rundir-from-test-id",
    "get-count-tests-running-for-testname",
    "get-count-tests-running",
    "get-count-tests-running-in-jobgroup",
    "get-previous-test-run-record",
    "get-matching-previous-test-run-records",
    "test-get-logfile-info",
    "test-get-records-for-index-file",
    "get-testinfo-state-status",
    "test-get-top-process-pid",
    "test-get-paths-matching-keynames-target-new",
    "get-prereqs-not-met",
    "get-count-tests-running-for-run-id",
    "get-run-info",
    "get-run-status",
    "register-run",
    "get-tests-for-run",
    "get-test-id",
    "get-tests-for-run-mindata",
    "get-run-name-from-id",
    "get-runs",
    "get-all-run-ids",
    "get-prev-run-ids",
    "get-run-ids-matching-target",
    "get-runs-by-patt",
    "get-steps-data",
    "get-steps-for-test",
    "login",
    "testmeta-get-record",
    "have-incompletes?",
    "synchash-get",
};

// For changes_data this list only decides names that are in read_only_queries too; a name missing
// from both already counts as a change.
const std::vector<std::string> write_queries{
    "start-server",
    "kill-server",
    "test-set-state-status-by-id",
    "delete-test-records",
    "delete-old-deleted-test-records",
    "test-set-status-state",
    "test-set-top-process-pid",
    "roll-up-pass-fail-counts",
    "update-fail-pass-counts",
    "register-run",
    "set-tests-state-status",
    "register-tests",
    "delete-run",
    "lock/unlock-run",
    "update-run-event_time",
    "mark-incomplete",
    "teststep-set-status!",
    "test-data-rollup",
    "csv->test-data",
    "sync-inmem->db",
    "testmeta-add-record",
    "testmeta-add-records",
    "testmeta-update-field",
    "batch",
    "tasks-add",
    "tasks-set-state-given-param-key",
};

namespace {

bool member(const std::vector<std::string>& list, std::string_view cmd) {
  for (const auto& c : list)
    if (c == cmd) return true;
  return false;
}

constexpr std::string_view no_procedure =
    "has no database procedure in this system; nothing was run";

}  // namespace

bool is_read_only(std::string_view cmd) { return member(read_only_queries, cmd); }
// Errs towards a change: set-run-status is in neither list, so it runs alone and is noted as a
// write after it succeeds. The same holds for a name that no row knows.
bool changes_data(std::string_view cmd) { return !is_read_only(cmd) || is_write(cmd); }
bool is_write(std::string_view cmd) { return member(write_queries, cmd); }

// A row of two fields passes both the handle set and the area. The rows with an empty procedure
// name each carry a refusal, which dispatch tests before it looks the procedure up; a new row
// without a procedure needs one as well.
const std::vector<command_row>& command_table() {
  using p = pass;
  static const std::vector<command_row> table{
      {"start-server", "server:kind-run", p::area},
      {"kill-server", "api:kill-server", p::none},
      {"test-set-state-status-by-id", "db:test-set-state-status-by-id"},
      {"delete-test-records", "db:delete-test-records"},
      {"delete-old-deleted-test-records", "db:delete-old-deleted-test-records"},
      {"test-set-status-state", "db:test-set-status-state"},
      {"test-set-top-process-pid", "db:test-set-top-process-pid"},
      {"roll-up-pass-fail-counts", "db:roll-up-pass-fail-counts"},
      {"update-fail-pass-counts", "", p::none, false,
       "carries no run id to choose a database by; send general-call with "
       "update-pass-fail-counts and the run id instead"},
      {"test-set-archive-block-id", "db:test-set-archive-block-id"},
      {"register-run", "db:register-run"},
      {"set-tests-state-status", "db:set-tests-state-status"},
      {"register-tests", "db:register-tests"},
      {"delete-run", "db:delete-run"},
      {"lock/unlock-run", "db:lock/unlock-run"},
      {"update-run-event_time", "db:update-run-event_time"},
      {"teststep-set-status!", "db:teststep-set-status!"},
      {"test-data-rollup", "db:test-data-rollup"},
      {"csv->test-data", "db:csv->test-data"},
      {"sync-inmem->db", "api:sync-inmem->db"},
      {"mark-incomplete", "db:find-and-mark-incomplete"},
      {"testmeta-add-record", "db:testmeta-add-record"},
      {"testmeta-add-records", "db:testmeta-add-records"},
      {"testmeta-update-field", "db:testmeta-update-field"},
      {"tasks-add", "tasks:add"},
      {"tasks-set-state-given-param-key", "tasks:set-state-given-param-key"},
      {"archive-register-disk", "db:archive-register-disk"},
      {"archive-register-block-name", "db:archive-register-block-name"},
      {"archive-allocate-testsuite/area-to-block", "", p::none, false, no_procedure},
      {"archive-get-allocations", "db:archive-get-allocations"},
      {"get-key-val-pairs", "db:get-key-val-pairs"},
      {"get-keys", "db:get-keys", p::handle_area, true},
      {"test-get-archive-block-info", "db:test-get-archive-block-info"},
      {"test-toplevel-num-items", "db:test-toplevel-num-items"},
      {"get-test-info-by-id", "db:get-test-info-by-id"},
      {"test-get-rundir-from-test-id", "db:test-get-rundir-from-test-id"},
      {"get-count-tests-running-for-testname", "db:get-count-tests-running-for-testname"},
      {"get-count-tests-running", "db:get-count-tests-running"},
      {"get-count-tests-running-in-jobgroup", "db:get-count-tests-running-in-jobgroup"},
      {"get-previous-test-run-record", "", p::none, false, no_procedure},
      {"get-matching-previous-test-run-records", "db:get-matching-previous-test-run-records"},
      {"test-get-logfile-info", "db:test-get-logfile-info"},
      {"test-get-records-for-index-file", "db:test-get-records-for-index-file"},
      {"get-testinfo-state-status", "db:get-testinfo-state-status"},
      {"test-get-top-process-pid", "db:test-get-top-process-pid"},
      {"test-get-paths-matching-keynames-target-new",
       "db:test-get-paths-matching-keynames-target-new"},
      {"get-prereqs-not-met", "db:get-prereqs-not-met"},
      {"get-count-tests-running-for-run-id", "db:get-count-tests-running-for-run-id"},
      {"synchash-get", "synchash:server-get"},
      {"get-run-info", "db:get-run-info"},
      {"get-run-status", "db:get-run-status"},
      {"set-run-status", "db:set-run-status"},
      {"get-tests-for-run", "db:get-tests-for-run"},
      {"get-test-id", "db:get-test-id"},
      {"get-tests-for-run-mindata", "db:get-tests-for-run-mindata"},
      {"get-runs", "db:get-runs"},
      {"get-all-run-ids", "db:get-all-run-ids", p::handle_area, true},
      {"get-prev-run-ids", "db:get-prev-run-ids"},
      {"get-run-ids-matching-target", "db:get-run-ids-matching-target"},
      {"get-runs-by-patt", "db:get-runs-by-patt"},
      {"get-run-name-from-id", "db:get-run-name-from-id"},
      {"get-steps-data", "db:get-steps-data"},
      {"get-steps-for-test", "db:get-steps-for-test"},
      {"have-incompletes?", "db:have-incompletes?"},
      {"login", "db:login"},
      {"general-call", "api:general-call"},
      {"batch", "api:batch"},
      {"sdb-qry", "api:sdb-qry", p::none},
      {"ping", "api:ping", p::none, true},
      {"testmeta-get-record", "db:testmeta-get-record"},
      {"find-task-queue-records", "tasks:find-task-queue-records"},
  };
  return table;
}

const command_row* find_command(std::string_view cmd) {
  // Built on the first call and kept for the life of the process. The keys view the rows' string
  // literals and the values point into the static table, which is const and so never moves its
  // rows.
  static const auto index = [] {
    std::unordered_map<std::string_view, const command_row*> m;
    // emplace keeps the first entry, so of two rows with the same command the earlier one would
    // win.
    for (const auto& row : command_table()) m.emplace(row.command, &row);
    return m;
  }();
  auto it = index.find(cmd);
  return it == index.end() ? nullptr : it->second;
}

// Recursive because a thread may create a DispatchHold while it already holds the mutex, from an
// outer hold or from a request that runs as a write.
std::recursive_mutex dispatch_mutex;

// The result always has three elements, with the kind as a symbol and the message as a text in the
// first. raise_if_unusable and unusable_detail rely on these positions.
Value failure_detail(std::string_view kind, std::string_view message,
                     const std::vector<std::string>& trace, const Value& request) {
  zv::ValueList t;
  t.reserve(trace.size());
  for (const auto& s : trace) t.emplace_back(s);
  return Value::vector({Value::list({Value::symbol(std::string(kind)), Value(message)}),
                        Value::list(std::move(t)), request});
}

Value unusable_detail(const db::unusable_file& e, const std::vector<std::string>& trace,
                      const Value& request) {
  Value d = failure_detail("unusable-file", e.what(), trace, request);
  // A copy of the two-element list (unusable-file message), which grows to four with the file and
  // the reason as an integer. That length of four is what raise_if_unusable looks for, so the two
  // functions must change together.
  zv::ValueList kind = d[0].items();
  kind.emplace_back(e.file());
  kind.emplace_back(static_cast<std::int64_t>(e.reason()));
  return Value::vector({Value::list(std::move(kind)), d[1], d[2]});
}

// The inverse of unusable_detail. The whole shape is tested before anything is read, since a
// detail may be any value; an ordinary failure has only two elements in its first list and returns
// at the first test.
void raise_if_unusable(const Value& d) {
  if (!d.is_vector() || d.size() != 3 || !d[0].is_proper_list() || d[0].size() != 4) return;
  const Value& k = d[0];
  if (!k[0].is_symbol() || k[0].as_string() != "unusable-file" || !k[2].is_text() ||
      !k[3].is_integer())
    return;
  const auto w = k[3].as_integer();
  // The number is checked against the range from 0 to tables_missing before the cast, so a value
  // outside it is treated as some other detail and raises nothing.
  if (w < 0 || w > static_cast<std::int64_t>(db::unusable_file::why::tables_missing)) return;
  throw db::unusable_file(k[2].as_text(), static_cast<db::unusable_file::why>(w));
}

namespace {

// Prints the call chain and the message at level 0 before it builds the reply #(#f detail).
// Unusable files do not pass through here, which keeps them out of this printing.
Value failure(std::string_view kind, const std::string& message,
              const std::vector<std::string>& trace, const Value& request) {
  for (const auto& s : trace) debug::print(0, "  called from ", s);
  debug::print(0, " message: ", message);
  return Value::vector({false, failure_detail(kind, message, trace, request)});
}

// Expects a vector; execute_requests and run_batch both check that first. Errors are raised, not
// returned, and trace is filled by reference so that the caller's handler can report how far the
// request came.
Value dispatch(db::dbstruct& h, const zelvar::area& area, const Value& dat,
               std::vector<std::string>& trace) {
  if (dat.size() < 2) throw zv::procs::Error("a request needs a command and a parameter list");
  const Value& c = dat[0];
  if (!c.is_symbol() && !c.is_text())
    throw zv::procs::Error("the command must be a name, got " + c.write());
  const std::string& cmd = c.as_string();
  trace.push_back(cmd);
  const command_row* row = find_command(cmd);
  // An unknown command is no failure: it answers #(#t #f), which process_request sends as status
  // 200 with an encoded false.
  if (!row) return Value::vector({true, false});
  if (!row->refusal.empty()) throw zv::procs::Error(cmd + " " + std::string(row->refusal));
  trace.emplace_back(row->procedure);
  const Value& params = dat[1];
  if (!row->ignore_params && !params.is_proper_list() && !params.is_vector())
    throw zv::procs::Error("the parameters of " + cmd + " must be a list, got " + params.write());
  // Looked up at each call, so a procedure registered later is found without touching the table.
  auto proc = zv::procs::find(row->procedure);
  if (!proc)
    throw zv::procs::Error("command " + cmd + " is not available: " + std::string(row->procedure) +
                           " is not built yet");

  // Both loans are locals of this function, so they last until the procedure called in the return
  // statement has finished.
  zv::procs::Loan<db::dbstruct> handle_loan(h, "database-handle-set");
  zv::procs::Loan<zelvar::area> area_loan(const_cast<zelvar::area&>(area), "run-area");
  zv::procs::Args args;
  // With ignore_params the count is 0 and params is never measured, so get-keys accepts even a #f
  // there. Otherwise params is a proper list or a vector by now, the two forms whose elements can
  // be counted.
  const std::size_t n = row->ignore_params ? 0 : params.size();
  args.reserve(n + 2);
  // The order is fixed: handle set, area, then the parameters. For get-run-info with the
  // parameters (5), n is 1 and the procedure gets three arguments: the handle set, the area and 5.
  if (row->with == pass::handle_area || row->with == pass::handle)
    args.emplace_back(handle_loan.object());
  if (row->with == pass::handle_area || row->with == pass::area)
    args.emplace_back(area_loan.object());
  for (std::size_t i = 0; i < n; ++i) args.emplace_back(params[i]);
  return Value::vector({true, (*proc)(args)});
}

}  // namespace

// Every name here has a row in command_table without a refusal. Keep it so: dispatch answers an
// unknown name with success, and run_batch would count it as done. The batch command itself is not
// listed, so a batch cannot directly carry another.
const std::vector<std::string> batch_writes{
    "test-set-status-state",
    "test-set-state-status-by-id",
    "roll-up-pass-fail-counts",
    "teststep-set-status!",
    "test-set-top-process-pid",
    "testmeta-update-field",
    "csv->test-data",
    "test-data-rollup",
    "general-call",
};

bool may_batch(std::string_view cmd) { return member(batch_writes, cmd); }

// An empty list passes the checks, still needs the run's database, and gives 0.
Value run_batch(db::dbstruct& h, const zelvar::area& area, int run_id,
                const zv::ValueList& requests) {
  // Every request is looked at before any runs: one that this batch may not
  // carry refuses the whole batch.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Value& r = requests[i];
    const bool shaped = r.is_vector() && r.size() == 2 && (r[0].is_symbol() || r[0].is_text()) &&
                        (r[1].is_proper_list() || r[1].is_vector());
    if (!shaped)
      throw zv::procs::Error("batch: request " + std::to_string(i + 1) +
                             " is not a command with a parameter list; nothing was run");
    if (!may_batch(r[0].as_string()))
      throw zv::procs::Error("batch: " + r[0].as_string() +
                             " is not a write a batch may carry; nothing was run");
  }
  const db::dbdat d = db::get_db(h, area, run_id);
  if (!d.db) throw zv::procs::Error("batch: no database for run " + std::to_string(run_id));
  // One transaction on the run's connection (a server's working copy, or
  // the file): the requests' own transactions are savepoints of it.
  zv::sqlite::Transaction tx(*d.db);
  // The counter is compared, not reset: if it stands at 3 before the batch and at 4 after the
  // second request, that request reported an error and the batch stops there, before the commit.
  const int failed_before = db::failed_calls();
  for (const Value& r : requests) {
    std::vector<std::string> trace{"api:batch"};
    dispatch(h, area, r, trace);
    // A procedure that reports its error instead of raising it failed all
    // the same.
    if (db::failed_calls() != failed_before)
      throw zv::procs::Error("batch: " + r[0].as_string() +
                             " failed; nothing of the batch was written");
  }
  tx.commit();
  return Value(static_cast<long long>(requests.size()));
}

namespace {

// Read-only requests run side by side; every other request, and every
// holder of dispatch_mutex outside the dispatcher, runs alone among the
// writers. The gate keeps a writer from running beside readers. A request
// that a request makes on the same thread takes neither again.
std::shared_mutex readers_gate;
// How many requests and holds are open on this thread. At 0 the thread must take the locks; above
// 0 it must not touch the gate, because a shared_mutex may not be locked again by a thread that
// already owns it.
thread_local int dispatch_depth = 0;

}  // namespace

DispatchHold::DispatchHold() : lock_(dispatch_mutex) {
  // Only the outermost entry on the thread takes the gate, and gate_ remembers that, so an inner
  // hold does not release what an outer one still needs.
  if (dispatch_depth == 0) {
    readers_gate.lock();
    gate_ = true;
  }
  ++dispatch_depth;
}

DispatchHold::~DispatchHold() {
  --dispatch_depth;
  // Runs before the member lock_ is destroyed, so the gate opens first and the mutex is released
  // after it, the reverse of the order in the constructor.
  if (gate_) readers_gate.unlock();
}

namespace {

// A request of the wrong shape gives false and so takes the exclusive path, where execute_requests
// or dispatch then reports what is wrong with it.
bool runs_beside_others(const Value& dat) {
  if (!dat.is_vector() || dat.size() < 1) return false;
  const Value& c = dat[0];
  if (!c.is_symbol() && !c.is_text()) return false;
  const std::string& cmd = c.as_string();
  // The login sets up the caller's connection; a command listed as both
  // read-only and a write counts as a write.
  if (cmd == "login") return false;
  return !changes_data(cmd);
}

}  // namespace

Value execute_requests(db::dbstruct& h, const zelvar::area& area, const Value& dat) {
  register_procedures();
  // All three locks start unlocked. A nested request leaves them that way, and their destructors
  // then release nothing.
  std::unique_lock<std::recursive_mutex> lock(dispatch_mutex, std::defer_lock);
  std::shared_lock<std::shared_mutex> reading(readers_gate, std::defer_lock);
  std::unique_lock<std::shared_mutex> writing(readers_gate, std::defer_lock);
  if (dispatch_depth == 0) {
    if (runs_beside_others(dat)) {
      reading.lock();
    } else {
      // The mutex comes before the gate, as in DispatchHold. If one of the two took them the other
      // way round, two writers could each wait for the lock the other holds.
      lock.lock();
      writing.lock();
    }
  }
  ++dispatch_depth;
  // Declared after the locks and so destroyed before them: the depth is back to its old value by
  // the time the locks are released, also when an exception was caught.
  struct Leave {
    ~Leave() { --dispatch_depth; }
  } leave;
  std::vector<std::string> trace{"api:execute-requests"};
  // The specific types stand before std::exception so that each failure keeps its own kind, such
  // as sync-failed or commfail; whatever no earlier clause knows is reported as exn.
  try {
    if (!dat.is_vector())
      return Value::vector({false, false, "remote must be called with a vector"});
    return dispatch(h, area, dat, trace);
  } catch (const db::unusable_file& e) {
    // Said once by whoever made the call; no call chain, no retry.
    return Value::vector({false, unusable_detail(e, trace, dat)});
  } catch (const db::sync_failed& e) {
    return failure("sync-failed", e.what(), trace, dat);
  } catch (const http_transport::commfail& e) {
    return failure("commfail", e.what(), trace, dat);
  } catch (const rmt::server_failure& e) {
    return failure(e.kind, e.what(), trace, dat);
  } catch (const zv::Fatal& e) {
    // A command never ends a server or a client's local run.
    return failure("exn", e.what(), trace, dat);
  } catch (const std::exception& e) {
    // A file that no later call can mend (the open checked its tables).
    if (auto u = db::unusable_from(e, "", true))
      return Value::vector({false, unusable_detail(*u, trace, dat)});
    return failure("exn", e.what(), trace, dat);
  } catch (...) {
    return failure("exn", "unknown error", trace, dat);
  }
}

response process_request(db::dbstruct& h, const zelvar::area& area, const field_reader& field) {
  const auto key = field("key");
  // The key is tested before any other field is read. An area without a usable key refuses every
  // request, since there is nothing to compare with.
  const auto expected = server_key(area);
  if (!key || !expected || !keys_equal(*key, *expected))
    return {403, db::encode_text(Value(false))};
  const auto cmd = field("cmd");
  // A missing cmd field becomes #f and is not refused here: once the parameters are decoded,
  // dispatch rejects it as not being a name, and the answer is 422.
  const Value cmd_v = cmd ? Value(*cmd) : Value(false);
  const auto params = field("params");
  std::string why = "no params field";
  std::optional<Value> decoded;
  if (params) decoded = db::decode_text(*params, "http", &why, {max_params_bytes, max_depth});
  if (!decoded) {
    const std::vector<std::string> trace{"api:process-request"};
    // Outside input: the command is shown cut short, the parameters only by size.
    const std::string shown = cmd ? cmd->substr(0, 80) : std::string("#f");
    debug::print(0, "ERROR: refused the parameters of a request for ", shown, ": ", why);
    // The echoed request has #f in place of the parameters, so input that could not be read is not
    // sent back.
    return {400, db::encode_text(failure_detail("bad-request", "cannot read the parameters: " + why,
                                                trace, Value::vector({cmd_v, false})))};
  }
  const Value request = Value::vector({cmd_v, std::move(*decoded)});
  // A server's request thread holds no transaction of its own, so a
  // read-only request may read the files through connections of its own.
  // (A local call may come from inside a transaction: it does not.)
  std::optional<db::SideReads> side_reads;
  // Must be set up before execute_requests and lasts until this function returns. The test is the
  // one that execute_requests uses to choose the shared gate, so both agree on which requests are
  // reads.
  if (dispatch_depth == 0 && runs_beside_others(request)) side_reads.emplace();
  const Value reply = execute_requests(h, area, request);
  const bool ok = reply.size() >= 2 && reply[0].is_true();
  // Only a successful change is noted; a request that failed or was refused is not.
  if (ok && cmd && changes_data(*cmd)) server::note_write();
  // On success the second element is the result, otherwise the failure detail, so one expression
  // serves both statuses.
  return {ok ? 200 : 422, db::encode_text(reply.size() >= 2 ? reply[1] : Value(false))};
}

// Goes past the dispatcher: it takes no lock and needs no handle set, and any parameters sent are
// ignored. The key is checked as in process_request, but a wrong one gives nothing instead of a
// 403.
std::optional<response> process_stop_request(const zelvar::area& area, const field_reader& field) {
  const auto key = field("key");
  const auto expected = server_key(area);
  if (!key || !expected || !keys_equal(*key, *expected)) return std::nullopt;
  const auto cmd = field("cmd");
  if (!cmd || *cmd != "kill-server") return std::nullopt;
  const auto proc = zv::procs::find("api:kill-server");
  if (!proc) return std::nullopt;
  return response{200, db::encode_text((*proc)(zv::procs::Args{}))};
}

}  // namespace api
