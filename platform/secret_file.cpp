#include "platform/secret_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codec.hpp"
#include "platform/crypto_lib.hpp"

namespace zv::secret {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool is_secret_text(const std::string& s) {
  if (s.size() != digits) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The group of path's directory when the secret is shared with it: the
// directory is set-group-id.
std::optional<gid_t> sharing_group(const std::string& path, sharing share) {
  if (share != sharing::dir_group) return std::nullopt;
  struct stat d {};
  if (::stat(dir_of(path).c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || !(d.st_mode & S_ISGID))
    return std::nullopt;
  return d.st_gid;
}

// Sets `missing` when there is no file at all.
std::optional<std::string> read_secret(const std::string& path, std::string& why, bool& missing,
                                       sharing share) {
  missing = false;
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      why = "no such file";
    } else if (errno == ELOOP) {
      why = "it is a symbolic link";
    } else {
      why = std::strerror(errno);
    }
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    return std::nullopt;
  }
  const std::optional<gid_t> group = sharing_group(path, share);
  // Kept for the directory's group: its group may read it, nobody else.
  const bool group_kept = group && st.st_gid == *group && (st.st_mode & 077) == 040;
  if (st.st_uid != ::geteuid() && !group_kept) {
    why = group ? "it belongs to another user and is not kept for the directory's group"
                : "it belongs to another user";
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0 && !group_kept) {
    why = "its group or others have permissions on it";
    return std::nullopt;
  }
  char buf[digits + 2];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(f.fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string text(buf, got);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!is_secret_text(text)) {
    why = "it does not hold a key";
    return std::nullopt;
  }
  // One made before the directory was shared with its group: the group
  // is let in (the owner's own; another user's file is never changed).
  if (group && st.st_uid == ::geteuid() && st.st_gid == *group && (st.st_mode & 077) == 0)
    (void)::fchmod(f.fd, 0640);
  return text;
}

// An existing file (another process won the race) is left as it is.
bool create_secret(const std::string& path, std::string& why, sharing share) {
  unsigned char bytes[digits / 2];
  // The system's random source, as the crypto library's generator is seeded.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    why = "no random bytes for a new key";
    return false;
  }
  std::string text =
      codec::hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  text += '\n';
  const auto slash = path.rfind('/');
  const std::string dir = dir_of(path);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  Fd f(::mkstemp(tmp.data()));
  if (f.fd < 0) {
    why = std::string("cannot write a new key: ") + std::strerror(errno);
    return false;
  }
  // In a set-group-id directory the file already has the directory's group.
  const mode_t mode = sharing_group(path, share) ? 0640 : 0600;
  bool ok = ::fchmod(f.fd, mode) == 0 &&
            ::write(f.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(f.fd) == 0;
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  if (!ok) why = std::string("cannot write a new key: ") + std::strerror(errno);
  ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::optional<std::string> load(const std::string& path, bool make, std::string& why,
                                sharing share) {
  bool missing = false;
  auto secret = read_secret(path, why, missing, share);
  if (!secret && missing && make && create_secret(path, why, share))
    secret = read_secret(path, why, missing, share);
  return secret;
}

std::string mac(const std::string& secret, std::string_view message) {
  const std::string out = crypto::hmac_sha256(secret, message);
  return out.empty() ? "" : codec::hex(out);
}

bool same_mac(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  // Every byte is compared, so that the time taken tells nothing of where
  // two codes differ.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ = static_cast<unsigned char>(differ | (a[i] ^ b[i]));
    // Kept from being turned into an early return.
    asm volatile("" : "+r"(differ));
  }
  return differ == 0;
}

}  // namespace zv::secret
