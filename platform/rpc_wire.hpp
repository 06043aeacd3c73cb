// Socket helpers that the RPC server and client share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::rpc::wire {

// A file descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class ReadStatus { ok, closed, cut_short, timed_out, failed };

// Reads exactly n bytes; `closed` when the peer ended before the first one.
ReadStatus read_exact(int fd, char* buf, std::size_t n);
// Writes all of the text; false when the peer is gone or the write timed out.
bool write_all(int fd, std::string_view data);

// Receive and send time-outs of a socket.
void set_timeouts(int fd, int timeout_ms);

struct Frame {
  ReadStatus status = ReadStatus::failed;
  // Set when the header itself cannot be taken (magic, version, length).
  std::string refusal;
  std::string payload;
};

// One frame, with the header checked before any of the body is read.
Frame read_frame(int fd);

}  // namespace zv::rpc::wire
