// Runs a check in a forked child, for checks that change process-wide
// state (the environment, the working directory). The check returns the
// empty text when all is well, else what went wrong.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

inline std::string in_child(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string r;
    try {
      r = check();
    } catch (const std::exception& e) {
      r = std::string("exception: ") + e.what();
    }
    ssize_t ignored = ::write(fds[1], r.data(), r.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st)) return "child ended abnormally";
  return out;
}
