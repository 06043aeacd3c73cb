/*
 * Registers, ranks, finds and retires the servers of runs as rows of one database table, which is
 * the only state the competing processes share here. A starter may claim a run with
 * server_claim_start; the process that will serve it calls server_lock_slot, which retires stale
 * rows, takes the claim over or adds an available row, and then lets the oldest competing row
 * decide. Rows then change state by updates, and a retired row stays as "defunct" plus a tag until
 * server_delete_record purges it. Clients read running rows through get_server, and
 * start_and_wait_for_server repeats that look-up around a start. Ages are computed inside SQL from
 * the database's own clock expression, so one statement never mixes two time sources.
 */
#include "stores/servers.hpp"

#include <unistd.h>

#include <mutex>

#include "common/args.hpp"
#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "db/rundb.hpp"
#include "db/trace.hpp"
#include "platform/clock.hpp"
#include "platform/machine.hpp"
#include "platform/seam.hpp"
#include "stores/identity.hpp"
#include "stores/random.hpp"

namespace tasks {

namespace {

using zv::sqlite::Cell;
using zv::sqlite::Row;

// strftime returns text; the cast makes it a whole number of seconds, so that stored times and the
// subtractions and comparisons on them stay numeric.
constexpr const char* now_sql = "CAST(strftime('%s','now') AS INTEGER)";

zv::Seam<KindRun> kind_run_fn("tasks::set_kind_run");

// Accepts whichever form a cell holds its number in: an integer as it is, a real cut towards zero
// (12.9 gives 12), a text if it reads as a whole number. Anything else gives the fallback, which
// is how a port without a value becomes -1 and not 0.
std::int64_t as_int(const Cell& c, std::int64_t otherwise = 0) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return *i;
  if (auto* d = std::get_if<double>(&c)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&c)) {
    if (auto n = common::text_to_number(*s); n && n->is_integer()) return n->as_integer();
  }
  return otherwise;
}

std::string as_text(const Cell& c) { return zv::sqlite::to_text(c); }

// Expands each {now} in a statement to the clock expression. At a match the whole expression is
// appended and i moves on by 4, the loop's own step making up the fifth character of the mark.
// Values do not pass through here but are bound to the question marks, so a tag or host name is
// never expanded.
std::string sql(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 5, "{now}") == 0) {
      out += now_sql;
      i += 4;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The order of these columns is the contract with to_server_row, which reads them by index 0 to
// 12: a column added or moved here must be changed there too. The eleventh is not the stored
// heartbeat but its age in seconds.
const char* server_row_columns =
    "id,pid,hostname,interface,port,pubport,start_time,priority,state,zv_version,"
    "CAST(strftime('%s','now') AS INTEGER) - heartbeat,transport,run_id";

server_row to_server_row(const Row& r) {
  server_row s;
  s.id = as_int(r[0]);
  s.pid = as_int(r[1]);
  s.hostname = as_text(r[2]);
  s.interface = as_text(r[3]);
  s.port = as_int(r[4], -1);
  s.pubport = as_int(r[5], -1);
  s.start_time = as_int(r[6]);
  s.priority = as_int(r[7]);
  s.state = as_text(r[8]);
  s.zv_version = as_text(r[9]);
  // Already an age. A row whose heartbeat is still -1 shows a huge one: at clock 1000 it would be
  // 1001.
  s.last_update = as_int(r[10]);
  s.transport = as_text(r[11]);
  s.run_id = as_int(r[12]);
  return s;
}

// Each row overwrites the one before, so the last row of the query wins. With the ascending order
// its callers use, that is the newest server; without rows the result stays empty.
std::optional<std::int64_t> last_id(Connection& mdb, const std::string& query, const Row& params) {
  std::optional<std::int64_t> id;
  for (const auto& r : mdb.query(query, params)) id = as_int(r[0]);
  return id;
}

}  // namespace

zv::Value hostinfo::to_value() const {
  return zv::Value::vector({id, interface, port, pubport, transport, pid, hostname});
}

// Reads the seven fields in the order to_value writes them. A value that is no vector or is too
// short gives the default record (id 0, ports -1) and no error, so a caller has to check the
// fields; elements after the seventh are ignored. A number field of another type falls back to its
// default, a text field to the display form.
hostinfo hostinfo::from_value(const zv::Value& v) {
  hostinfo h;
  if (!v.is_vector() || v.items().size() < 7) return h;
  const auto& f = v.items();
  auto num = [](const zv::Value& x, std::int64_t otherwise) {
    return x.is_integer() ? x.as_integer() : otherwise;
  };
  auto text = [](const zv::Value& x) { return x.is_text() ? x.as_text() : x.display(); };
  h.id = num(f[0], 0);
  h.interface = text(f[1]);
  h.port = num(f[2], -1);
  h.pubport = num(f[3], -1);
  h.transport = text(f[4]);
  h.pid = num(f[5], 0);
  h.hostname = text(f[6]);
  return h;
}

zv::Value server_row::to_value() const {
  return zv::Value::vector({id, pid, hostname, interface, port, pubport, start_time, priority,
                            state, zv_version, last_update, transport, run_id});
}

// Adds this process's row for the run without checking for an earlier one; server_lock_slot does
// that first. Ports and interface hold -1 as a mark until server_set_interface_port fills in the
// interface and port. The random priority, 0 to 999, has no part in the race, which goes by
// start_time and id.
void server_set_available(Connection& mdb, int run_id, const zelvar::area& area) {
  mdb.run(sql("INSERT INTO servers (pid,hostname,port,pubport,start_time,priority,state,"
              "zv_version,heartbeat,interface,transport,run_id,machine) "
              "VALUES (?,?,-1,-1,{now},?,'available',?,-1,'-1',?,?,?);"),
          {std::int64_t(::getpid()), stores::host_name(), stores::random_below(1000),
           common::version_signature(), area.transport, std::int64_t(run_id), zv::machine_id()});
}

// Returns the row id if this process won, and nothing if another row is older or the queue is
// full. A loser's row is left as it is, so a later call of the same process finds it again and
// keeps its place in the order.
std::optional<std::int64_t> server_lock_slot(Connection& mdb, int run_id,
                                             const zelvar::area& area) {
  // Must come before the race: the deciding query sets no age limit on available or dbprep rows,
  // so a leftover row of a dead starter would stay the oldest and nobody would win.
  server_clean_out_old_records_for_run_id(mdb, run_id, " tasks:server-lock-slot");
  // A start claimed for this run becomes this server's row. It is older
  // than the row of any rival that came after the claim, so the race is
  // decided at once.
  if (server_take_claim(mdb, run_id, area)) return server_am_i_the_server(mdb, run_id);
  // A second try of the same process stands on the row it made before.
  const bool have_row =
      !mdb.query(
              "SELECT 1 FROM servers WHERE run_id=? AND hostname=? AND "
              "pid=? AND IFNULL(machine,'')=? AND state='available';",
              {std::int64_t(run_id), stores::host_name(), std::int64_t(::getpid()),
               zv::machine_id()})
           .empty();
  if (!have_row) {
    // At most four fresh candidates are let in: a process that counts four available rows gives up
    // without adding a fifth.
    if (num_in_available_state(mdb, run_id) >= 4) return std::nullopt;
    server_set_available(mdb, run_id, area);
  }
  // Processes started together have all registered before any decides.
  zv::clock::sleep(static_cast<double>(stores::random_below(1500)) / 1000.0);
  return server_am_i_the_server(mdb, run_id);
}

namespace {

// A row of this machine whose process has gone serves nobody. A row of
// another machine of the same name (or of an older writer, which did not
// record its machine) is not judged by its pid.
bool row_process_here_gone(const Row& r, int host_col, int pid_col, int machine_col) {
  return zv::is_this_machine(as_text(r[host_col]), as_text(r[machine_col])) &&
         !process::alive(static_cast<pid_t>(as_int(r[pid_col])));
}

}  // namespace

// Looks through the run's live-state rows for the strongest answer. A running row ends the search
// at once, while a starting one is only remembered, since a running row may still follow.
server_presence server_presence_of(Connection& mdb, int run_id, bool* no_rows) {
  server_presence found = server_presence::none;
  if (no_rows) *no_rows = true;
  for (const auto& r :
       mdb.query(sql("SELECT state,hostname,pid,{now} - start_time,machine FROM servers WHERE "
                     "run_id=? "
                     "AND state IN ('launching','available','dbprep','running');"),
                 {std::int64_t(run_id)})) {
    // Set for a row of any listed state, before its age or process is judged. The answer can
    // therefore be none with no_rows false, when only stale rows are left.
    if (no_rows) *no_rows = false;
    const std::string state = as_text(r[0]);
    const std::int64_t age = as_int(r[3]);
    if (state == "launching") {
      // The claimer's process may end before the server it started has
      // taken the row over: only the claim's age counts.
      if (age < claim_seconds) found = server_presence::starting;
      continue;
    }
    if (row_process_here_gone(r, 1, 2, 4)) continue;
    if (state == "running") return server_presence::running;
    // The age counts from start_time, not from the change of state. A row 45 s old still counts as
    // starting in dbprep, but no longer as available, whose limit is 30 s.
    if ((state == "dbprep" && age < 60) || (state == "available" && age < claim_seconds))
      found = server_presence::starting;
  }
  return found;
}

// The check and the insert belong to one transaction, because two processes that both saw no
// server could otherwise both insert a claim. When a server is present it returns before anything
// is written.
std::optional<std::int64_t> server_claim_start(Connection& mdb, int run_id,
                                               const zelvar::area& area) {
  zv::sqlite::Transaction tx(mdb);
  if (server_presence_of(mdb, run_id) != server_presence::none) return std::nullopt;
  mdb.run(sql("INSERT INTO servers (pid,hostname,port,pubport,start_time,priority,state,"
              "zv_version,heartbeat,interface,transport,run_id,machine) "
              "VALUES (?,?,-1,-1,{now},0,'launching',?,{now},'-1',?,?,?);"),
          {std::int64_t(::getpid()), stores::host_name(), common::version_signature(),
           area.transport, std::int64_t(run_id), zv::machine_id()});
  // Has to be read before another insert on this connection replaces it; inserts by other
  // connections do not affect it.
  const std::int64_t id = mdb.last_insert_rowid();
  tx.commit();
  return id;
}

std::optional<std::int64_t> server_take_claim(Connection& mdb, int run_id,
                                              const zelvar::area& area) {
  const std::string oldest_claim =
      sql("SELECT id FROM servers WHERE run_id=? AND state='launching' AND {now} - start_time < ? "
          "ORDER BY start_time ASC, id ASC LIMIT 1;");
  const Row params{std::int64_t(run_id), std::int64_t(claim_seconds)};
  // Read first: without a claim no write lock is taken, so that servers
  // started together without one do not queue behind each other here.
  if (mdb.query(oldest_claim, params).empty()) return std::nullopt;
  // Another server may have taken the claim between the first read and this transaction, so the
  // query is repeated inside it and only this second answer is used.
  zv::sqlite::Transaction tx(mdb);
  const auto rows = mdb.query(oldest_claim, params);
  if (rows.empty()) return std::nullopt;
  const std::int64_t id = as_int(rows.front()[0]);
  // start_time is left alone on purpose of the race: the row keeps the claim's place in the order,
  // ahead of rows added since. Pid, host and machine become this process's, which is what
  // server_am_i_the_server compares.
  mdb.run(sql("UPDATE servers SET pid=?, hostname=?, state='available', zv_version=?, "
              "transport=?, heartbeat={now}, machine=? WHERE id=?;"),
          {std::int64_t(::getpid()), stores::host_name(), common::version_signature(),
           area.transport, zv::machine_id(), id});
  tx.commit();
  return id;
}

// Lists the candidates in the order the race ranks them, oldest first. Claims not yet taken over
// are left out, although server_am_i_the_server does count them.
db::header_rows server_get_servers_vying_for_run_id(Connection& mdb, int run_id) {
  db::header_rows out;
  out.header = {"id",      "hostname", "pid",    "interface", "port",
                "pubport", "state",    "run_id", "priority",  "start_time"};
  for (const auto& r :
       mdb.query("SELECT id,hostname,pid,interface,port,pubport,state,run_id,priority,start_time "
                 "FROM servers WHERE run_id=? AND state IN ('available','running','dbprep') "
                 "ORDER BY start_time ASC, id ASC;",
                 {std::int64_t(run_id)})) {
    zv::ValueList row;
    for (const auto& c : r) row.push_back(db::cell_to_value(c));
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Only the single oldest row is fetched, and the answer is its id if it belongs to this process.
// With two rows of start_time 100 and ids 5 and 7, the process of row 5 wins and that of row 7
// gets nothing, so no messages between them are needed.
std::optional<std::int64_t> server_am_i_the_server(Connection& mdb, int run_id) {
  // A start claimed and not yet taken over is ahead of the rows after it.
  auto rows = mdb.query(
      sql("SELECT id,hostname,pid,machine FROM servers WHERE run_id=? AND (state IN "
          "('available','running','dbprep') OR (state='launching' AND {now} - start_time < ?)) "
          "ORDER BY start_time ASC, id ASC LIMIT 1;"),
      {std::int64_t(run_id), std::int64_t(claim_seconds)});
  if (rows.empty()) return std::nullopt;
  const Row& first = rows.front();
  // Its own row: this host, boot, PID namespace and pid.
  if (as_text(first[1]) == stores::host_name() && as_text(first[3]) == zv::machine_id() &&
      as_int(first[2]) == ::getpid())
    return as_int(first[0]);
  return std::nullopt;
}

// Counts only rows younger than 30 s, so older candidates do not use up the places
// server_lock_slot gives out.
int num_in_available_state(Connection& mdb, int run_id) {
  auto rows = mdb.query(sql("SELECT count(id) FROM servers WHERE run_id=? AND state='available' "
                            "AND {now} - start_time < 30;"),
                        {std::int64_t(run_id)});
  return rows.empty() ? 0 : static_cast<int>(as_int(rows[0][0]));
}

// A whole number given with -port is returned as it is, without a look at the ports in use; other
// text there falls through to the random draw. The ports of all rows count as used, retired ones
// included. Nothing is reserved here: others see the port only once it is written to a row.
int server_get_next_port(Connection& mdb) {
  std::vector<std::int64_t> used;
  for (const auto& r : mdb.query("SELECT port FROM servers;")) used.push_back(as_int(r[0], -1));
  if (auto opt = args::get_arg("-port")) {
    if (auto n = common::text_to_number(*opt); n && n->is_integer())
      return static_cast<int>(n->as_integer());
  }
  // Gives 30000 to 63999, so the -1 of rows without a port never collides with a draw.
  auto draw = [] { return static_cast<int>(30000 + stores::random_below(34000)); };
  int port = draw();
  auto is_used = [&](int p) {
    for (auto u : used)
      if (u == p) return true;
    return false;
  };
  // Redraws up to 100 times while the port is taken. After that one last draw is returned
  // unchecked, so the loop ends even if nearly all ports are in use.
  for (int tries = 100; is_used(port);) {
    if (tries <= 0) return draw();
    port = draw();
    --tries;
  }
  return port;
}

// The state is stored as given, and the heartbeat is renewed with it. An id that matches no row
// changes nothing and raises no error here.
void server_set_state(Connection& mdb, std::int64_t server_id, const std::string& state) {
  mdb.run(sql("UPDATE servers SET state=?, heartbeat={now} WHERE id=?;"), {state, server_id});
}

void server_set_interface_port(Connection& mdb, std::int64_t server_id,
                               const std::string& interface, std::int64_t port) {
  mdb.run(sql("UPDATE servers SET interface=?, port=?, heartbeat={now} WHERE id=?;"),
          {interface, port, server_id});
}

// Retires rows of the run that started more than 50 s ago and never reached running, or are
// shutting down. Running rows are not touched. With the tag " tasks:server-lock-slot" the state
// becomes "defunct tasks:server-lock-slot"; the listings and the purge recognise retired rows by
// that prefix.
void server_clean_out_old_records_for_run_id(Connection& mdb, int run_id, const std::string& tag) {
  const std::string where =
      " WHERE run_id=? AND state IN ('launching','available','dbprep','shutting-down') AND "
      "{now} - start_time > 50;";
  // Looked for first: the race runs this on every start, and a read does not
  // queue behind the other starters' writes.
  if (mdb.query(sql("SELECT 1 FROM servers" + where), {std::int64_t(run_id)}).empty()) return;
  // The new state is bound first because its question mark stands before the one in the shared
  // condition.
  mdb.run(sql("UPDATE servers SET state=?, heartbeat={now}" + where),
          {"defunct" + tag, std::int64_t(run_id)});
}

// Retires every running row of the run, whatever its host and without asking whether its process
// is alive.
void server_force_clean_running_records_for_run_id(Connection& mdb, int run_id,
                                                   const std::string& tag) {
  mdb.run(sql("UPDATE servers SET state=?, heartbeat={now} WHERE run_id=? AND state='running';"),
          {"defunct" + tag, std::int64_t(run_id)});
}

// Interface and port narrow the update to one address, so a server of the same run that listens
// elsewhere keeps its row.
void server_force_clean_run_record(Connection& mdb, int run_id, const std::string& iface,
                                   std::int64_t port, const std::string& tag) {
  mdb.run(sql("UPDATE servers SET state=?, heartbeat={now} WHERE run_id=? AND state='running' "
              "AND interface=? AND port=?;"),
          {"defunct" + tag, std::int64_t(run_id), iface, port});
}

// Covers all runs and all states, so a row already retired gets the new tag. Host and machine are
// compared along with the pid, since the same pid may exist elsewhere.
void server_delete_records_for_this_pid(Connection& mdb, const std::string& tag) {
  mdb.run(sql("UPDATE servers SET state=?, heartbeat={now} WHERE hostname=? AND pid=? AND "
              "IFNULL(machine,'')=?;"),
          {"defunct" + tag, stores::host_name(), std::int64_t(::getpid()), zv::machine_id()});
}

void server_delete_record(Connection& mdb, std::int64_t server_id, const std::string& tag) {
  // One write: the record marked and the old records removed together.
  zv::sqlite::Transaction tx(mdb);
  mdb.run(sql("UPDATE servers SET state=?, heartbeat={now} WHERE id=?;"),
          {"defunct" + tag, server_id});
  // 2628000 s is a little over 30 days. Rows in the three excluded states survive this however old
  // they are.
  mdb.run(
      sql("DELETE FROM servers WHERE start_time < {now} - 2628000 AND "
          "state NOT IN ('running','shutting-down','dbprep');"));
  // This can remove the row marked just above: if it started over 600 s ago and still has port -1,
  // it goes in the same transaction. With a port it stays until the longer limit.
  mdb.run(
      sql("DELETE FROM servers WHERE start_time < {now} - 600 AND state LIKE 'defunct%' AND "
          "port=-1;"));
  tx.commit();
}

// An empty result is an answer and returns at once; only an exception leads to another try. With
// retries 10 there are at most eleven queries with ten sleeps of 10 s between them, so a caller
// may be blocked for 100 s or more.
std::optional<hostinfo> get_server(Connection& mdb, int run_id, int retries) {
  for (int left = retries;; --left) {
    try {
      auto rows = mdb.query(
          "SELECT id,interface,port,pubport,transport,pid,hostname FROM servers "
          "WHERE run_id=? AND state='running' ORDER BY start_time DESC, id DESC LIMIT 1;",
          {std::int64_t(run_id)});
      if (rows.empty()) return std::nullopt;
      const Row& r = rows.front();
      return hostinfo{as_int(r[0]),  as_text(r[1]), as_int(r[2], -1), as_int(r[3], -1),
                      as_text(r[4]), as_int(r[5]),  as_text(r[6])};
    } catch (const std::exception& e) {
      db::print_call_chain("tasks:get-server");
      debug::print(0, "WARNING: tasks:get-server db access error.");
      debug::print(0, " message: ", e.what());
      debug::print(0, " for run ", run_id);
      db::print_call_chain("tasks:get-server");
      if (left <= 0) {
        debug::print(0,
                     "10 tries of tasks:get-server all crashed and burned. Giving up and "
                     "returning \"no server found\"");
        return std::nullopt;
      }
      debug::print(0, " trying call to tasks:get-server again in 10 seconds");
      zv::clock::sleep(10);
    }
  }
}

// Gives the id of the newest running row, the same choice as get_server, because last_id keeps the
// last of the ascending rows.
std::optional<std::int64_t> server_running(Connection& mdb, int run_id) {
  return last_id(mdb,
                 "SELECT id FROM servers WHERE run_id=? AND state='running' "
                 "ORDER BY start_time ASC, id ASC;",
                 {std::int64_t(run_id)});
}

// Counts a dbprep row for its first 60 s, but neither claims nor available rows. Unlike
// server_presence_of it does not ask whether the process is alive.
std::optional<std::int64_t> server_running_or_starting(Connection& mdb, int run_id) {
  return last_id(mdb,
                 sql("SELECT id FROM servers WHERE run_id=? AND (state='running' OR "
                     "(state='dbprep' AND {now} - start_time < 60)) "
                     "ORDER BY start_time ASC, id ASC;"),
                 {std::int64_t(run_id)});
}

int num_servers_non_zero_running(Connection& mdb) {
  auto rows = mdb.query("SELECT count(id) FROM servers WHERE state='running' AND run_id != 0;");
  return rows.empty() ? 0 : static_cast<int>(as_int(rows[0][0]));
}

// Oldest first, while get_server_records lists one run newest first; both leave out retired rows.
std::vector<server_row> get_all_servers(Connection& mdb) {
  std::vector<server_row> out;
  for (const auto& r :
       mdb.query(std::string("SELECT ") + server_row_columns +
                 " FROM servers WHERE state NOT LIKE 'defunct%' ORDER BY start_time ASC, id ASC;"))
    out.push_back(to_server_row(r));
  return out;
}

std::vector<server_row> get_server_records(Connection& mdb, int run_id) {
  std::vector<server_row> out;
  for (const auto& r : mdb.query(std::string("SELECT ") + server_row_columns +
                                     " FROM servers WHERE run_id=? AND state NOT LIKE "
                                     "'defunct%' ORDER BY start_time DESC, id DESC;",
                                 {std::int64_t(run_id)}))
    out.push_back(to_server_row(r));
  return out;
}

// The run id plays no part: the area's setting decides, and only the exact text "yes" counts.
bool need_server(int, const zelvar::area& area) {
  auto v = configf::lookup(area.configdat.get(), "server", "required");
  return v && *v == "yes";
}

void set_kind_run(KindRun kind_run) { kind_run_fn.install(std::move(kind_run)); }

// Returns nothing, so the caller must look the server up itself to learn whether one came up. With
// delay_max_tries 0 it only looks and starts nothing.
void start_and_wait_for_server(const db::dbdat& tdbdat, int run_id, int delay_max_tries,
                               const zelvar::area& area) {
  auto look_up = [&]() -> std::optional<hostinfo> {
    // Each look-up asks for its connection anew; getting none counts as no server found, so the
    // loop goes on.
    auto mdb = db::delay_if_busy(tdbdat, area);
    if (!mdb) return std::nullopt;
    return get_server(*mdb, run_id);
  };
  auto server = look_up();
  for (int delay = 0; !server && delay < delay_max_tries; ++delay) {
    if (common::low_noise_print(60, "tasks:start-and-wait-for-server", run_id))
      debug::print(0, "Try starting server for run-id ", run_id);
    // A pause of 0 to 1.999 s spreads out processes that noticed the missing server at the same
    // moment.
    zv::clock::sleep(static_cast<double>(stores::random_below(2000)) / 1000.0);
    // Runs in every round, so the installed function must cope with being called again while an
    // earlier start is still under way.
    kind_run_fn.get()(run_id, area);
    // No wait in the first round, 1 s in each later one.
    zv::clock::sleep(delay < 1 ? delay : 1);
    server = look_up();
  }
}

}  // namespace tasks
