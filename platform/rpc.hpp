// Our small RPC layer: procedures published by name in this process and
// called by peers over TCP, one framed value per message.
//
// A frame is "ZVRP", a version byte (1), a 4-byte big-endian payload length
// and the payload: the written form of a value, read back as data only. A
// request is #(name (args ...) key), a reply (#t result) or (#f message). The
// server checks the key before anything runs, so a peer without the area's
// key can call nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/value.hpp"

namespace zv::rpc {

inline constexpr std::string_view frame_magic = "ZVRP";
inline constexpr std::uint8_t frame_version = 1;
inline constexpr std::size_t frame_header_size = 9;
inline constexpr std::size_t max_payload = 1u << 20;
// The default server port when ZV_RPC_DEFAULT_PORT does not move it.
inline constexpr int builtin_default_port = 28500;
inline constexpr int default_backlog = 10000;
// The answer to a request without the right key.
inline constexpr std::string_view key_refused = "key refused";

// A failed call: the server could not be reached, it refused our key, or
// the call itself failed (an error of the procedure, a broken reply).
class error : public std::runtime_error {
 public:
  enum class Kind { unreachable, refused, failed };
  error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The process-wide default server port: ZV_RPC_DEFAULT_PORT when it holds a
// port number at first use, else 28500, until somebody sets it.
int default_server_port();
void set_default_server_port(int port);

// Procedures that peers may call, by name, for every server of the process.
// A procedure's exception becomes the failure reply (#f message).
using Procedure = std::function<Value(const ValueList& args)>;
void publish(const std::string& name, Procedure procedure);
void unpublish(const std::string& name);
// The procedure published under the name, or nothing.
std::optional<Procedure> published(const std::string& name);

// A frame around a payload, as it goes on the wire.
std::string encode_frame(std::string_view payload);

// Equality of two texts in a time that does not depend on where they differ.
bool same_key(std::string_view a, std::string_view b);

// A listening TCP socket, closed when it goes.
class Listener {
 public:
  Listener() = default;
  // Binds the port (0: any free one) on the address (nothing: every
  // interface) and listens. Throws error (failed) with the system's reason.
  static Listener open(int port, const std::optional<std::string>& address = std::nullopt,
                       int backlog = default_backlog);
  ~Listener();
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct ServerOptions {
  // Every request must carry it.
  std::string key;
  // Each connection's receive time-out: a peer that stops mid-frame, or
  // says nothing, loses its connection after it.
  int read_timeout_ms = 240000;
  // Connections served at once; further ones wait in the backlog.
  std::size_t max_connections = 1024;
};

// Answers calls of the published procedures on a listener, one thread per
// connection. No failure of a connection or a procedure ends the server.
class Server {
 public:
  Server(Listener listener, ServerOptions options);
  // Stops and waits a little for the connections to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until stop(); run it on a thread of its own.
  void run();
  // From any thread: run() returns soon and open connections are closed.
  void stop();
  int port() const { return port_; }
  std::size_t active_connections() const;

  struct State;

 private:
  Listener listener_;
  int port_;
  std::shared_ptr<State> state_;
};

struct CallOptions {
  double connect_timeout = 10.0;  // seconds
  double read_timeout = 10.0;     // seconds, for each read and write
};

// Calls the procedure published as `name` at host:port with the arguments
// and gives its result. Throws error: unreachable (no connection), refused
// (the key), failed (anything else).
Value call(const std::string& host, int port, const std::string& name, const ValueList& args,
           const std::string& key, const CallOptions& options = {});

// The same call as a callable of its arguments.
std::function<Value(const ValueList&)> procedure_at(const std::string& host, int port,
                                                    const std::string& name, std::string key,
                                                    CallOptions options = {});

}  // namespace zv::rpc
