/*
 * Moves whole frames over sockets with recv and send, either of which may handle only part of the
 * data at a time. read_frame takes the nine header bytes through read_exact, checks them, and only
 * then makes room for the body and reads it. Socket trouble comes back as a status or false, an
 * unacceptable header as a refusal text.
 */
#include "platform/rpc_wire.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/rpc.hpp"

namespace zv::rpc::wire {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ReadStatus read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return got == 0 ? ReadStatus::closed : ReadStatus::cut_short;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::timed_out;
    return got == 0 && (errno == ECONNRESET) ? ReadStatus::closed : ReadStatus::failed;
  }
  return ReadStatus::ok;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return here instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

void set_timeouts(int fd, int timeout_ms) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 microseconds; 0 turns the time-outs off.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Frame read_frame(int fd) {
  Frame f;
  char header[frame_header_size];
  f.status = read_exact(fd, header, sizeof header);
  if (f.status != ReadStatus::ok) return f;
  if (std::string_view(header, 4) != frame_magic) {
    f.refusal = "bad frame: wrong magic";
    return f;
  }
  auto version = static_cast<std::uint8_t>(header[4]);
  if (version != frame_version) {
    f.refusal = fmt::format("bad frame: version {} not served", version);
    return f;
  }
  std::uint32_t length = 0;
  // Big-endian: the bytes 0, 0, 1, 2 give 258. The cast keeps bytes of 128 and above from being
  // sign-extended.
  for (int i = 5; i < 9; ++i) length = (length << 8) | static_cast<std::uint8_t>(header[i]);
  if (length > max_payload) {
    f.refusal = fmt::format("bad frame: length {} over the bound of {}", length, max_payload);
    return f;
  }
  f.payload.resize(length);
  f.status = length ? read_exact(fd, f.payload.data(), length) : ReadStatus::ok;
  // The header has already arrived, so a peer that ends before the body's first byte still broke
  // off mid-frame.
  if (f.status == ReadStatus::closed) f.status = ReadStatus::cut_short;
  return f;
}

}  // namespace zv::rpc::wire
