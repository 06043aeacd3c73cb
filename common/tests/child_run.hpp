// Runs a piece of code in a forked child, for code that ends the process or
// changes process-wide state (environment, options, verbosity), and collects
// what it wrote and how it ended.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.hpp"

struct ChildResult {
  bool exited = false;
  int code = -1;
  std::string out;
  std::string err;
};

template <class F>
ChildResult run_in_child(F&& body) {
  TempDir dir;
  std::string out_path = dir / "out", err_path = dir / "err";
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  ChildResult r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exited = WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}
