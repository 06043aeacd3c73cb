#include "platform/dotlock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/clock.hpp"

namespace zv::dotlock {

namespace {

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

std::string own_tag() { return host_name() + " " + std::to_string(getpid()); }

std::string read_tag(const std::string& lp) {
  std::ifstream in(lp);
  std::string tag;
  std::getline(in, tag);
  return tag;
}

// A lock whose holder is known to be gone, or that is simply too old.
bool is_stale(const std::string& lp, double stale_after) {
  std::string tag = read_tag(lp);
  std::istringstream is(tag);
  std::string host;
  long pid = 0;
  if (is >> host >> pid && host == host_name() && pid > 0) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  }
  struct stat st {};
  if (stat(lp.c_str(), &st) != 0) return false;
  return std::difftime(std::time(nullptr), st.st_mtime) > stale_after;
}

bool try_create(const std::string& lp) {
  int fd = ::open(lp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  std::string tag = own_tag() + "\n";
  ssize_t w = ::write(fd, tag.data(), tag.size());
  (void)w;
  ::close(fd);
  return true;
}

}  // namespace

std::string lock_path(const std::string& path) { return path + ".lock"; }

bool obtain(const std::string& path, const Options& opts) {
  const std::string lp = lock_path(path);
  double waited = 0;
  for (;;) {
    if (try_create(lp)) return true;
    if (errno != EEXIST) return false;
    if (waited >= opts.max_wait || is_stale(lp, opts.stale_after)) {
      // Break the lock; if another waiter breaks and retakes it first, our
      // O_EXCL attempt fails and we wait again.
      ::unlink(lp.c_str());
      if (try_create(lp)) return true;
      if (errno != EEXIST) return false;
      waited = 0;
    }
    zv::clock::sleep(opts.poll);
    waited += opts.poll;
  }
}

void release(const std::string& path) {
  const std::string lp = lock_path(path);
  if (read_tag(lp) == own_tag()) ::unlink(lp.c_str());
}

Guard::Guard(std::string path, const Options& opts)
    : path_(std::move(path)), held_(obtain(path_, opts)) {}

Guard::~Guard() { release(); }

void Guard::release() {
  if (held_) dotlock::release(path_);
  held_ = false;
}

}  // namespace zv::dotlock
