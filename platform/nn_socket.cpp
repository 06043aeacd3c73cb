#include "platform/nn_socket.hpp"

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace zv::nn {

namespace {

[[noreturn]] void fail(const std::string& what) {
  int code = nn_errno();
  throw SocketError(what + ": " + nn_strerror(code), code);
}

struct MessageFree {
  void operator()(char* p) const { nn_freemsg(p); }
};

}  // namespace

std::string socket_error_text(int code) { return nn_strerror(code); }

Socket::Socket(int protocol) {
  fd_ = nn_socket(AF_SP, protocol);
  if (fd_ < 0) fail("cannot create socket");
  if (protocol == NN_REQ) {
    int never = INT_MAX;
    if (nn_setsockopt(fd_, NN_REQ, NN_REQ_RESEND_IVL, &never, sizeof never) < 0) {
      int code = nn_errno();
      nn_close(fd_);
      fd_ = -1;
      throw SocketError(std::string("cannot set resend interval: ") + nn_strerror(code), code);
    }
  }
}

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) {
    // EINTR leaves the socket open; anything else means it is gone.
    while (nn_close(fd_) < 0 && nn_errno() == EINTR) {
    }
    fd_ = -1;
  }
}

int Socket::bind(const std::string& address) {
  int id = nn_bind(fd_, address.c_str());
  if (id < 0) fail("cannot bind " + address);
  return id;
}

int Socket::connect(const std::string& address) {
  int id = nn_connect(fd_, address.c_str());
  if (id < 0) fail("cannot connect to " + address);
  return id;
}

void Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  int ms = static_cast<int>(timeout.count());
  if (nn_setsockopt(fd_, NN_SOL_SOCKET, NN_RCVTIMEO, &ms, sizeof ms) < 0)
    fail("cannot set receive timeout");
}

void Socket::set_send_timeout(std::chrono::milliseconds timeout) {
  int ms = static_cast<int>(timeout.count());
  if (nn_setsockopt(fd_, NN_SOL_SOCKET, NN_SNDTIMEO, &ms, sizeof ms) < 0)
    fail("cannot set send timeout");
}

void Socket::set_receive_max_size(int bytes) {
  if (nn_setsockopt(fd_, NN_SOL_SOCKET, NN_RCVMAXSIZE, &bytes, sizeof bytes) < 0)
    fail("cannot set the largest message size");
}

void Socket::send(const std::string& text) {
  while (nn_send(fd_, text.data(), text.size(), 0) < 0) {
    if (nn_errno() != EINTR) fail("cannot send");
  }
}

std::optional<std::string> Socket::receive() {
  for (;;) {
    char* buf = nullptr;
    int n = nn_recv(fd_, &buf, NN_MSG, 0);
    if (n >= 0) {
      std::unique_ptr<char, MessageFree> owned(buf);
      return std::string(buf, static_cast<std::size_t>(n));
    }
    int code = nn_errno();
    if (code == EINTR) continue;
    if (code == ETIMEDOUT) return std::nullopt;
    fail("cannot receive");
  }
}

std::optional<std::string> request(const std::string& address, const std::string& text,
                                   std::chrono::milliseconds timeout) {
  Socket soc(NN_REQ);
  soc.set_receive_timeout(timeout);
  soc.connect(address);
  soc.send(text);
  return soc.receive();
}

}  // namespace zv::nn
