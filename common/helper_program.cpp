#include "common/helper_program.hpp"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/env.hpp"

#ifndef ZV_HARNESS_DIR
#define ZV_HARNESS_DIR ""
#endif

namespace common {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> executable_in(const std::string& dir, const std::string& name) {
  if (dir.empty()) return std::nullopt;
  const std::string path = dir + "/" + name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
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
  if (auto given = zv::env::get(override_variable(name))) return *given;
  // A name with a slash is a path already; only bare names are looked up.
  if (name.find('/') != std::string::npos) return name;
  if (auto beside = executable_in(own_directory(), name)) return *beside;
  if (auto built = executable_in(ZV_HARNESS_DIR, name)) return *built;
  std::istringstream path(zv::env::get("PATH").value_or(""));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    if (auto found = executable_in(dir, name)) return *found;
  }
  return name;
}

}  // namespace common
