/*
 * Wraps nanomsg calls in a move-only socket object and turns failed calls into SocketError.
 * Library calls go through one function table, filled on the first call to functions() and then
 * shared by the whole process. Interrupted sends, receives and closes are repeated here, so EINTR
 * from them does not reach callers. request() shows the usual order: create, set the time-out,
 * connect, send, receive, with the destructor closing the socket.
 */
#include "platform/nn_socket.hpp"

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "platform/shared_lib.hpp"

namespace zv::nn {

namespace {

Functions load() {
  // The library of the interface version the programs were built against.
  const std::string file = "libnanomsg.so." + std::to_string(NN_VERSION_CURRENT - NN_VERSION_AGE);
  const char* what = "the messaging library";
  void* handle = shared_lib::open(file, what);
  Functions l;
  // The same string passes through each bind and then to check, so the outcome of all the look-ups
  // is judged in one place before the table is used.
  std::string missing;
  shared_lib::bind(handle, "nn_bind", l.nn_bind, missing);
  shared_lib::bind(handle, "nn_close", l.nn_close, missing);
  shared_lib::bind(handle, "nn_connect", l.nn_connect, missing);
  shared_lib::bind(handle, "nn_errno", l.nn_errno, missing);
  shared_lib::bind(handle, "nn_freemsg", l.nn_freemsg, missing);
  shared_lib::bind(handle, "nn_recv", l.nn_recv, missing);
  shared_lib::bind(handle, "nn_send", l.nn_send, missing);
  shared_lib::bind(handle, "nn_setsockopt", l.nn_setsockopt, missing);
  shared_lib::bind(handle, "nn_socket", l.nn_socket, missing);
  shared_lib::bind(handle, "nn_strerror", l.nn_strerror, missing);
  shared_lib::check(file, what, missing);
  return l;
}

[[noreturn]] void fail(const std::string& what) {
  // The error number is read before any other library call, which could overwrite it.
  int code = functions().nn_errno();
  throw SocketError(what + ": " + functions().nn_strerror(code), code);
}

struct MessageFree {
  void operator()(char* p) const { functions().nn_freemsg(p); }
};

}  // namespace

const Functions& functions() {
  static const Functions l = load();
  return l;
}

std::string socket_error_text(int code) { return functions().nn_strerror(code); }

Socket::Socket(int protocol) {
  fd_ = functions().nn_socket(AF_SP, protocol);
  if (fd_ < 0) fail("cannot create socket");
  if (protocol == NN_REQ) {
    // The interval is in milliseconds, so INT_MAX puts a resend off by about 24 days.
    int never = INT_MAX;
    if (functions().nn_setsockopt(fd_, NN_REQ, NN_REQ_RESEND_IVL, &never, sizeof never) < 0) {
      // The destructor does not run when a constructor throws, so the socket is closed here. The
      // error number is saved first because nn_close may change it.
      int code = functions().nn_errno();
      functions().nn_close(fd_);
      fd_ = -1;
      throw SocketError(std::string("cannot set resend interval: ") + functions().nn_strerror(code),
                        code);
    }
  }
}

Socket::~Socket() { close(); }

// The source is left at -1, which close() ignores, so one object alone closes the socket.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the socket and then keep its dead number.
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
    while (functions().nn_close(fd_) < 0 && functions().nn_errno() == EINTR) {
    }
    fd_ = -1;
  }
}

int Socket::bind(const std::string& address) {
  int id = functions().nn_bind(fd_, address.c_str());
  if (id < 0) fail("cannot bind " + address);
  return id;
}

int Socket::connect(const std::string& address) {
  int id = functions().nn_connect(fd_, address.c_str());
  if (id < 0) fail("cannot connect to " + address);
  return id;
}

void Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  // The option takes an int, so the time-out must fit one. A negative value makes nanomsg wait
  // without limit.
  int ms = static_cast<int>(timeout.count());
  if (functions().nn_setsockopt(fd_, NN_SOL_SOCKET, NN_RCVTIMEO, &ms, sizeof ms) < 0)
    fail("cannot set receive timeout");
}

void Socket::set_send_timeout(std::chrono::milliseconds timeout) {
  int ms = static_cast<int>(timeout.count());
  if (functions().nn_setsockopt(fd_, NN_SOL_SOCKET, NN_SNDTIMEO, &ms, sizeof ms) < 0)
    fail("cannot set send timeout");
}

void Socket::set_receive_max_size(int bytes) {
  if (functions().nn_setsockopt(fd_, NN_SOL_SOCKET, NN_RCVMAXSIZE, &bytes, sizeof bytes) < 0)
    fail("cannot set the largest message size");
}

void Socket::send(const std::string& text) {
  while (functions().nn_send(fd_, text.data(), text.size(), 0) < 0) {
    if (functions().nn_errno() != EINTR) fail("cannot send");
  }
}

std::optional<std::string> Socket::receive() {
  for (;;) {
    char* buf = nullptr;
    int n = functions().nn_recv(fd_, &buf, NN_MSG, 0);
    if (n >= 0) {
      // With NN_MSG the library allocates the buffer. The guard frees it even if building the
      // string throws.
      std::unique_ptr<char, MessageFree> owned(buf);
      // The length is given explicitly, so zero bytes inside a message survive, and an empty
      // message gives an empty string, not nullopt.
      return std::string(buf, static_cast<std::size_t>(n));
    }
    int code = functions().nn_errno();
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
