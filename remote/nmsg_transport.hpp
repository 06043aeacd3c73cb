// The client side of the nanomsg transport: connections that hold a REQ
// socket, the ping, and the bounded exchange of one request and its reply.
// A request is #(command params key); the server checks the key first.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/zelvar.hpp"
#include "platform/nn_socket.hpp"
#include "platform/value.hpp"
#include "remote/http_transport.hpp"

namespace nmsg_transport {

// No answer in time, a failed send or receive, or an answer that is not a
// reply to us: the call path takes it as a failed call and tries again.
struct timeout : std::runtime_error {
  timeout()
      : std::runtime_error(
            "nmsg-transport:client-api-send-receive-raw timed out talking to server") {}
};

// The largest messages the client and the server take.
inline constexpr int client_max_message = 256 << 20;
inline constexpr int server_max_message = 16 << 20;
inline constexpr double default_exchange_timeout = 25;

// A REQ socket connected to tcp://HOST:PORT that never resends on its own
// and takes replies up to client_max_message.
zv::nn::Socket req_socket(const std::string& host, int port);

struct ping_options {
  double timeout = 3;
  // Given: the ping succeeds only when the server answers with it.
  std::optional<zv::Value> expected_key;
  zv::Value our_key = zv::Value(false);
  // The area key the server asks for.
  std::string key;
};

// nmsg-transport:ping with return-socket true: the open socket on success.
// A host that is nothing or "-" is this machine's host name.
std::optional<zv::nn::Socket> ping_socket(const std::optional<std::string>& host, int port,
                                          const ping_options& options);
// nmsg-transport:ping with return-socket false.
bool ping(const std::optional<std::string>& host, int port, const ping_options& options);

// nmsg-transport:client-connect: a connection, its socket slot empty when
// the opening ping failed.
http_transport::conn_ptr client_connect(const std::string& iface, int port,
                                        const zelvar::area& area);

// Closes the connection's socket; the slot is empty afterwards.
void close_socket(const http_transport::conn_ptr& conn);

// nmsg-transport:client-api-send-receive-raw on a socket: the whole reply
// when it succeeded. Waits at most timeout + 1 one-second receives. Raises
// timeout, or rmt::server_failure after the three ERROR lines.
zv::Value client_api_send_receive_raw(int socket, const zv::Value& indat,
                                      double timeout_s = default_exchange_timeout);

// nmsg-transport:client-api-send-receive: one exchange at a time in the
// process (http_transport::http_mutex). After a time-out the socket is
// closed and the run's connection leaves the default table, so a late
// reply is never taken for a later request.
zv::Value client_api_send_receive(int run_id, const http_transport::conn_ptr& conn,
                                  std::string_view cmd, const zv::Value& params,
                                  double timeout_s = default_exchange_timeout);

}  // namespace nmsg_transport
