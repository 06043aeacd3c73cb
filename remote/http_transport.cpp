#include "remote/http_transport.hpp"

#include <map>
#include <memory>
#include <utility>

#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/state.hpp"
#include "db/encoding.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "remote/api.hpp"
#include "remote/http_client.hpp"
#include "remote/rmt.hpp"

namespace http_transport {

using zv::Value;

std::atomic<double> exchange_timeout{45.0};
std::mutex http_mutex;

namespace {

// Both under http_mutex.
int http_requests_in_progress = 0;
std::int64_t http_connections_next_cleanup = zv::clock::now_seconds();

[[noreturn]] void fail(int run_id, const server_dat& c, const std::string& message,
                       const std::shared_ptr<common::RemoteTable>& remote) {
  debug::print(0, "WARNING: failure in with-input-from-request to ", c.api_url.value_or("?"), ".");
  debug::print(0, " message: ", message);
  common::del_remote(remote, run_id);
  throw commfail(message);
}

// The process keeps one keep-alive connection to each server it talks to,
// for all its threads (a request holds http_mutex from its start to its
// answer). A connection is opened again only after an error, or when it has
// been idle for so long that the server may be closing it.
struct Kept {
  std::unique_ptr<http_module::Connection> connection;
  double last_use = 0;
};
std::map<std::pair<std::string, int>, Kept> kept_connections;  // guarded by http_mutex

http_module::Connection& kept_connection(const std::string& host, int port) {
  Kept& k = kept_connections[{host, port}];
  if (k.connection && zv::clock::now() - k.last_use > server_keep_alive_seconds - 1.0)
    k.connection.reset();
  if (!k.connection) k.connection = http_client::connect(host, port);
  return *k.connection;
}

void note_kept_use(const std::string& host, int port) {
  kept_connections[{host, port}].last_use = zv::clock::now();
}

void forget_kept_connection(const std::string& host, int port) {
  kept_connections.erase({host, port});
}

const db::DecodeBounds reply_bounds{zv::codec::default_inflate_limit, api::max_depth};

}  // namespace

conn_ptr make_server_dat() { return std::make_shared<server_dat>(); }

conn_ptr client_connect(const std::string& iface, int port, const zelvar::area& area) {
  auto c = std::make_shared<server_dat>();
  c->kind = transport_kind::http;
  c->iface = iface;
  c->port = port;
  c->api_uri = uri{"http", iface, port, "/api"};
  c->api_url = "http://" + iface + ":" + std::to_string(port) + "/api";
  c->api_req = prepared_request{"POST", *c->api_uri};
  c->last_access = zv::clock::now_seconds();
  c->key = api::server_key(area).value_or("");
  return c;
}

std::optional<std::string> server_dat_make_url(const server_dat& c) {
  if (!c.iface || !c.port) return std::nullopt;
  return "http://" + *c.iface + ":" + std::to_string(*c.port);
}

void server_dat_update_last_access(const conn_ptr& c) {
  if (!c) {
    debug::print(0, "  called from http-transport:server-dat-update-last-access");
    debug::print(0,
                 "ERROR: call to http-transport:server-dat-update-last-access with non-vector!!");
    return;
  }
  c->last_access = zv::clock::now_seconds();
}

std::optional<std::string> make_server_url(const std::optional<std::pair<std::string, int>>& hp) {
  if (!hp) return std::nullopt;
  return "http://" + hp->first + ":" + std::to_string(hp->second);
}

conn_ptr get_conn(const std::shared_ptr<common::RemoteTable>& remote, int run_id) {
  // Only the remote layer stores entries, and every one is a server_dat.
  return std::static_pointer_cast<server_dat>(common::get_remote(remote, run_id));
}

Value client_api_send_receive(int run_id, const conn_ptr& conn, std::string_view cmd,
                              const zv::ValueList& params,
                              const std::shared_ptr<common::RemoteTable>& remote) {
  return client_api_send_receive_value(run_id, conn, cmd, Value::list(params), remote);
}

Value client_api_send_receive_value(int run_id, const conn_ptr& conn, std::string_view cmd,
                                    const Value& params_v,
                                    const std::shared_ptr<common::RemoteTable>& remote) {
  if (!conn || !conn->api_req) {
    debug::print(0,
                 "FATAL ERROR: http-transport:client-api-send-receive called with no server info");
    throw zv::Fatal("http-transport:client-api-send-receive called with no server info", 1);
  }
  const prepared_request& req = *conn->api_req;
  const std::string encoded = db::encode_text(params_v);
  debug::print_info(11, "fullurl=", conn->api_url.value_or(""), ", cmd=", cmd,
                    ", params=", params_v, ", run-id=", run_id, "\n");
  http_module::Answer res;
  {
    std::lock_guard lock(http_mutex);
    // The process's kept connection to the server; a request is never
    // repeated by the connection itself.
    http_module::Connection* kept = &kept_connection(req.target.host, req.target.port);
    {
      const common::SigpipeHeld no_pipe_signal;
      res = kept->post_form(req.target.path,
                            {{"key", conn->key}, {"cmd", std::string(cmd)}, {"params", encoded}},
                            exchange_timeout.load());
      // After an error the next request opens a new connection; after a
      // kill-server too, so that the server's shutdown does not wait for it.
      if (!res.ok || cmd == "kill-server")
        forget_kept_connection(req.target.host, req.target.port);
      else
        note_kept_use(req.target.host, req.target.port);
    }
  }
  if (!res.ok) fail(run_id, *conn, res.error, remote);
  const int status = res.status;
  if (status != 200 && status != 400 && status != 422)
    fail(run_id, *conn, "the server answered with HTTP status " + std::to_string(status), remote);
  std::string why;
  auto decoded = db::decode_text(res.body, "http", &why, reply_bounds);
  if (!decoded) throw std::runtime_error("cannot read the answer of the server: " + why);
  if (status == 200) {
    Value reply = Value::vector({true, std::move(*decoded)});
    debug::print_info(11, "got res=", reply);
    return reply;
  }
  // The command failed on the server: its detail is (error trace request).
  rmt::raise_server_failure(*decoded, Value::vector({Value(cmd), params_v}),
                            "http-transport:client-api-send-receive");
}

bool close_connections(int run_id) { return get_conn(nullptr, run_id) != nullptr; }

void close_kept_connections() {
  std::lock_guard lock(http_mutex);
  kept_connections.clear();
}

void client_startup() {
  std::lock_guard lock(http_mutex);
  http_requests_in_progress = 0;
  http_connections_next_cleanup = zv::clock::now_seconds();
}

bool get_time_to_cleanup() {
  std::lock_guard lock(http_mutex);
  return zv::clock::now_seconds() > http_connections_next_cleanup;
}

void inc_requests_count() {
  bool crowded = false;
  {
    std::lock_guard lock(http_mutex);
    crowded = ++http_requests_in_progress > 5;
  }
  if (crowded) {
    debug::print_info(0, "Whoa there buddy, ease up...");
    // Paused outside the lock, so the other requests go on meanwhile.
    zv::clock::sleep(1.0);
  }
}

void dec_requests_count(const std::function<void()>& proc) {
  std::lock_guard lock(http_mutex);
  if (proc) proc();
  --http_requests_in_progress;
}

void inc_requests_and_prep_to_close_all_connections() {
  http_mutex.lock();
  ++http_requests_in_progress;
}

void dec_requests_count_and_close_all_connections() {
  std::unique_lock lock(http_mutex, std::adopt_lock);
  --http_requests_in_progress;
  const double deadline = zv::clock::now() + 5.0;
  while (http_requests_in_progress > 0) {
    if (zv::clock::now() >= deadline) {
      debug::print(0,
                   "ERROR: requests still in progress after 5 seconds of waiting. I'm going to "
                   "pass on cleaning up http connections");
      break;
    }
    // Released while pausing, so the other counted requests can end.
    lock.unlock();
    zv::clock::sleep(0.05);
    lock.lock();
  }
  kept_connections.clear();
  http_connections_next_cleanup = zv::clock::now_seconds() + 10;
}

int requests_in_progress() {
  std::lock_guard lock(http_mutex);
  return http_requests_in_progress;
}

}  // namespace http_transport
