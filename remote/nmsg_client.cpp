/*
 * Sends commands to a server over a nanomsg REQ socket and sorts each reply into a result, a
 * server failure or a timeout. client_connect opens the socket through ping_socket and leaves its
 * descriptor in the connection record; client_api_send_receive takes it from there under the
 * process-wide request lock. Both paths go through client_api_send_receive_raw. A timeout on a
 * recorded connection closes its socket and removes the run's entry from the default table, so the
 * caller has to connect again.
 */
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <mutex>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/encoding.hpp"
#include "platform/clock.hpp"
#include "platform/nn_socket.hpp"
#include "remote/api.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/rmt.hpp"
#include "stores/identity.hpp"

namespace nmsg_transport {

using zv::Value;

namespace {

// Replies that carry no result of the command: the server refused the key,
// was shutting down or could not read the request.
bool is_refusal(const Value& r) {
  // The shape is (#f #f text). A command that failed has its detail in second place instead and is
  // raised as a server failure.
  return r.is_vector() && r.size() == 3 && r[0].is_false() && r[1].is_false() && r[2].is_text();
}

[[noreturn]] void server_failed(const Value& reply) {
  rmt::raise_server_failure(reply.size() > 1 ? reply[1] : Value(false), Value(false),
                            "nmsg-transport:client-api-send-receive-raw");
}

}  // namespace

zv::nn::Socket req_socket(const std::string& host, int port) {
  zv::nn::Socket s(NN_REQ);
  s.set_receive_max_size(client_max_message);
  s.connect("tcp://" + host + ":" + std::to_string(port));
  return s;
}

// The bound is cut to whole seconds, and a negative one counts as 0. With 2.9, t is 2: sending may
// take 3000 ms, and receiving gives up after three silent waits of one second, at count 0, 1 and
// 2.
Value client_api_send_receive_raw(int socket, const Value& indat, double timeout_s) {
  if (socket < 0) throw timeout();
  const int t = timeout_s < 0 ? 0 : static_cast<int>(timeout_s);
  int one_second = 1000, send_ms = (t + 1) * 1000;
  // Never resent: a slow reply must not run a write twice.
  int never = INT_MAX;
  zv::nn::functions().nn_setsockopt(socket, NN_REQ, NN_REQ_RESEND_IVL, &never, sizeof never);
  zv::nn::functions().nn_setsockopt(socket, NN_SOL_SOCKET, NN_RCVTIMEO, &one_second,
                                    sizeof one_second);
  zv::nn::functions().nn_setsockopt(socket, NN_SOL_SOCKET, NN_SNDTIMEO, &send_ms, sizeof send_ms);
  const std::string text = db::encode_text(indat, "nmsg");
  for (;;) {
    if (zv::nn::functions().nn_send(socket, text.data(), text.size(), 0) >= 0) break;
    if (zv::nn::functions().nn_errno() != EINTR) throw timeout();
  }
  std::string got;
  for (int count = 0;; ++count) {
    // With NN_MSG the library allocates the buffer, so the bytes are copied out before nn_freemsg
    // gives it back.
    char* buf = nullptr;
    const int n = zv::nn::functions().nn_recv(socket, &buf, NN_MSG, 0);
    if (n >= 0) {
      got.assign(buf, static_cast<std::size_t>(n));
      zv::nn::functions().nn_freemsg(buf);
      break;
    }
    const int e = zv::nn::functions().nn_errno();
    if (e == EINTR) {
      // Cancels the loop's increment, so a wait cut short by a signal does not use up one of the
      // seconds.
      --count;
      continue;
    }
    if (e != ETIMEDOUT && e != EAGAIN) throw timeout();
    debug::print_info(1, "send-receive-raw, still waiting after ", count, " seconds...");
    if (count >= t) {
      std::cout << "timeout waiting for ping" << std::endl;
      throw timeout();
    }
  }
  db::DecodeBounds bounds;
  bounds.max_inflated = static_cast<std::size_t>(client_max_message);
  auto reply = db::decode_text(got, "nmsg", nullptr, bounds);
  // An answer we cannot read, or one without a result, is a failed exchange.
  if (!reply || !reply->is_vector() || reply->size() < 2 || is_refusal(*reply)) throw timeout();
  if ((*reply)[0].is_true()) return *reply;
  server_failed(*reply);
}

// Returns the connected socket so that the caller can go on using it. Without an expected key any
// successful reply will do; with one, the second element of the reply must equal it.
std::optional<zv::nn::Socket> ping_socket(const std::optional<std::string>& hostn, int port,
                                          const ping_options& o) {
  const std::string host = !hostn || *hostn == "-" ? stores::host_name() : *hostn;
  zv::nn::Socket req = req_socket(host, port);
  bool success = true;
  Value key(false);
  try {
    const Value reply = client_api_send_receive_raw(
        req.fd(), Value::vector({Value("ping"), o.our_key, Value(o.key)}), o.timeout);
    key = reply[1];
  } catch (const timeout&) {
    success = false;
  }
  const bool equal = o.expected_key && key == *o.expected_key;
  debug::print(0, "success=", success, ", key=", key,
               ", expected-key=", o.expected_key ? *o.expected_key : Value(false), ", equal? ",
               equal);
  if (success && (!o.expected_key || equal)) return req;
  return std::nullopt;
}

bool ping(const std::optional<std::string>& host, int port, const ping_options& options) {
  return ping_socket(host, port, options).has_value();
}

// A record comes back even when the ping failed. Its socket is then -1, and a send on it throws
// timeout at once. On success release() hands the descriptor to the record, and close_socket must
// end it.
http_transport::conn_ptr client_connect(const std::string& iface, int port,
                                        const zelvar::area& area) {
  ping_options o;
  o.key = api::server_key(area).value_or("");
  auto socket = ping_socket(iface, port, o);
  auto c = http_transport::make_server_dat();
  c->kind = http_transport::transport_kind::nmsg;
  c->iface = iface;
  c->port = port;
  c->last_access = zv::clock::now_seconds();
  c->socket = socket ? socket->release() : -1;
  c->key = o.key;
  return c;
}

void close_socket(const http_transport::conn_ptr& conn) {
  if (!conn || conn->socket < 0) return;
  // The local wrapper takes the descriptor back and closes it on leaving; the -1 makes a second
  // call do nothing.
  zv::nn::Socket owned = zv::nn::Socket::adopt(conn->socket);
  conn->socket = -1;
}

Value client_api_send_receive(int run_id, const http_transport::conn_ptr& conn,
                              std::string_view cmd, const Value& params, double timeout_s) {
  // Held for the whole exchange, because a REQ socket carries one request and its reply at a time.
  std::lock_guard lock(http_transport::http_mutex);
  const int socket = conn ? conn->socket : -1;
  const std::string key = conn ? conn->key : std::string();
  try {
    return client_api_send_receive_raw(socket, Value::vector({Value(cmd), params, Value(key)}),
                                       timeout_s);
  } catch (const timeout&) {
    // The request may still be answered: this socket must not be asked again.
    close_socket(conn);
    common::del_remote(nullptr, run_id);
    throw;
  }
}

}  // namespace nmsg_transport
