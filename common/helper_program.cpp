#include "common/helper_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "common/debug.hpp"
#include "platform/build_tree.hpp"
#include "platform/env.hpp"

namespace common {

namespace {

namespace fs = std::filesystem;

// One WARNING per skipped file in the process's life.
void warn_skipped(const std::string& path) {
  static std::mutex m;
  static std::set<std::string> warned;
  {
    std::lock_guard g(m);
    if (!warned.insert(path).second) return;
  }
  debug::print(0, "WARNING: skipping the helper program ", path,
               ": it is not owned by root or by this user, or others can write it");
}

// A program found by its name runs as this user: it must be one that only
// root or this user could have put there.
bool trusted(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & S_IWOTH) == 0;
}

std::optional<std::string> executable_in(const std::string& dir, const std::string& name) {
  if (dir.empty()) return std::nullopt;
  const std::string path = dir + "/" + name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  if (!trusted(path)) {
    warn_skipped(path);
    return std::nullopt;
  }
  return path;
}

std::string own_directory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

std::string override_variable(const std::string& name) {
  if (name == "zelvar") return "ZV_ZELVAR";
  std::string var = "ZV_PROGRAM_";
  for (const char c : name) var += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return var;
}

}  // namespace

std::string helper_program(const std::string& name) {
  return find_helper_program(name).value_or(name);
}

std::optional<std::string> find_helper_program(const std::string& name) {
  if (auto given = zv::env::get(override_variable(name))) return *given;
  // A name with a slash is a path already; only bare names are looked up.
  if (name.find('/') != std::string::npos) return name;
  if (auto beside = executable_in(own_directory(), name)) return *beside;
  // Only a program run from the build tree looks in the tree's harness/.
  if (const auto& tree = zv::build_tree::dir())
    if (auto built = executable_in(*tree + "/harness", name)) return *built;
  std::istringstream path(zv::env::get("PATH").value_or(""));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    if (auto found = executable_in(dir, name)) return *found;
  }
  return std::nullopt;
}

}  // namespace common
