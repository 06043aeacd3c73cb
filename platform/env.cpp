#include "platform/env.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace zv::env {

namespace {
// Constant-initialised, so they are usable from any static initialiser.
// The exclusive hold is always taken before the table lock.
ReentrantMutex env_mutex{0};
ReentrantMutex change_mutex{1};
// How often this thread holds each of them.
thread_local int depth[2] = {0, 0};

// A forked copy (only tests make one) must not inherit a lock held by a
// thread that did not come along. The forking thread's own holds come along
// with it and are released by it as usual.
const bool fork_safe = [] {
  pthread_atfork(
      [] {
        change_mutex.lock();
        env_mutex.lock();
      },
      [] {
        env_mutex.unlock();
        change_mutex.unlock();
      },
      [] {
        env_mutex.unlock();
        change_mutex.unlock();
      });
  return true;
}();
}  // namespace

void ReentrantMutex::lock() {
  if (depth[slot_]++ == 0) m_.lock();
}

void ReentrantMutex::unlock() {
  if (--depth[slot_] == 0) m_.unlock();
}

Lock lock() { return Lock(env_mutex); }

Lock exclusive() { return Lock(change_mutex); }

std::optional<std::string> get(const std::string& name) {
  auto held = lock();
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool set(const std::string& name, const std::optional<std::string>& value, bool overwrite) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  auto held = lock();
  if (!value) return ::unsetenv(name.c_str()) == 0;
  return ::setenv(name.c_str(), value->c_str(), overwrite ? 1 : 0) == 0;
}

std::vector<std::pair<std::string, std::string>> entries() {
  std::vector<std::pair<std::string, std::string>> out;
  auto held = lock();
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    out.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return out;
}

std::vector<std::string> with_changes(const Changes& changes) {
  std::vector<std::string> out;
  {
    auto held = lock();
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  for (const auto& [name, value] : changes) {
    std::string prefix = name + "=";
    std::erase_if(out,
                  [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; });
    if (value) out.push_back(prefix + *value);
  }
  return out;
}

ScopedVar::ScopedVar(const std::string& name, const std::optional<std::string>& value)
    : held_(exclusive()), name_(name), saved_(get(name)) {
  set(name, value);
}

ScopedVar::~ScopedVar() { set(name_, saved_); }

namespace {
std::string current_directory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) throw std::system_error(errno, std::generic_category(), "getcwd");
  return buf;
}
}  // namespace

ScopedDirectory::ScopedDirectory(const std::string& dir)
    : held_(exclusive()), saved_(current_directory()) {
  auto table = lock();
  if (::chdir(dir.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot change to " + dir);
}

ScopedDirectory::~ScopedDirectory() {
  auto table = lock();
  // The directory we came from may have gone; there is nothing better to do.
  [[maybe_unused]] int r = ::chdir(saved_.c_str());
}

bool change_directory(const std::string& dir) {
  auto held = exclusive();
  auto table = lock();
  return ::chdir(dir.c_str()) == 0;
}

}  // namespace zv::env
