// The server registry in the monitor database (table servers): the start-up
// race between processes that want to serve a run, the state changes of a
// server's life, its retirement and the look-ups of clients.
//
// Competing rows are ordered by start_time and then id everywhere, so that
// every process picks the same oldest row also among rows of one second.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace tasks {

using Connection = db::Connection;

// tasks:hostinfo: where a running server listens.
struct hostinfo {
  std::int64_t id = 0;
  std::string interface;
  std::int64_t port = -1;
  std::int64_t pubport = -1;
  std::string transport;
  std::int64_t pid = 0;
  std::string hostname;
  zv::Value to_value() const;
  static hostinfo from_value(const zv::Value& v);
  bool operator==(const hostinfo&) const = default;
};
inline std::int64_t hostinfo_get_id(const hostinfo& h) { return h.id; }
inline const std::string& hostinfo_get_interface(const hostinfo& h) { return h.interface; }
inline std::int64_t hostinfo_get_port(const hostinfo& h) { return h.port; }
inline std::int64_t hostinfo_get_pubport(const hostinfo& h) { return h.pubport; }
inline const std::string& hostinfo_get_transport(const hostinfo& h) { return h.transport; }
inline std::int64_t hostinfo_get_pid(const hostinfo& h) { return h.pid; }
inline const std::string& hostinfo_get_hostname(const hostinfo& h) { return h.hostname; }

// tasks:server-row; last_update is the seconds since the last update.
struct server_row {
  std::int64_t id = 0;
  std::int64_t pid = 0;
  std::string hostname;
  std::string interface;
  std::int64_t port = -1;
  std::int64_t pubport = -1;
  std::int64_t start_time = 0;
  std::int64_t priority = 0;
  std::string state;
  std::string zv_version;
  std::int64_t last_update = 0;
  std::string transport;
  std::int64_t run_id = 0;
  zv::Value to_value() const;
};

// --- registration and the race ----------------------------------------------
// The server's entry to the race: takes over a claimed start of the run
// (decided at once), or registers as available (a second call of the same
// process keeps its row) and, after a random pause, looks whether its row is
// the oldest. The id of its row when it is the run's server.
std::optional<std::int64_t> server_lock_slot(Connection& mdb, int run_id, const zelvar::area& area);

// --- the claim of a start ----------------------------------------------------
// A process about to start a server for a run claims the start first, in
// one write transaction: when no server of the run is running or starting,
// a row in state "launching" (the claimer's pid and host, no port). The
// server it starts takes that row over, so that a run database gets one
// server and one row however many processes ask at once. A claim counts
// for claim_seconds; after that a start may be claimed again.
inline constexpr int claim_seconds = 30;
enum class server_presence { none, starting, running };
// Running: a running row (of this host: its process alive). Starting: a
// claim, an available row (claim_seconds) or a dbprep row (60 s) whose
// process, on this host, is alive. With no_rows, whether the run has no row
// in any of those states (an answer that holds until the table changes).
server_presence server_presence_of(Connection& mdb, int run_id, bool* no_rows = nullptr);
// The claim's row id; nothing when a server is running or starting.
std::optional<std::int64_t> server_claim_start(Connection& mdb, int run_id,
                                               const zelvar::area& area);
// Takes the oldest live claim of the run over as this process's available
// row; its id, nothing when there is no claim.
std::optional<std::int64_t> server_take_claim(Connection& mdb, int run_id,
                                              const zelvar::area& area);
void server_set_available(Connection& mdb, int run_id, const zelvar::area& area);
std::optional<std::int64_t> server_am_i_the_server(Connection& mdb, int run_id);
db::header_rows server_get_servers_vying_for_run_id(Connection& mdb, int run_id);
int num_in_available_state(Connection& mdb, int run_id);
int server_get_next_port(Connection& mdb);

// --- updates ------------------------------------------------------------------
void server_set_state(Connection& mdb, std::int64_t server_id, const std::string& state);
void server_set_interface_port(Connection& mdb, std::int64_t server_id,
                               const std::string& interface, std::int64_t port);

// --- retiring: state "defunct" followed by the tag --------------------------
void server_clean_out_old_records_for_run_id(Connection& mdb, int run_id, const std::string& tag);
void server_force_clean_running_records_for_run_id(Connection& mdb, int run_id,
                                                   const std::string& tag);
void server_force_clean_run_record(Connection& mdb, int run_id, const std::string& iface,
                                   std::int64_t port, const std::string& tag);
void server_delete_records_for_this_pid(Connection& mdb, const std::string& tag);
// Also purges rows that are not live after a month and retired rows that
// never got a port after ten minutes.
void server_delete_record(Connection& mdb, std::int64_t server_id, const std::string& tag);

// --- look-ups -------------------------------------------------------------------
// The newest running server of the run. A database error is printed and
// retried after 10 s, retries times; then false.
std::optional<hostinfo> get_server(Connection& mdb, int run_id, int retries = 10);
std::optional<std::int64_t> server_running(Connection& mdb, int run_id);
std::optional<std::int64_t> server_running_or_starting(Connection& mdb, int run_id);
int num_servers_non_zero_running(Connection& mdb);
std::vector<server_row> get_all_servers(Connection& mdb);
std::vector<server_row> get_server_records(Connection& mdb, int run_id);
bool need_server(int run_id, const zelvar::area& area);

// The remote layer's start of a server process for a run (server:kind-run).
// seam: tasks::set_kind_run (no default: a wait for a server that nothing
// starts would only wait; used unset, it ends the program naming itself).
using KindRun = std::function<void(int run_id, const zelvar::area& area)>;
void set_kind_run(KindRun kind_run);

// tasks:start-and-wait-for-server: starts a server for the run and looks it
// up again, up to delay_max_tries times, until one is running.
void start_and_wait_for_server(const db::dbdat& tdbdat, int run_id, int delay_max_tries,
                               const zelvar::area& area);

}  // namespace tasks
