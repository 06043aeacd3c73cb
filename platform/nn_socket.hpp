// A nanomsg socket carrying text messages, closed when it goes out of scope.
#pragma once

#include <nanomsg/nn.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace zv::nn {

// The messaging library's functions, loaded on the first use: most
// processes (every launched test) never use it, and binding its symbols at
// each start cost them a part of a millisecond. A library that cannot be
// loaded ends the process (an ERROR line and a Fatal).
struct Functions {
  decltype(&::nn_bind) nn_bind = nullptr;
  decltype(&::nn_close) nn_close = nullptr;
  decltype(&::nn_connect) nn_connect = nullptr;
  decltype(&::nn_errno) nn_errno = nullptr;
  decltype(&::nn_freemsg) nn_freemsg = nullptr;
  decltype(&::nn_recv) nn_recv = nullptr;
  decltype(&::nn_send) nn_send = nullptr;
  decltype(&::nn_setsockopt) nn_setsockopt = nullptr;
  decltype(&::nn_socket) nn_socket = nullptr;
  decltype(&::nn_strerror) nn_strerror = nullptr;
};
const Functions& functions();

// A failed socket call; `code` is the nanomsg error number.
class SocketError : public std::runtime_error {
 public:
  SocketError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
  int code;
};

class Socket {
 public:
  // protocol: NN_REP or NN_REQ (domain AF_SP). A REQ socket never resends a
  // request on its own: a slow answer must not turn into a second request.
  explicit Socket(int protocol);
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int bind(const std::string& address);     // returns the endpoint id
  int connect(const std::string& address);  // returns the endpoint id
  void set_receive_timeout(std::chrono::milliseconds timeout);
  void set_send_timeout(std::chrono::milliseconds timeout);
  // The largest message taken; bigger ones are dropped by the library.
  void set_receive_max_size(int bytes);
  void send(const std::string& text);
  // The next message; nullopt when the receive timeout passed first.
  std::optional<std::string> receive();
  void close();
  int fd() const { return fd_; }
  // Takes over an open socket, which it then closes.
  static Socket adopt(int fd) {
    Socket s;
    s.fd_ = fd;
    return s;
  }
  // Hands the socket over; this object no longer closes it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  Socket() = default;
  int fd_ = -1;
};

// One request on a fresh REQ socket to `address` and its reply; nullopt
// when no reply came within `timeout`.
std::optional<std::string> request(const std::string& address, const std::string& text,
                                   std::chrono::milliseconds timeout);

// The text of a nanomsg error number.
std::string socket_error_text(int code);

}  // namespace zv::nn
