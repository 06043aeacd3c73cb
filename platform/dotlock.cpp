#include "platform/dotlock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/machine.hpp"
#include "platform/text.hpp"

namespace zv::dotlock {

namespace {

// "HOST PID MACHINE": the machine (boot and PID namespace) tells whether
// the pid can be checked from here.
std::string own_tag() {
  return zv::host_name() + " " + std::to_string(getpid()) + " " + zv::machine_id();
}

std::string read_tag(const std::string& lp) {
  std::ifstream in(lp);
  std::string tag;
  std::getline(in, tag);
  return tag;
}

// Creates lp holding our tag, only when no such file exists. The tag is
// written to a private file first and linked into place, so a lock file is
// never seen without its tag. False with errno EEXIST when somebody holds it.
bool try_create(const std::string& lp) {
  static std::atomic<unsigned> serial{0};
  const std::string tag = own_tag() + "\n";
  const std::string tmp = lp + "." + zv::host_name() + "." + std::to_string(getpid()) + "." +
                          std::to_string(serial++) + ".tag";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, tag.data(), tag.size()) == static_cast<ssize_t>(tag.size());
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    errno = EIO;
    return false;
  }
  const bool linked = ::link(tmp.c_str(), lp.c_str()) == 0;
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked) return true;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) {
    errno = err;
    return false;
  }
  // A file system without hard links: exclusive creation, then the tag.
  fd = ::open(lp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  ssize_t w = ::write(fd, tag.data(), tag.size());
  (void)w;
  ::close(fd);
  return true;
}

enum class Verdict { absent, live, stale, young };

// What the lock file at lp says about its holder. A live process of this
// machine keeps its lock whatever its age; a holder that cannot be checked is
// judged by the file's age on the system clock. Tag and age are read from
// one open file, so a lock replaced meanwhile is never judged by the tag of
// one file and the age of another.
Verdict judge(const std::string& lp, double stale_after) {
  int fd = ::open(lp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Verdict::absent : Verdict::young;
  struct stat st {};
  char buf[300];
  ssize_t n = ::fstat(fd, &st) == 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
  ::close(fd);
  if (n < 0) return Verdict::young;
  std::istringstream is(std::string(buf, static_cast<std::size_t>(n)));
  std::string host, machine;
  long pid = 0;
  if (is >> host >> pid >> machine && zv::is_this_machine(host, machine) && pid > 0) {
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return Verdict::live;
    if (errno == ESRCH) return Verdict::stale;
  }
  const double mtime =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return zv::clock::now() - mtime > stale_after ? Verdict::stale : Verdict::young;
}

// Removes a lock file only when it holds our tag.
void remove_own(const std::string& lp) {
  if (read_tag(lp) == own_tag()) ::unlink(lp.c_str());
}

// The age past which the short break lock of a holder that cannot be checked
// is itself broken: its holder is in it only for a few file operations.
constexpr double break_lock_stale_after = 5.0;

// Breaks the lock at lp and takes it, under the short lock lp.break, so that
// of several waiters that judged it stale only one removes it; the others
// find the new holder alive when they judge again under the same lock. Only
// the holder of the break lock removes lp, and only after judging it again
// under that lock. True when we hold lp afterwards.
bool break_and_take(const std::string& lp, const Options& opts, bool waited_out) {
  const std::string bp = lp + ".break";
  if (!try_create(bp)) {
    // A breaker that died inside this short section leaves its lock behind.
    if (errno == EEXIST && judge(bp, break_lock_stale_after) == Verdict::stale) {
      std::string tag = read_tag(bp);
      // Removed only while it is still the one judged.
      if (!tag.empty() && judge(bp, break_lock_stale_after) == Verdict::stale &&
          read_tag(bp) == tag)
        ::unlink(bp.c_str());
    }
    return false;
  }
  bool taken = false;
  const Verdict v = judge(lp, opts.stale_after);
  if (v == Verdict::stale || (waited_out && v == Verdict::young)) ::unlink(lp.c_str());
  if (v != Verdict::live && !(v == Verdict::young && !waited_out)) taken = try_create(lp);
  remove_own(bp);
  return taken;
}

}  // namespace

std::string lock_path(const std::string& path) { return path + ".lock"; }

bool obtain(const std::string& path, const Options& opts) {
  const std::string lp = lock_path(path);
  double waited = 0;
  for (;;) {
    if (try_create(lp)) return true;
    if (errno != EEXIST) return false;
    const bool waited_out = waited >= opts.max_wait;
    const Verdict v = judge(lp, opts.stale_after);
    if (v == Verdict::live && waited_out) return false;
    if (v == Verdict::stale || (waited_out && v == Verdict::young)) {
      if (break_and_take(lp, opts, waited_out)) return true;
      waited = 0;
    }
    zv::clock::sleep(opts.poll);
    waited += opts.poll;
  }
}

void release(const std::string& path) { remove_own(lock_path(path)); }

Guard::Guard(std::string path, const Options& opts)
    : path_(std::move(path)), held_(obtain(path_, opts)) {}

Guard::~Guard() { release(); }

void Guard::release() {
  if (held_) dotlock::release(path_);
  held_ = false;
}

}  // namespace zv::dotlock
