#include "launch/tree_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/spawn.hpp"

namespace launch {

namespace {

using common::UniqueFd;

struct Failure {
  std::string what;
};

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw Failure{what + " " + path + ": " + std::strerror(errno)};
}

// A name in the destination directory that no other writer uses.
std::string temp_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return "." + name + ".zvcp" + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

bool same_times(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void set_times(int dir_fd, const std::string& name, const struct stat& st, int flags,
               const std::string& shown) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::utimensat(dir_fd, name.c_str(), times, flags) != 0) fail("cannot set the time of", shown);
}

// A directory that this copy writes into: the owner may write it meanwhile
// (a read-only directory of an earlier copy gets its contents again), and
// it gets its final mode after its contents, in finish. A directory of
// another user keeps its mode, and the write into it reports the failure.
void open_for_writing(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    if (::fchmod(dir_fd, (st.st_mode & 07777) | S_IRWXU) != 0) {
      // Not ours to change.
    }
}

class Copier {
 public:
  Copier(const std::string& listing, const std::vector<std::string>& leave_out)
      : leave_out_(leave_out) {
    if (!listing.empty()) log_.open(listing, std::ios::app);
  }

  void copy_dir(int src_dir, int dst_dir, const std::string& rel) {
    // The entries first, so that no directory stream stays open while the
    // tree below is copied.
    std::vector<std::string> names;
    {
      const int dup = ::openat(src_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dup < 0) fail("cannot read directory", shown(rel));
      DIR* d = ::fdopendir(dup);
      if (!d) {
        ::close(dup);
        fail("cannot read directory", shown(rel));
      }
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (rel.empty() && std::find(leave_out_.begin(), leave_out_.end(), n) != leave_out_.end())
          continue;
        names.push_back(n);
      }
      ::closedir(d);
    }
    for (const auto& name : names) copy_entry(src_dir, dst_dir, name, rel + name);
  }

  void copy_entry(int src_dir, int dst_dir, const std::string& name, const std::string& rel) {
    struct stat st;
    if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      fail("cannot read", shown(rel));
    struct stat old;
    const bool have_old = ::fstatat(dst_dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (S_ISDIR(st.st_mode)) {
      if (have_old && !S_ISDIR(old.st_mode) && ::unlinkat(dst_dir, name.c_str(), 0) != 0)
        fail("cannot replace", shown(rel));
      if ((!have_old || !S_ISDIR(old.st_mode)) && ::mkdirat(dst_dir, name.c_str(), 0700) != 0)
        fail("cannot create directory", shown(rel));
      list(rel + "/");
      UniqueFd from(
          ::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!from) fail("cannot open directory", shown(rel));
      UniqueFd to(::openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!to) fail("cannot open directory", shown(rel));
      open_for_writing(to.get());
      copy_dir(from.get(), to.get(), rel + "/");
      finish(to.get(), st, rel);
    } else if (S_ISREG(st.st_mode)) {
      // Another user's copy whose mode differs is replaced: its mode is not ours to change.
      const bool mode_ours =
          old.st_uid == ::geteuid() || (old.st_mode & 07777) == (st.st_mode & 07777);
      if (have_old && S_ISREG(old.st_mode) && old.st_size == st.st_size && same_times(old, st) &&
          mode_ours) {
        UniqueFd to(::openat(dst_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (to) finish(to.get(), st, rel);
        return;
      }
      copy_file(src_dir, dst_dir, name, st, rel);
    } else if (S_ISLNK(st.st_mode)) {
      copy_link(src_dir, dst_dir, name, st, have_old ? &old : nullptr, rel);
    }
    // Devices, pipes and sockets are not copied, as an ordinary user's
    // archive copy leaves them out.
  }

  void copy_file(int src_dir, int dst_dir, const std::string& name, const struct stat& st,
                 const std::string& rel) {
    UniqueFd from(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) fail("cannot read", shown(rel));
    const std::string tmp = temp_name(name);
    UniqueFd to(
        ::openat(dst_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) fail("cannot create", shown(rel));
    try {
      char buf[1 << 16];
      for (;;) {
        const ssize_t n = ::read(from.get(), buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          fail("cannot read", shown(rel));
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(to.get(), buf + done, static_cast<std::size_t>(n - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", shown(rel));
          }
          done += w;
        }
      }
      finish(to.get(), st, rel);
      if (::renameat(dst_dir, tmp.c_str(), dst_dir, name.c_str()) != 0)
        fail("cannot put in place", shown(rel));
    } catch (...) {
      ::unlinkat(dst_dir, tmp.c_str(), 0);
      throw;
    }
    list(rel);
  }

  void copy_link(int src_dir, int dst_dir, const std::string& name, const struct stat& st,
                 const struct stat* old, const std::string& rel) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n;
    while ((n = ::readlinkat(src_dir, name.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(n) == target.size())
      target.resize(target.size() * 2);
    if (n < 0) fail("cannot read link", shown(rel));
    target.resize(static_cast<std::size_t>(n));
    if (old && S_ISLNK(old->st_mode)) {
      std::string have(target.size() + 1, '\0');
      const ssize_t m = ::readlinkat(dst_dir, name.c_str(), have.data(), have.size());
      if (m == static_cast<ssize_t>(target.size()) && have.compare(0, target.size(), target) == 0) {
        set_times(dst_dir, name, st, AT_SYMLINK_NOFOLLOW, shown(rel));
        return;
      }
    }
    if (old && S_ISDIR(old->st_mode)) {
      // A directory where the source has a link: rsync leaves a non-empty one.
      if (::unlinkat(dst_dir, name.c_str(), AT_REMOVEDIR) != 0) return;
    }
    const std::string tmp = temp_name(name);
    if (::symlinkat(target.c_str(), dst_dir, tmp.c_str()) != 0)
      fail("cannot create link", shown(rel));
    try {
      set_times(dst_dir, tmp, st, AT_SYMLINK_NOFOLLOW, shown(rel));
      if (::renameat(dst_dir, tmp.c_str(), dst_dir, name.c_str()) != 0)
        fail("cannot put in place", shown(rel));
    } catch (...) {
      ::unlinkat(dst_dir, tmp.c_str(), 0);
      throw;
    }
    list(rel + " -> " + target);
  }

  // Mode, group (where this user may give it) and time of an open file or
  // directory, set last so that writing into a directory does not move its time.
  void finish(int fd, const struct stat& st, const std::string& rel) {
    if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      // Not a group of this user: the file keeps the user's own.
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0 && !others(fd))
      fail("cannot set the mode of", shown(rel));
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(fd, times) != 0 && !others(fd)) fail("cannot set the time of", shown(rel));
  }

  // In a shared work area an entry an earlier copy of another user left in
  // place (an unchanged file, a directory) is not this user's to give a mode
  // or a time; its contents are the source's all the same, so the copy goes on.
  static bool others(int fd) {
    if (errno != EPERM) return false;
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_uid != ::geteuid();
  }

  std::string shown(const std::string& rel) const { return rel.empty() ? "." : rel; }

 private:
  void list(const std::string& line) {
    if (log_) log_ << line << '\n';
  }

  std::vector<std::string> leave_out_;
  std::ofstream log_;
};

}  // namespace

std::optional<std::string> copy_tree(const std::string& src, const std::string& dst,
                                     const std::string& listing,
                                     const std::vector<std::string>& leave_out) {
  try {
    UniqueFd from(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from) fail("cannot open directory", src);
    struct stat st;
    if (::fstat(from.get(), &st) != 0) fail("cannot read", src);
    if (::mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create directory", dst);
    UniqueFd to(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!to) fail("cannot open directory", dst);
    open_for_writing(to.get());
    Copier copier(listing, leave_out);
    copier.copy_dir(from.get(), to.get(), "");
    copier.finish(to.get(), st, "");
  } catch (const Failure& f) {
    return f.what;
  }
  return std::nullopt;
}

}  // namespace launch
