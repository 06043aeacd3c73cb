#include "remote/rmt.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <variant>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "db/tests_match.hpp"
#include "db/unusable_file.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/file_watch.hpp"
#include "platform/procedures.hpp"
#include "remote/api.hpp"
#include "remote/rmt_db.hpp"
#include "remote/server.hpp"
#include "remote/server_select.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"
#include "stores/stopping.hpp"
#include "stores/synchash.hpp"
#include "stores/tasks_queue.hpp"
#include "stores/testdb.hpp"

namespace rmt {

using http_transport::conn_ptr;
using zv::Value;

namespace {

std::mutex seams_mutex;
std::shared_ptr<const Seams> current = std::make_shared<Seams>();

int default_random(int lo, int hi) {
  static std::mutex m;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(m);
  return std::uniform_int_distribution<int>(lo, hi)(gen);
}

int draw(const Seams& s, int lo, int hi) {
  return s.random ? s.random(lo, hi) : default_random(lo, hi);
}

// "No server for this run" is kept for a second, so that a run making many
// calls in its own process does not read the monitor database before each;
// a server started meanwhile is used at most that much later. Asking for a
// server to start and waiting for it forgets the answer at once.
constexpr double no_server_kept = 1.0;
std::mutex no_server_mutex;
std::map<std::pair<std::string, int>, double> no_server_since;  // guarded by no_server_mutex

bool no_server_known(int run_id, const zelvar::area& area) {
  const double now = zv::clock::now();
  std::lock_guard lock(no_server_mutex);
  auto it = no_server_since.find({area.path, run_id});
  if (it == no_server_since.end()) return false;
  if (now >= it->second && now - it->second < no_server_kept) return true;
  no_server_since.erase(it);
  return false;
}

void note_no_server(int run_id, const zelvar::area& area, bool none) {
  std::lock_guard lock(no_server_mutex);
  if (none)
    no_server_since[{area.path, run_id}] = zv::clock::now();
  else
    no_server_since.erase({area.path, run_id});
}

// A server of the run that is starting is waited for this long before the
// call goes to the database directly; after such a wait has run out, the
// process does not wait for that start again.
constexpr double starting_wait = 10.0;
std::map<std::pair<std::string, int>, bool> gave_up_waiting;  // guarded by no_server_mutex

bool waited_in_vain(int run_id, const zelvar::area& area) {
  std::lock_guard lock(no_server_mutex);
  return gave_up_waiting.count({area.path, run_id}) > 0;
}

void note_waited_in_vain(int run_id, const zelvar::area& area, bool in_vain) {
  std::lock_guard lock(no_server_mutex);
  if (in_vain)
    gave_up_waiting[{area.path, run_id}] = true;
  else
    gave_up_waiting.erase({area.path, run_id});
}

// A run without a row in the server registry has no server, running or
// starting, until the registry changes: that answer is kept with the mark of
// the kept connection to the registry that it was read under, and read again
// once the mark moves. The mark is the connection's data version (which
// another connection's commit moves) with the rows this connection changed.
struct RegistryMark {
  std::int64_t data_version = -1;
  std::int64_t own_changes = -1;
  bool operator==(const RegistryMark&) const = default;
};

struct NoRowsSeen {
  std::weak_ptr<db::Connection> conn;
  RegistryMark mark;
};
std::mutex no_rows_mutex;
std::map<std::pair<std::string, int>, NoRowsSeen> no_rows_seen;  // guarded by no_rows_mutex

std::optional<RegistryMark> registry_mark(db::Connection& c) {
  try {
    auto held = c.use();
    const auto rows = c.query("PRAGMA data_version;");
    if (rows.empty() || rows[0].empty() || !std::holds_alternative<std::int64_t>(rows[0][0]))
      return std::nullopt;
    return RegistryMark{std::get<std::int64_t>(rows[0][0]), sqlite3_total_changes64(c.raw())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

tasks::server_presence presence(int run_id, const zelvar::area& area) {
  const db::dbdat mdb = tasks::open_db(area);
  if (!mdb) return tasks::server_presence::none;
  const auto handle = db::delay_if_busy(mdb, area);
  if (!handle) return tasks::server_presence::none;
  const auto key = std::make_pair(area.path, run_id);
  // Taken before the rows are read: a change made after it moves it.
  const std::optional<RegistryMark> mark = registry_mark(*handle);
  if (mark) {
    std::lock_guard lock(no_rows_mutex);
    auto it = no_rows_seen.find(key);
    if (it != no_rows_seen.end() && it->second.mark == *mark && it->second.conn.lock() == handle)
      return tasks::server_presence::none;
  }
  bool no_rows = false;
  const tasks::server_presence found = tasks::server_presence_of(*handle, run_id, &no_rows);
  std::lock_guard lock(no_rows_mutex);
  if (mark && no_rows)
    no_rows_seen[key] = NoRowsSeen{handle, *mark};
  else
    no_rows_seen.erase(key);
  return found;
}

// The server registry's answer, from the area's monitor database: whether
// the run has a running server. Over HTTP and nanomsg one that is starting
// (its start claimed, or the server preparing the run) is waited for, at
// most starting_wait.
bool registry_running_or_starting(int run_id, const zelvar::area& area) {
  if (no_server_known(run_id, area)) return false;
  if (area.transport != "http" && area.transport != "nmsg") {
    // Its connections carry no calls: nothing to wait for.
    const db::dbdat mdb = tasks::open_db(area);
    const auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr;
    const bool found = handle && tasks::server_running_or_starting(*handle, run_id).has_value();
    note_no_server(run_id, area, !found);
    return found;
  }
  tasks::server_presence found = presence(run_id, area);
  if (found == tasks::server_presence::starting && !waited_in_vain(run_id, area)) {
    debug::print_info(2, "Waiting for the server of run ", run_id, " to start");
    const double until = zv::clock::now() + starting_wait;
    // The server's registration wakes the wait; a claim that runs out or a
    // starter that dies writes nothing, so the registry is also read again
    // at least every half second.
    zv::FileWatch registry(tasks::get_task_db_path(area) + "/monitor.db");
    const double look_every = registry.watching() ? 0.5 : 0.05;
    while (found == tasks::server_presence::starting && zv::clock::now() < until) {
      registry.wait(std::min(look_every, std::max(0.0, until - zv::clock::now())));
      found = presence(run_id, area);
    }
    note_waited_in_vain(run_id, area, found == tasks::server_presence::starting);
  }
  const bool running = found == tasks::server_presence::running;
  note_no_server(run_id, area, !running);
  if (running) note_waited_in_vain(run_id, area, false);
  return running;
}

void registry_start_and_wait(int run_id, int wait_count, const zelvar::area& area) {
  note_no_server(run_id, area, false);
  const db::dbdat mdb = tasks::open_db(area);
  if (mdb) tasks::start_and_wait_for_server(mdb, run_id, wait_count, area);
}

bool alive_server(const Seams& s, int run_id, const zelvar::area& area) {
  return s.server_alive ? s.server_alive(run_id, area)
                        : presence(run_id, area) == tasks::server_presence::running;
}

// A command that is about to run on the run's file directly while the run's
// server lives: a read may, a write waits for the server (the caller tries
// it again) until live_server_wait has passed since `since` (set on the
// first wait), then fails. True when the caller is to try the server again.
bool wait_instead_of_local_write(const Seams& s, std::string_view cmd, int run_id,
                                 const zelvar::area& area, std::optional<double>& since) {
  if (api::is_read_only(cmd) || !alive_server(s, run_id, area)) return false;
  const double now = zv::clock::now();
  if (!since) {
    since = now;
    debug::print(0, "WARNING: the server of run ", run_id,
                 " is alive but does not answer; waiting up to ",
                 static_cast<int>(live_server_wait), " s for it to ", cmd,
                 " rather than writing the run's file beside it");
  }
  if (now - *since >= live_server_wait) {
    const std::string what = std::string(cmd) + " for run " + std::to_string(run_id) +
                             " not written: its server is alive but did not answer within " +
                             std::to_string(static_cast<int>(live_server_wait)) + " s";
    debug::print(0, "ERROR: ", what);
    throw server_stalled(what);
  }
  zv::clock::sleep(1.0);
  return true;
}

// Servers of these transports hold the run's data in their own copy; the
// others' connections carry no calls, and the file stays the run's data.
bool holds_data(const zelvar::area& area) {
  return area.transport == "http" || area.transport == "nmsg";
}

[[noreturn]] void refuse_unreachable(std::string_view cmd, int run_id) {
  const std::string what = std::string(cmd) + " for run " + std::to_string(run_id) +
                           " not written: its server is alive and cannot be reached without "
                           "the server key";
  debug::print(0, "ERROR: ", what);
  throw server_stalled(what);
}

bool running_or_starting(const Seams& s, int run_id, const zelvar::area& area) {
  return s.server_running_or_starting ? s.server_running_or_starting(run_id, area)
                                      : registry_running_or_starting(run_id, area);
}

void wait_for_server(const Seams& s, int run_id, int wait_count, const zelvar::area& area) {
  if (s.start_and_wait_for_server)
    s.start_and_wait_for_server(run_id, wait_count, area);
  else
    registry_start_and_wait(run_id, wait_count, area);
}

}  // namespace

namespace {
std::mutex served_mutex;
std::optional<std::pair<std::string, int>> served;  // guarded by served_mutex
}  // namespace

void set_served_here(int run_id, const zelvar::area& area) {
  std::lock_guard lock(served_mutex);
  served.emplace(area.path, run_id);
}

void forget_served_here() {
  std::lock_guard lock(served_mutex);
  served.reset();
}

bool served_here(int run_id, const zelvar::area& area) {
  std::lock_guard lock(served_mutex);
  return served && served->second == run_id && served->first == area.path;
}

void forget_no_server(int run_id, const zelvar::area& area) {
  note_no_server(run_id, area, false);
  note_waited_in_vain(run_id, area, false);
}

Seams seams() {
  std::lock_guard lock(seams_mutex);
  return *current;
}

void set_seams(Seams s) {
  auto next = std::make_shared<const Seams>(std::move(s));
  std::lock_guard lock(seams_mutex);
  current = std::move(next);
}

namespace {
std::shared_ptr<const Seams> snapshot() {
  std::lock_guard lock(seams_mutex);
  return current;
}
}  // namespace

void discard_old_connections(const zelvar::area& area) {
  std::lock_guard lock(common::db_multi_sync_mutex);
  const auto cutoff =
      static_cast<double>(zv::clock::now_seconds()) - server::get_timeout(area) - 10;
  auto s = snapshot();
  for (int run_id : common::get_remote_all(area.remote)) {
    auto c = http_transport::get_conn(area.remote, run_id);
    if (!c || !(static_cast<double>(c->last_access.load()) < cutoff)) continue;
    debug::print_info(0, "Discarding connection to server for run-id ", run_id,
                      ", too long between accesses");
    if (area.transport == "nmsg" && s->nmsg_close) s->nmsg_close(c);
    common::del_remote(area.remote, run_id);
  }
}

conn_ptr get_connection_info(int run_id, const zelvar::area& area,
                             const std::shared_ptr<common::RemoteTable>& remote) {
  (void)remote;  // look-up and set-up always use the default table
  if (auto c = http_transport::get_conn(nullptr, run_id)) return c;
  auto s = snapshot();
  if (!running_or_starting(*s, run_id, area)) return nullptr;
  return s->client_setup ? s->client_setup(run_id, area) : nullptr;
}

namespace {
thread_local std::string local_failure;
}  // namespace

std::string take_local_failure() { return std::exchange(local_failure, std::string()); }

Value open_qry_close_locally(std::string_view cmd, int run_id, const zelvar::area& area,
                             const Value& params, int remretries) {
  auto s = snapshot();
  local_failure.clear();
  for (;;) {
    // The handle set named the database directory (and made it) when it was
    // made, and every file is opened through its path; a failed query looks
    // again below.
    auto h = db::dbstruct_db_of(area);
    const Value request = Value::vector({Value(cmd), params});
    const Value reply = api::execute_requests(*h, area, request);
    if (reply.is_vector() && reply.size() >= 2 && reply[0].is_true()) {
      if (!api::is_read_only(cmd)) {
        std::lock_guard lock(common::db_multi_sync_mutex);
        common::db_local_sync[run_id] = Value(zv::clock::now_seconds());
      }
      return reply[1];
    }
    // The same on every try: the caller is told.
    if (reply.is_vector() && reply.size() >= 2) api::raise_if_unusable(reply[1]);
    if (remretries <= 0) {
      debug::print(0, "ERROR: too many retries in rmt:open-qry-close-locally, giving up");
      // The failure's own message when the reply has one, else the reply.
      const Value& d = reply.is_vector() && reply.size() >= 2 ? reply[1] : reply;
      const bool shaped = d.is_vector() && d.size() == 3 && d[0].is_proper_list() &&
                          d[0].size() >= 2 && d[0][1].is_text();
      local_failure = "the local run of " + std::string(cmd) + " failed: " +
                      (shaped ? d[0][1].as_text() : reply.write());
      return Value(false);
    }
    debug::print(0, "ERROR: local query failed; cmd=", cmd, ", run-id=", run_id,
                 ", params=", params, ". Trying again.");
    zv::clock::sleep(draw(*s, 0, 4999) / 1000.0);
    db::dbfile_path(0, area);
    --remretries;
  }
}

namespace {
std::atomic<std::int64_t> server_calls{0};
}  // namespace

std::int64_t calls_to_servers() { return server_calls; }

struct FoldedWrites::State {
  int run_id = 0;
  const zelvar::area* area = nullptr;
  // Folded in this process's own transaction on the run's file.
  std::optional<api::DispatchHold> hold;
  db::ConnPtr conn;
  // Or kept here and sent as one batch.
  bool batching = false;
  zv::ValueList queued;
  State* outer = nullptr;
};

namespace {
// The fold of this thread, when one is open.
thread_local FoldedWrites::State* open_fold = nullptr;

// Sends the folded requests as one batch: one call, to the run's server when
// one holds the run by then, else in one transaction here. A batch that was
// not run as a whole (a server that does not know it) is sent again as its
// requests, one by one.
void send_batch(FoldedWrites::State& f) {
  if (f.queued.empty()) return;
  zv::ValueList requests = std::exchange(f.queued, {});
  zv::ValueList params{Value(f.run_id)};
  params.insert(params.end(), requests.begin(), requests.end());
  const Value done = send_receive_value("batch", f.run_id, Value::list(std::move(params)), *f.area);
  if (done.is_integer() && done.as_integer() == static_cast<std::int64_t>(requests.size())) return;
  debug::print(0, "WARNING: the batch of ", requests.size(), " writes for run ", f.run_id,
               " was not run as one (", done, "); sending them one by one");
  for (const auto& r : requests) send_receive_value(r[0].as_string(), f.run_id, r[1], *f.area);
}

// Commits (or sends) the folded writes of the fold and lets the dispatch go.
void end_fold(FoldedWrites::State& f) {
  if (f.batching) {
    try {
      send_batch(f);
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: the folded writes of run ", f.run_id,
                   " were not written: ", e.what());
    }
    return;
  }
  if (!f.conn) return;
  try {
    auto held = f.conn->use();
    f.conn->exec("COMMIT;");
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: the folded writes of run ", f.run_id,
                 " were not committed: ", e.what());
    try {
      f.conn->exec("ROLLBACK;");
    } catch (...) {
    }
  }
  f.conn.reset();
  f.hold.reset();
}

// A call made while this thread's fold keeps its writes: a write of the
// fold's run that a batch may carry joins it (true); any other call is sent
// after what was kept, so that it sees it.
thread_local int reads_beside_fold = 0;

bool read_beside_fold(std::string_view cmd) {
  return reads_beside_fold > 0 && api::is_read_only(cmd) && !api::is_write(cmd);
}

bool kept_in_fold(std::string_view cmd, int run_id, const Value& params) {
  FoldedWrites::State* f = open_fold;
  if (!f || !f->batching) return false;
  if (read_beside_fold(cmd)) return false;
  if (run_id == f->run_id && api::may_batch(cmd) &&
      (params.is_proper_list() || params.is_vector())) {
    f->queued.push_back(Value::vector({Value(std::string(cmd)), params}));
    return true;
  }
  send_batch(*f);
  return false;
}
}  // namespace

ReadBesideFold::ReadBesideFold() { ++reads_beside_fold; }
ReadBesideFold::~ReadBesideFold() { --reads_beside_fold; }

FoldedWrites::FoldedWrites(int run_id, const zelvar::area& area, mode m)
    : s_(std::make_unique<State>()) {
  s_->run_id = run_id;
  s_->area = &area;
  s_->outer = open_fold;
  // Inside another fold of the thread that one holds these writes.
  if (open_fold) return;
  open_fold = s_.get();
  // Where a server holds the run, or may start to (a call of the fold may
  // start it, or another process), no transaction is ever open on the run's
  // file: the writes are kept and go as one batch, which reaches the server
  // if one holds the run by then, and is one transaction here otherwise.
  const bool keyed = api::server_key(area).has_value();
  // Without the key a live server cannot be reached: nothing is folded, and
  // each write is refused on its own.
  if (!keyed && holds_data(area) && alive_server(*snapshot(), run_id, area)) return;
  if (m == mode::kept ||
      (keyed && (server::can_start_servers() || get_connection_info(run_id, area)))) {
    s_->batching = true;
    return;
  }
  try {
    auto h = db::dbstruct_db_of(area);
    db::dbdat d = db::get_db(*h, area, run_id);
    if (!d.db || !d.path) return;
    s_->hold.emplace();
    auto held = d.db->use();
    if (sqlite3_get_autocommit(d.db->raw()) == 0) {
      s_->hold.reset();
      return;
    }
    d.db->exec("BEGIN IMMEDIATE;");
    s_->conn = d.db;
  } catch (const std::exception&) {
    // Not folded: each call commits on its own, as without a fold.
    s_->hold.reset();
  }
}

FoldedWrites::~FoldedWrites() {
  end_fold(*s_);
  // Out of the thread's chain of folds, wherever it is in it.
  if (open_fold == s_.get()) {
    open_fold = s_->outer;
    return;
  }
  for (State* f = open_fold; f; f = f->outer)
    if (f->outer == s_.get()) {
      f->outer = s_->outer;
      break;
    }
}

void FoldedWrites::commit() {
  end_fold(*s_);
  // The later calls are not folded.
  s_->batching = false;
}

bool FoldedWrites::folding() const { return s_->conn != nullptr || s_->batching; }

Value send_receive(std::string_view cmd, std::optional<int> run_id, const zv::ValueList& params,
                   const zelvar::area& area, int attemptnum,
                   const std::shared_ptr<common::RemoteTable>& remote) {
  return send_receive_value(cmd, run_id, Value::list(params), area, attemptnum, remote);
}

Value send_receive_value(std::string_view cmd, std::optional<int> run_id, const Value& params,
                         const zelvar::area& area, int attemptnum,
                         const std::shared_ptr<common::RemoteTable>& remote) {
  const int rid = run_id.value_or(0);
  if (served_here(rid, area)) {
    const std::string what = std::string(cmd) + " for run " + std::to_string(rid) +
                             " was sent to the server of this very process; refused";
    debug::print(0, "ERROR: ", what);
    throw self_call(what);
  }
  if (kept_in_fold(cmd, rid, params)) return Value(true);
  std::optional<double> stalled_since;
  for (;; ++attemptnum) {
    discard_old_connections(area);
    const std::string transport = area.transport;
    auto s = snapshot();
    // Without a usable key no server can be reached: everything runs here,
    // except a write for a run whose server lives and holds the run's data
    // (it holds writes its file lacks, and would overwrite this one).
    if (!api::server_key(area)) {
      if (!api::is_read_only(cmd) && holds_data(area) && alive_server(*s, rid, area))
        refuse_unreachable(cmd, rid);
      return open_qry_close_locally(cmd, rid, area, params);
    }
    conn_ptr conn = get_connection_info(rid, area);
    const bool usable = transport == "http" || (transport == "nmsg" && s->nmsg_send_receive);
    if (conn && transport != "http" && transport != "nmsg" && transport != "rpc") {
      debug::print(0, "ERROR: Unrecognised transport ", transport);
      throw zv::Fatal("Unrecognised transport " + transport, 1);
    }
    if (conn && usable) {
      // What this thread folded reaches the file before the server is asked;
      // a read beside the fold's kept writes leaves them kept.
      if (open_fold && !(open_fold->batching && read_beside_fold(cmd))) end_fold(*open_fold);
      if (attemptnum >= max_attempts) {
        common::del_remote(remote, rid);
        if (wait_instead_of_local_write(*s, cmd, rid, area, stalled_since)) {
          attemptnum = max_attempts - 2;
          continue;
        }
        return open_qry_close_locally(cmd, rid, area, params);
      }
      Value reply;
      ++server_calls;
      try {
        reply = transport == "http"
                    ? http_transport::client_api_send_receive_value(rid, conn, cmd, params, remote)
                    : s->nmsg_send_receive(rid, conn, cmd, params);
      } catch (const server_failure&) {
        http_transport::server_dat_update_last_access(conn);
        throw;
      } catch (const db::unusable_file&) {
        // The server cannot use the run's file (damaged, or its directory
        // read-only): no retry mends that, the caller says so once.
        http_transport::server_dat_update_last_access(conn);
        throw;
      } catch (const zv::Fatal&) {
        throw;
      } catch (const http_transport::commfail&) {
        reply = Value::vector({false, "communications fail"});
      } catch (const std::exception&) {
        reply = Value::vector({false, "other fail"});
      }
      http_transport::server_dat_update_last_access(conn);
      if (reply.is_vector() && reply.size() >= 2 && reply[0].is_true()) return reply[1];
      debug::print(0, "WARNING: Communication failed, trying call to rmt:send-receive again.");
      common::del_remote(remote, rid);
      wait_for_server(*s, rid, 15, area);
      continue;
    }
    // No connection (or one of a transport that carries no commands).
    if (attemptnum < max_attempts && api::is_write(cmd)) {
      const auto faststart = configf::lookup(area.configdat.get(), "server", "faststart");
      common::del_remote(remote, rid);
      if (faststart && *faststart == "no") {
        wait_for_server(*s, rid, 10, area);
        zv::clock::sleep(draw(*s, 0, 4));
        continue;
      }
      if (s->kind_run) s->kind_run(rid, area);
    }
    if (wait_instead_of_local_write(*s, cmd, rid, area, stalled_since)) {
      // Past the server request: the server lives, it is only waited for.
      attemptnum = max_attempts - 1;
      continue;
    }
    return open_qry_close_locally(cmd, rid, area, params);
  }
}

Value send_receive_no_auto_client_setup(const conn_ptr& conn, std::string_view cmd,
                                        std::optional<int> run_id, const zv::ValueList& params,
                                        const zelvar::area& area) {
  (void)area;
  try {
    Value reply = http_transport::client_api_send_receive(run_id.value_or(0), conn, cmd, params);
    if (reply.is_vector() && reply.size() >= 2 && reply[0].is_true()) return reply[1];
  } catch (const zv::Fatal&) {
    throw;
  } catch (...) {
  }
  return Value(false);
}

void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The run database's procedures are defined when first looked up: a
    // launched test whose calls all go to a server never needs them.
    zv::procs::define_on_first_use(api::register_procedures);
    http_transport::client_startup();
  });
}

void raise_server_failure(const zv::Value& d, zv::Value fallback_request, const char* client_step) {
  using zv::Value;
  // A run file the server cannot use: its caller says so once.
  api::raise_if_unusable(d);
  const bool shaped = d.is_vector() && d.size() == 3;
  const Value request = shaped ? d[2] : std::move(fallback_request);
  const Value trace = shaped ? d[1] : Value::nil();
  std::string kind = "exn", message = d.write();
  if (shaped && d[0].is_proper_list() && d[0].size() == 2) {
    kind = d[0][0].is_symbol() || d[0][0].is_text() ? d[0][0].as_string() : "exn";
    message = d[0][1].is_text() ? d[0][1].as_text() : d[0][1].write();
  }
  debug::print(0, "ERROR: error occured at server, info=", request);
  debug::print(0, " client call chain:");
  debug::print(0, "  ", client_step);
  debug::print(0, " server call chain:");
  if (trace.is_proper_list())
    for (const auto& t : trace.items())
      debug::print(0, "  ", t.is_text() ? t.as_text() : t.write());
  throw server_failure(kind, message, trace, request);
}

}  // namespace rmt
