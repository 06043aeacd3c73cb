#include "platform/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "platform/clock.hpp"

namespace zv {

FileWatch::FileWatch(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  if (::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) <
      0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::take_notices() {
  if (fd_ < 0) return false;
  alignas(struct inotify_event) char buf[4096];
  bool ours = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return ours;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (e->len > 0) {
        const std::string file = e->name;
        if (file == name_ || file == name_ + "-wal") ours = true;
      }
      if (e->mask & IN_Q_OVERFLOW) ours = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
}

bool FileWatch::wait(double seconds) {
  if (fd_ < 0) {
    zv::clock::sleep(seconds);
    return false;
  }
  const double until = zv::clock::now() + seconds;
  for (;;) {
    const double left = until - zv::clock::now();
    if (left <= 0) return false;
    if (zv::clock::wait_for_fd(fd_, left) && take_notices()) return true;
  }
}

}  // namespace zv
