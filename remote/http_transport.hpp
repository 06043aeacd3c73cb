// The client side of the HTTP transport: the connection record that every
// client connection to a run's server uses (whatever its transport), one
// command sent to a server's /api and its answer decoded, the process-wide
// request lock, and a small request accounting for callers that pace their
// requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/zelvar.hpp"
#include "platform/value.hpp"

namespace http_transport {

// Raised when a request fails on its way (refused, broken, timed out, or
// answered with a status that carries no result): the remote call path
// takes it as a failed send and tries again.
struct commfail : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class transport_kind { http, nmsg, rpc };

struct uri {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
};

// A request prepared once per connection and reused for every call.
struct prepared_request {
  std::string method;
  uri target;
};

// http-transport:server-dat. One record type serves every transport; an
// HTTP connection is built whole by client_connect and afterwards only its
// last access changes.
struct server_dat {
  transport_kind kind = transport_kind::http;
  std::optional<std::string> iface;
  std::optional<int> port;
  std::optional<uri> api_uri;
  std::optional<std::string> api_url;
  std::optional<prepared_request> api_req;
  std::atomic<std::int64_t> last_access{0};
  int socket = -1;  // the nanomsg request socket, -1 when there is none
  // The area's shared key, sent in the form and never printed.
  std::string key;
};
using conn_ptr = std::shared_ptr<server_dat>;

// make-http-transport:server-dat: every position unset.
conn_ptr make_server_dat();

// http-transport:client-connect: a record for http://IFACE:PORT/api carrying
// the area's key. Makes no contact with the server.
conn_ptr client_connect(const std::string& iface, int port, const zelvar::area& area);

// Accessors of the record's positions.
inline const std::optional<std::string>& server_dat_get_iface(const server_dat& c) {
  return c.iface;
}
inline const std::optional<int>& server_dat_get_port(const server_dat& c) { return c.port; }
inline const std::optional<uri>& server_dat_get_api_uri(const server_dat& c) { return c.api_uri; }
inline const std::optional<std::string>& server_dat_get_api_url(const server_dat& c) {
  return c.api_url;
}
inline const std::optional<prepared_request>& server_dat_get_api_req(const server_dat& c) {
  return c.api_req;
}
inline std::int64_t server_dat_get_last_access(const server_dat& c) { return c.last_access; }
inline int server_dat_get_socket(const server_dat& c) { return c.socket; }

// "http://IFACE:PORT"; nothing when iface or port is unset.
std::optional<std::string> server_dat_make_url(const server_dat& c);
// Stamps the last access with now. Given no record it prints the call chain
// and the ERROR line and changes nothing.
void server_dat_update_last_access(const conn_ptr& c);
// "http://HOST:PORT" of a server address.
std::optional<std::string> make_server_url(const std::optional<std::pair<std::string, int>>& hp);

// The run's record in a connection table (null: the process default);
// null when there is none.
conn_ptr get_conn(const std::shared_ptr<common::RemoteTable>& remote, int run_id);

// How long a server keeps an idle keep-alive connection open, in seconds;
// a client does not send on a connection idle for nearly that long.
// Short, because a server's shutdown waits for its open connections.
inline constexpr double server_keep_alive_seconds = 2;

// The bound of connect, read and write of every exchange, in seconds.
extern std::atomic<double> exchange_timeout;

// *http-mutex*: one request at a time leaves the process.
extern std::mutex http_mutex;

// http-transport:client-api-send-receive: one request; returns (#t result).
// A failure on the way, or a status without a result, prints the two
// WARNING lines, removes the run's entry from `remote` and raises commfail.
// A command that failed on the server raises rmt::server_failure after the
// three ERROR lines. No record: the FATAL line and zv::Fatal (status 1).
zv::Value client_api_send_receive(int run_id, const conn_ptr& conn, std::string_view cmd,
                                  const zv::ValueList& params,
                                  const std::shared_ptr<common::RemoteTable>& remote = nullptr);
// The same with the parameters sent as they are (normally a list).
zv::Value client_api_send_receive_value(
    int run_id, const conn_ptr& conn, std::string_view cmd, const zv::Value& params,
    const std::shared_ptr<common::RemoteTable>& remote = nullptr);

// http-transport:close-connections: true when the run has a record in the
// default table; the entry stays. The process's kept connection stays open
// for its next request.
bool close_connections(int run_id);

// Closes the process's kept connections to every server; the next request
// opens a new one.
void close_kept_connections();

// --- request accounting ------------------------------------------------------
// The unit's start-up values: nothing counted, next clean-up due now.
void client_startup();
bool get_time_to_cleanup();
void inc_requests_count();
void dec_requests_count(const std::function<void()>& proc);
// Returns with http_mutex held; the same thread then calls
// dec_requests_count_and_close_all_connections, which releases it.
void inc_requests_and_prep_to_close_all_connections();
void dec_requests_count_and_close_all_connections();
int requests_in_progress();

}  // namespace http_transport
