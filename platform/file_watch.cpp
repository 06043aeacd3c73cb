#include "platform/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/clock.hpp"

namespace zv {

namespace {

// A commit in the rollback journal's mode ends with the journal's deletion
// (the writer's last page write comes before its sync and the deletion, and
// a reader woken by that write still finds the old state): the deletion is a
// notice too.
constexpr std::uint32_t watched = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;

}  // namespace

FileWatch::FileWatch(const std::string& path, bool one_notice) : one_notice_(one_notice) {
  const auto slash = path.rfind('/');
  dir_ = slash == std::string::npos ? "." : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  wd_ = ::inotify_add_watch(fd_, dir_.c_str(), watched | (one_notice_ ? IN_ONESHOT : 0));
  if (wd_ < 0) {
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
  bool ours = false, any = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      // The end of a watch (one that gave its one notice) is no change.
      if (!(e->mask & IN_IGNORED)) any = true;
      if (e->len > 0) {
        const std::string file = e->name;
        if (file == name_ || file == name_ + "-wal") ours = true;
        if ((e->mask & IN_DELETE) && file == name_ + "-journal") ours = true;
      }
      if (e->mask & IN_Q_OVERFLOW) ours = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  if (!one_notice_ || !any) return ours;
  // Watched again before the caller looks at the file: a change from now on
  // gives a notice, and one before is there for the caller to see. The old
  // watch is taken away first: the kernel may not have ended it yet after
  // its notice, and would then end the renewed one.
  ::inotify_rm_watch(fd_, wd_);
  const int wd = ::inotify_add_watch(fd_, dir_.c_str(), watched | IN_ONESHOT);
  if (wd >= 0) wd_ = wd;
  return true;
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
