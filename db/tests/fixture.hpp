// A scratch run area in a fresh temporary directory, and small helpers to
// look at database files with the sqlite3 command and to run code in a
// child process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"

namespace dbtest {

struct ScratchArea {
  std::filesystem::path dir;
  zelvar::area area;

  explicit ScratchArea(const std::vector<std::string>& keys = {"release", "platform"}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zvdb-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    area.path = dir.string();
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", (dir / "lt").string());
    if (!keys.empty()) area.configdat->ensure_section("fields");
    for (const auto& k : keys) area.configdat->set("fields", k, "TEXT");
  }
  ~ScratchArea() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;

  std::string dbdir() const { return (dir / "lt" / ".db").string(); }
  std::string file(const std::string& name) const { return dbdir() + "/" + name; }
  std::string zelvar_db() const { return (dir / "zelvar.db").string(); }
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

// Output of the sqlite3 command on a file (lines joined by "\n").
inline std::string sqlite3_cmd(const std::string& file, const std::string& sql) {
  std::string cmd = "sqlite3 " + shell_quote(file) + " " + shell_quote(sql) + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct ChildResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // standard output and standard error
};

// Runs body in a forked child whose output is captured; the child
// ends with body's return value unless body ends the process itself.
inline ChildResult run_child(const std::function<int()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int rc = 99;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::fprintf(stdout, "exception: %s\n", e.what());
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace dbtest
