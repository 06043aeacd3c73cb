/*
 * Finds where a console keeps its history and moves the lines between that file and GNU History's
 * list, which is one per process. The programs fix the path before the loop starts, so later
 * changes of HOME or directory have no effect on it. The list is loaded once before the first
 * prompt and written back after the loop; a failure only gives a warning.
 */
#include "tools/console/history.hpp"

#include <pwd.h>
#include <readline/history.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/env.hpp"

namespace console {

namespace {

// The start directory, fixed now: code typed at the prompt may change the
// current directory before the history is saved.
std::string start_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

void warn(const std::string& what, const std::string& path, int err) {
  std::string line = "WARNING: " + what + " " + path + ": " + std::strerror(err) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string old_history_file() {
  auto home = zv::env::get("HOME");
  return (home ? *home : start_directory()) + "/.zelvar_history";
}

std::string home_history_file() {
  std::string dir;
  if (auto home = zv::env::get("HOME")) {
    dir = *home;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    dir = pw->pw_dir;
  } else {
    dir = start_directory();
  }
  return dir + "/.quarn.history";
}

void load_history(const std::string& path) {
  using_history();
  // Set before the read, so the limit holds while lines come in: of 1500 lines in the file the
  // last 1000 stay.
  stifle_history(history_lines);
  int err = read_history(path.c_str());
  if (err != 0 && err != ENOENT) warn("cannot read the history file", path, err);
}

void save_history(const std::string& path) {
  int err = write_history(path.c_str());
  // Runs only after a successful write, so err keeps the first failure.
  if (err == 0) err = history_truncate_file(path.c_str(), history_lines);
  if (err != 0) warn("cannot save the history file", path, err);
}

}  // namespace console
