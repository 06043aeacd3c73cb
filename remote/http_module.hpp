// The interface of the HTTP module (libzv_http.so, remote/http_module/):
// the HTTP library and the TLS and compression libraries it brings are
// loaded when a program first makes a request, not when it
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
inline constexpr int version = 3;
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
};

using EntryPoint = const Module* (*)();

}  // namespace http_module
