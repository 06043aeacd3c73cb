// The server side of the HTTP transport: the server entry of a server
// process for one run (start slot, listener and keep-running threads), the
// listener with its routes, the keep-running loop with the write-back and
// the orderly shutdown, the status pages and the login check over HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "remote/http_conn.hpp"

namespace http_transport {

// --- the server entry (http_server.cpp) ---------------------------------------
// http-transport:launch. Returns nothing when another process won the start
// slot (this process goes on); 0 when the run's server answers already.
// Once it serves, the main thread only waits and the process ends through
// server::await_end. A log file (-log) that cannot be opened, or an area
// key that cannot be used, ends it through zv::Fatal with status 1.
std::optional<int> launch(int run_id, zelvar::area& area);

// Whether another server of the run is registered and answers; the launch
// asks it before it claims a slot. Answers false until one is set.
using CheckIfRunning = std::function<bool(int run_id, const zelvar::area& area)>;
// seam: http_transport::set_check_if_running
void set_check_if_running(CheckIfRunning check);

// The pause between two start-slot claims, and the claims in all.
inline constexpr double claim_pause_seconds = 2;
inline constexpr int max_claims = 5;
// Failed listener attempts after which the listener gives up.
inline constexpr int max_listener_attempts = 20;

// http-transport:run: the listener on a port from the port registry. The
// status the process ends with: 0 after the listener stopped, 1 after it
// gave up; stopped_by_shutdown when stop_listener ended it (the shutdown
// then ends the process).
inline constexpr int stopped_by_shutdown = -1;
int run(const std::string& hostn, int run_id, std::int64_t server_id, const zelvar::area& area);

// http-transport:try-start-server: attempts from the given port on, moving
// to a new port after each failure, at most max_listener_attempts.
int try_start_server(int run_id, const std::string& ipaddrstr, int portnum, std::int64_t server_id,
                     const zelvar::area& area);

// The limits of a listener serving `area`.
http_conn::Options listener_options(const zelvar::area& area);
// [server] keyless-connections: connections at once from one address that
// have not made a keyed request (a bad value: a WARNING and the default).
inline constexpr std::size_t default_keyless_connections = 64;
std::size_t keyless_connections(const zelvar::area& area);
// The routes of a listener serving `area`.
std::vector<http_conn::Route> routes(const zelvar::area& area);

// Every /api request holds it shared; the shutdown holds it alone while it
// sets common::time_to_exit.
std::shared_mutex& serving_gate();

// Whether this process's listener has taken its port and accepts; each
// change posts a clock event.
bool listening();
// Stops this process's listener: no connection is accepted after it, and the
// requests under way are answered first. Waits at most `bound` seconds for
// that; true when the listener has ended (or none ran). A listener stopped
// this way does not end the process: the caller's shutdown does.
bool stop_listener(double bound);
// The shutdown's bound on that wait.
inline constexpr double listener_stop_bound = 5;

// --- files under the link tree (http_files.cpp) -------------------------------
struct file_answer {
  int status = 404;
  std::string body;
  std::string content_type = "text/plain";
};
// The file or directory listing that a request path names: only inside the
// canonical link tree or a [disks] directory, no segment "..", empty inside
// the path, holding NUL or beginning with "."; 404 otherwise.
file_answer serve_path(const std::string& path, const zelvar::area& area);

// --- keep-running and shutdown (keep_running.cpp) -----------------------------
// What the keep-running loop does to the world; tests replace members.
struct KeepRunningOps {
  std::function<std::optional<std::int64_t>()> am_i_the_server;
  std::function<void(const std::string& state)> set_state;
  std::function<void(const std::string& tag)> delete_record;
  // Makes the served handle set (db:setup and db:get-db).
  std::function<void()> prepare_db;
  std::function<bool()> have_db;
  // db:sync-touched of the served run, forced; raises db::sync_failed or
  // another error.
  std::function<void()> write_back;
  std::function<void(int port)> release_port;
  // Hands the process's exit status on (server::end_process).
  std::function<void(int status)> end;
  // Whether the listener accepts (unset: once it has advertised its
  // address).
  std::function<bool()> listening;
  // Stops the listener and waits, within a bound, for the requests under
  // way to be answered (unset: nothing to stop).
  std::function<void()> stop_listener;
};
KeepRunningOps default_keep_running_ops(std::int64_t server_id, int run_id,
                                        const zelvar::area& area);

// http-transport:keep-running: returns once it has handed the process's
// status to ops.end.
void keep_running(std::int64_t server_id, int run_id, const zelvar::area& area,
                  const KeepRunningOps& ops);
// http-transport:server-shutdown: likewise.
void server_shutdown(std::int64_t server_id, int port, const zelvar::area& area,
                     const KeepRunningOps& ops);

// The pause after a write-back that took `sync_ms` milliseconds.
double pause_after_sync(std::int64_t sync_ms);

// --- status pages (http_pages.cpp) --------------------------------------------
std::string main_page(const zelvar::area& area);
std::string stats_table();
// The list of runs: one link per entry of root (dot entries left out), in
// listing order.
std::string runs(const std::string& root);
// The running statistics: label and value pairs.
std::string run_stats(const std::vector<std::pair<std::string, std::string>>& entries);
// The served run's tests (run 0: the runs) counted by state; empty until
// the handle set exists. Never raises.
std::vector<std::pair<std::string, std::string>> running_statistics(const zelvar::area& area);

std::string html_escape(const std::string& s);
// Every byte outside the unreserved set and "/" written as %XX.
std::string percent_encode(const std::string& s);

}  // namespace http_transport

namespace http {
// http:ping: logs in to HOST:PORT, prints "LOGIN_OK" (status 0) or
// "LOGIN_FAILED" (status 1) and ends the process through zv::Fatal.
[[noreturn]] void ping(int run_id, const std::string& host, int port, zelvar::area& area);
}  // namespace http
