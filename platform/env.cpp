#include "platform/env.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zv::env {

namespace {
// Constant-initialised, so it is usable from any static initialiser.
std::mutex env_mutex;

// A forked copy (only tests make one) must not inherit the lock held by a
// thread that did not come along.
const bool fork_safe = [] {
  pthread_atfork([] { env_mutex.lock(); }, [] { env_mutex.unlock(); }, [] { env_mutex.unlock(); });
  return true;
}();
}  // namespace

std::unique_lock<std::mutex> lock() { return std::unique_lock(env_mutex); }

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

}  // namespace zv::env
