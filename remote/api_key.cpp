// Each run area's shared key: the secret that clients send in the form field
// `key` and servers compare before running anything.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "platform/rpc.hpp"
#include "remote/api.hpp"

namespace api {

namespace {

constexpr std::size_t key_digits = 64;

std::mutex key_mutex;
// Area (by its absolute top path) to its key, or nothing when its file
// was refused.
std::map<std::string, std::optional<std::string>> keys;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool is_key_text(const std::string& s) {
  if (s.size() != key_digits) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The key in the file; on refusal nothing, with the reason (never the
// content). Sets `missing` when there is no file at all.
std::optional<std::string> read_key(const std::string& path, std::string& why, bool& missing) {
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
  if (st.st_uid != ::geteuid()) {
    why = "it belongs to another user";
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0) {
    why = "its group or others have permissions on it";
    return std::nullopt;
  }
  char buf[key_digits + 2];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(f.fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string text(buf, got);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!is_key_text(text)) {
    why = "it does not hold a key";
    return std::nullopt;
  }
  return text;
}

// Writes a new key under a temporary name and links it into place; an
// existing file (another process won the race) is left as it is.
bool create_key(const std::string& dir, const std::string& path, std::string& why) {
  unsigned char bytes[key_digits / 2];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    why = "no random bytes for a new key";
    return false;
  }
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  text += '\n';
  std::string tmp = dir + "/.server-key.XXXXXX";
  Fd f(::mkstemp(tmp.data()));
  if (f.fd < 0) {
    why = std::string("cannot write a new key: ") + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(f.fd, 0600) == 0 &&
            ::write(f.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(f.fd) == 0;
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  if (!ok) why = std::string("cannot write a new key: ") + std::strerror(errno);
  ::unlink(tmp.c_str());
  return ok;
}

std::optional<std::string> load_key(const zelvar::area& area) {
  const std::string dir = db::dbfile_path(std::nullopt, area);
  const std::string path = dir + "/.server-key";
  std::string why;
  bool missing = false;
  auto key = read_key(path, why, missing);
  if (!key && missing && create_key(dir, path, why)) key = read_key(path, why, missing);
  if (!key) debug::print(0, "ERROR: unusable server key file ", path, ": ", why);
  return key;
}

}  // namespace

std::optional<std::string> server_key(const zelvar::area& area) {
  {
    std::lock_guard lock(key_mutex);
    auto it = keys.find(common::area_key(area));
    if (it != keys.end()) return it->second;
  }
  // Read outside the lock: making the database directory may take a while.
  auto key = load_key(area);
  std::lock_guard lock(key_mutex);
  return keys.emplace(common::area_key(area), std::move(key)).first->second;
}

bool keys_equal(std::string_view a, std::string_view b) { return zv::rpc::same_key(a, b); }

void forget_server_keys() {
  std::lock_guard lock(key_mutex);
  keys.clear();
}

}  // namespace api
