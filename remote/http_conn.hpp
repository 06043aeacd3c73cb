// The run server's HTTP listener: one thread owns the listening socket and
// every connection that is idle or still sending its request, and hands a
// complete request to a worker; the worker answers it and hands the
// connection back. So an idle keep-alive connection, or a peer that sends
// its request slowly, holds no thread. A request head must arrive whole
// within a deadline counted from when the connection began to wait for it
// (not per read), and a peer address may hold only so many connections that
// have not yet made a keyed request.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http_conn {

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
  // The request carried the key: its connection no longer counts against
  // its address's cap.
  bool keyed = false;
};

using Handler = std::function<void(const Request&, Reply&)>;

struct Route {
  bool post = false;    // GET (and HEAD) otherwise
  std::string pattern;  // a regular expression the whole path must match
  Handler handler;
};

struct Options {
  // Larger bodies are answered 413.
  std::size_t payload_max_length = 16u * 1024 * 1024;
  // A request head must be complete this long after the connection began
  // to wait for it (accepted, or its previous reply written).
  double head_deadline_s = 10;
  // A connection waiting for a request that has sent none of it is closed
  // after this long.
  double idle_close_s = 2;
  // A request body, or a reply being written, that makes no progress for
  // this long ends its connection.
  double stall_s = 5;
  // Connections at once from one peer address that have not made a keyed
  // request; one more is closed at once.
  std::size_t keyless_per_peer = 64;
  // Workers at most; one is started whenever a request finds all busy.
  std::size_t workers_most = 256;
  int backlog = 2048;
};

class Listener {
 public:
  Listener(Options options, std::vector<Route> routes);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // False with errno set when the address cannot be bound (port 0: one
  // the system picks).
  bool bind(const std::string& host, int port);
  // The bound port.
  int port() const;
  // Serves until stop: the connections it holds are closed and the
  // requests under way answered first. False when it could not serve.
  bool serve();
  // Ends serve; callable from any thread, also before serve began.
  void stop();

  // Workers started so far.
  std::size_t workers() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace http_conn
