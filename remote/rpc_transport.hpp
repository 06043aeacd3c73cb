// The RPC transport: a run's server that publishes only the login and a
// test call through our RPC layer, registers itself and ends after a minute
// without a login; the client set-up and the ping against it. Database
// commands never travel over it: a client of such an area runs them here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/zelvar.hpp"
#include "platform/rpc.hpp"
#include "platform/value.hpp"
#include "remote/http_transport.hpp"

namespace rpc_transport {

inline constexpr int max_claims = 5;
inline constexpr double claim_pause_seconds = 2;
inline constexpr int listen_backlog = 10000;
inline constexpr int read_timeout_ms = 240000;
inline constexpr double keep_alive_period = 5;
inline constexpr std::int64_t idle_limit_seconds = 60;
inline constexpr double shutdown_pause_seconds = 10;
inline constexpr int default_remtries = 10;
inline constexpr double retry_pause_seconds = 2;
// Failed binds after which the port search gives up: a bind address that
// is not on this machine fails on every port alike.
inline constexpr int max_port_attempts = 100;

// What server selection and start provide to this unit; tests and the
// selection unit set them. Empty members: no server counts as running, and
// asking for a start does nothing.
struct Seams {
  std::function<bool(int run_id, const zelvar::area&)> check_if_running;
  std::function<void(int run_id, const zelvar::area&)> try_running;
};
Seams seams();
// seam: rpc_transport::set_seams
void set_seams(Seams s);
class ScopedSeams {
 public:
  explicit ScopedSeams(Seams s) : saved_(seams()) { set_seams(std::move(s)); }
  ~ScopedSeams() { set_seams(std::move(saved_)); }
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;

 private:
  Seams saved_;
};

// rpc-transport:launch, the -server entry of an rpc area. 0 at once when
// the run's server is running; nothing when the start slot was lost five
// times (this process goes on). Once it serves, it ends the process with
// status 0 after the idle shutdown, through the server's exit routine.
std::optional<int> launch(int run_id, zelvar::area& area);

// rpc-transport:run: publishes, listens, registers and keeps the server
// alive; returns after the idle shutdown. No port: the ERROR line, the row
// retired and zv::Fatal with status 1.
void run(const std::string& host, int run_id, std::int64_t server_id, const zelvar::area& area);

// Publishes server:login and testing for the area's server.
void publish_procedures(const zelvar::area& area);

// The address the listener binds, by [server] hostname: unset, every
// interface; "-", the advertised address; anything else as given.
std::optional<std::string> bind_address(const zelvar::area& area, const std::string& advertised);

// rpc-transport:find-free-port-and-open: the listener on the port or the
// first one above it that opens, at most max_port_attempts and never past
// 65535; the RPC layer's default server port then holds the bound port.
// Nothing when the search gives up.
std::optional<zv::rpc::Listener> find_free_port_and_open(
    int port, const std::optional<std::string>& address = std::nullopt);

// The keep-alive loop of the main thread: returns after the idle shutdown
// (the row retired, the 10 s pause and the closing lines).
void keep_alive(std::int64_t server_id, const zelvar::area& area);

// The exit action: the row's state "stopped", once per process, from the
// exit routine or from std::atexit. Registering arms it; running it again,
// or before it is armed, does nothing.
void register_exit_action(std::int64_t server_id, const zelvar::area& area);
void run_exit_action();

// rpc-transport:ping: ends the process through zv::Fatal: "LOGIN_OK" (0),
// "LOGIN_FAILED" (1; another area's server refuses our key), or
// "SERVER_NOT_FOUND" (1), printed on standard output.
[[noreturn]] void ping(int run_id, const std::string& host, int port, const zelvar::area& area);

// rpc-transport:client-setup: the connection (interface, port, nothing
// else) stored for the run; null when one is held already. No tries left:
// the ERROR line and zv::Fatal with status 1.
http_transport::conn_ptr client_setup(int run_id, const zelvar::area& area,
                                      int remtries = default_remtries);

// rpc-transport:autoremote: a procedure published through the RPC layer,
// called by name; after a failure once more, unguarded.
zv::Value autoremote(const std::string& name, const zv::ValueList& args);

}  // namespace rpc_transport
