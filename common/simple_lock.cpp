#include "common/simple_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/clock.hpp"

namespace common {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_key(const std::string& path, const std::string& key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot write lock file " + path);
  std::string line = key + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    errno = err;
    fail("cannot write lock file " + path);
  }
}

}  // namespace

std::string simple_lock_key() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + "-" + std::to_string(::getpid());
}

std::function<void()> simple_lock_before_takeover;

namespace {

// A name of this process's own beside the lock; the count tells its threads
// apart.
std::string own_name(const std::string& path, const std::string& key, const char* what) {
  static std::atomic<unsigned> count{0};
  return path + "." + key + "." + std::to_string(count++) + what;
}

bool is_stale(const struct stat& st, double expire_time) {
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return zv::clock::now() - mtime > expire_time;
}

enum class Takeover { gone, cannot };

// Takes a stale lock file out of the way. Removing it by its name would
// remove whatever is there by then: a competitor may have removed the stale
// file and taken the lock meanwhile. So the file is first renamed to a name
// of our own, which only one process can do to one file, and only removed
// when it is still stale; a young one goes back to its holder.
Takeover take_stale(const std::string& path, double expire_time) {
  const std::string mine = own_name(path, simple_lock_key(), ".stale");
  if (::rename(path.c_str(), mine.c_str()) != 0)
    return errno == ENOENT ? Takeover::gone : Takeover::cannot;
  struct stat st;
  if (::lstat(mine.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_stale(st, expire_time)) {
    ::unlink(mine.c_str());
    return Takeover::gone;
  }
  // Back where it was, unless a lock was made there meanwhile: its maker
  // has read its own key back already, and would lose a lock it holds.
  if (::link(mine.c_str(), path.c_str()) == 0 || errno == EEXIST)
    ::unlink(mine.c_str());
  else
    ::rename(mine.c_str(), path.c_str());
  return Takeover::gone;
}

}  // namespace

bool simple_file_lock(const std::string& path, double expire_time) {
  // Each round takes one stale file away; a file that keeps turning up
  // stale (clocks far apart) ends the attempt instead of looping.
  for (int round = 0; round < 16; ++round) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (!is_stale(st, expire_time)) return false;
      // Only a file is a lock that can be taken over.
      if (!S_ISREG(st.st_mode)) return false;
      if (simple_lock_before_takeover) simple_lock_before_takeover();
      if (take_stale(path, expire_time) == Takeover::cannot) return false;
      continue;
    }
    if (errno != ENOENT) fail("cannot look at lock file " + path);

    // The key goes into a file of this process's own, which is then linked
    // to the lock's name: the link is made whole or not at all, and fails
    // when another process's file is there, so no competitor's key can
    // replace ours after it and no timed wait is needed before the read-back.
    const std::string key = simple_lock_key();
    const std::string mine = own_name(path, key, ".new");
    write_key(mine, key);
    const int linked = ::link(mine.c_str(), path.c_str());
    const int link_errno = errno;
    ::unlink(mine.c_str());
    if (linked != 0) {
      if (link_errno == EEXIST) continue;  // taken meanwhile: judged like any other
      // A file system without links: an exclusive create of the name itself.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        fail("cannot write lock file " + path);
      }
      const std::string line = key + "\n";
      const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(fd);
      if (!whole) fail("cannot write lock file " + path);
    }
    std::ifstream in(path);
    std::string first;
    if (!in || !std::getline(in, first)) return false;
    return first == key;
  }
  return false;
}

void simple_file_release_lock(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove lock file " + path);
}

}  // namespace common
