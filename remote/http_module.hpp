// The interface of the HTTP module (libzv_http.so, remote/http_module/):
// the HTTP library and the TLS and compression libraries it brings are
// loaded when a program first makes or serves a request, not when it
// starts (most starts of a program, a launched test among them, never do).
// The programs reach the module through this interface only; its types are
// the program's own, so no call depends on the library's layout.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http_module {

// Raised when the interface changes, so that a module of another build is
// refused.
inline constexpr int version = 2;
inline constexpr const char* file_name = "libzv_http.so";
inline constexpr const char* entry_point = "zv_http_module";

// One field of a multipart form.
struct Field {
  std::string name;
  std::string value;
};

// A request's outcome: ok with the status and body, or the library's reason.
struct Answer {
  bool ok = false;
  int status = 0;
  std::string body;
  std::string error;
};

// A request as a route's handler sees it.
struct Request {
  std::string path;
  // A form field from the query string, a URL-encoded body or a multipart
  // body alike; nothing when absent.
  std::function<std::optional<std::string>(const std::string& name)> field;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
};

using Handler = std::function<void(const Request&, Reply&)>;

struct Route {
  bool post = false;    // GET otherwise
  std::string pattern;  // the library's path pattern
  Handler handler;
};

struct ListenerOptions {
  std::size_t payload_max_length = 0;
  std::size_t keep_alive_max_count = 0;
  long keep_alive_timeout_s = 0;
  long read_timeout_s = 0;
  // The worker pool: this many workers at once, one more whenever every
  // worker is busy, at most `workers_most`.
  std::size_t workers_initial = 1;
  std::size_t workers_most = 1;
  // Receives the listening socket before it is bound.
  std::function<void(int fd)> on_socket;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // False with errno set when the address cannot be bound.
  virtual bool bind(const std::string& host, int port) = 0;
  // Serves until stop; false when it could not serve.
  virtual bool listen_after_bind() = 0;
  // Ends listen_after_bind; callable from any thread.
  virtual void stop() = 0;
};

// A kept keep-alive connection to one server: each request goes on the same
// connection while the server keeps it open (a closed one is opened again
// before the request is sent). Used by one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  // One POST of a multipart form; connect, read and write each bounded by
  // timeout_s; never repeated by the library.
  virtual Answer post_form(const std::string& path, const std::vector<Field>& fields,
                           double timeout_s) = 0;
};

struct Module {
  int version = 0;
  // One POST of a multipart form on a fresh connection, never repeated by
  // the library; connect, read and write each bounded by timeout_s.
  Answer (*post_form)(const std::string& host, int port, const std::string& path,
                      const std::vector<Field>& fields, double timeout_s) = nullptr;
  // A kept connection to host:port; nothing is sent until its first request.
  std::unique_ptr<Connection> (*connect)(const std::string& host, int port) = nullptr;
  // A listener with these routes; an answer the handlers raise for is 500
  // "server error".
  std::unique_ptr<Listener> (*make_listener)(const ListenerOptions& options,
                                             std::vector<Route> routes) = nullptr;
};

using EntryPoint = const Module* (*)();

}  // namespace http_module
