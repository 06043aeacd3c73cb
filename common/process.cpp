#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "common/debug.hpp"
#include "platform/clock.hpp"
#include "platform/regex.hpp"

namespace common {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

Spawned start(const std::vector<std::string>& argv, Stream in, Stream out, Stream err) {
  SpawnRequest request;
  request.argv = argv;
  request.in = in;
  request.out = out;
  request.err = err;
  return spawn(request);
}

std::vector<std::string> program_argv(std::string_view cmd, const std::vector<std::string>& args) {
  if (args.empty()) return shell_argv(cmd);
  std::vector<std::string> argv{std::string(cmd)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Reads both pipes until each reaches its end, handing complete output lines
// to on_line and gathering the error text.
void pump(UniqueFd& out, UniqueFd& err, const std::function<void(const std::string&)>& on_line,
          std::string* err_text) {
  std::string pending;
  char buf[65536];
  while (out || err) {
    pollfd fds[2];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1;
    if (out) {
      out_slot = static_cast<int>(n);
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      err_slot = static_cast<int>(n);
      fds[n++] = {err.get(), POLLIN, 0};
    }
    int pr = ::poll(fds, n, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    auto drain = [&](UniqueFd& fd, bool is_out) {
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
        throw_errno(errno, "read");
      }
      if (got == 0) {
        fd.reset();
        return;
      }
      if (!is_out) {
        if (err_text) err_text->append(buf, static_cast<std::size_t>(got));
        return;
      }
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        std::string line = pending.substr(start, nl - start);
        start = nl + 1;
        on_line(line);
      }
      pending.erase(0, start);
    };
    if (out_slot >= 0 && (fds[out_slot].revents & (POLLIN | POLLHUP | POLLERR))) drain(out, true);
    if (err_slot >= 0 && (fds[err_slot].revents & (POLLIN | POLLHUP | POLLERR))) drain(err, false);
  }
  if (!pending.empty()) on_line(pending);
}

// Runs argv with an empty standard input and output (and error, when asked)
// on pipes; returns the raw status when wait is true, else leaves the child
// to be reaped in the background and returns 0.
int run_piped(SpawnRequest request, bool capture_err,
              const std::function<void(const std::string&)>& on_line, std::string* err_text,
              bool wait) {
  request.out = Stream::pipe;
  request.err = capture_err ? Stream::pipe : Stream::inherit;
  Spawned child = spawn(request);
  try {
    pump(child.out, child.err, on_line, err_text);
  } catch (...) {
    child.out.reset();
    child.err.reset();
    reap_in_background(child.pid);
    throw;
  }
  if (!wait) {
    reap_in_background(child.pid);
    return 0;
  }
  return wait_status(child.pid);
}

int run_piped(const std::vector<std::string>& argv, bool capture_err,
              const std::function<void(const std::string&)>& on_line, std::string* err_text,
              bool wait) {
  SpawnRequest request;
  request.argv = argv;
  return run_piped(std::move(request), capture_err, on_line, err_text, wait);
}

}  // namespace

Captured run_capture(const SpawnRequest& request) {
  Captured r;
  r.status = run_piped(
      request, true, [&](const std::string& l) { r.lines.push_back(l); }, &r.err, true);
  return r;
}

CmdResult cmd_run_to_list(std::string_view cmd) {
  CmdResult r;
  r.status = run_piped(
      shell_argv(cmd), false, [&](const std::string& l) { r.lines.push_back(l); }, nullptr, true);
  return r;
}

std::vector<std::string> cmd_run_with_stderr_to_list(std::string_view cmd,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> lines;
  std::string err;
  run_piped(
      program_argv(cmd, args), true, [&](const std::string& l) { lines.push_back(l); }, &err,
      false);
  if (!err.empty()) lines.insert(lines.begin(), err);
  return lines;
}

CmdResult run_argv_to_list(const std::vector<std::string>& argv) {
  CmdResult r;
  r.status = run_piped(
      argv, false, [&](const std::string& l) { r.lines.push_back(l); }, nullptr, true);
  return r;
}

Captured run_argv_capture(const std::vector<std::string>& argv) {
  Captured r;
  r.status = run_piped(
      argv, true, [&](const std::string& l) { r.lines.push_back(l); }, &r.err, true);
  return r;
}

Captured shell_capture(std::string_view cmd) { return run_argv_capture(shell_argv(cmd)); }

std::string shell_quote(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/' || c == ':' || c == ',' || c == '@' || c == '%' ||
           c == '+' || c == '=';
  };
  bool bare = !s.empty();
  for (char c : s) bare = bare && plain(c);
  // A leading "=" or "-" is harmless to the shell; only the characters matter.
  if (bare) return std::string(s);
  return shell_single_quote(s);
}

std::string shell_single_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  q += '\'';
  return q;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += shell_quote(w);
  }
  return s;
}

pid_t run_in_background(std::string_view cmd) {
  SpawnRequest request;
  request.argv = shell_argv(cmd);
  return run_in_background(request);
}

pid_t run_in_background(const SpawnRequest& request, std::function<void(int status)> on_end) {
  Spawned child = spawn(request);
  reap_in_background(child.pid, std::move(on_end));
  return child.pid;
}

int stream_lines(std::string_view cmd, const std::vector<std::string>& args,
                 const std::function<void(const std::string&)>& on_line) {
  return run_piped(program_argv(cmd, args), false, on_line, nullptr, true);
}

namespace detail {
void report_each_line_failure(std::string_view cmd, const std::vector<std::string>& args,
                              const std::exception_ptr& error) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  std::string message = "unknown error", kind = "exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    message = e.what();
    kind = "system-error";
  } catch (const std::exception& e) {
    message = e.what();
    kind = "exn";
  } catch (...) {
  }
  std::cout << "ERROR:  Failed to run command: " << cmd << " " << joined << std::endl;
  debug::print(0, " message: ", message);
  std::cout << "exn="
            << "((" << kind << ") (message " << '"' << message << '"' << "))" << std::endl;
}
}  // namespace detail

std::string conservative_read(std::istream& in) {
  std::string s;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0)
    s.append(buf, static_cast<std::size_t>(in.gcount()));
  return s;
}

std::optional<std::vector<std::string>> port_to_list(std::istream* in) {
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(*in, line)) lines.push_back(line);
  return lines;
}

ChildEnd run_n_wait(std::string_view cmd, const std::optional<std::vector<std::string>>& params,
                    const std::optional<std::string>& print_cmd) {
  if (print_cmd) {
    std::string joined;
    if (params) {
      for (std::size_t i = 0; i < params->size(); ++i) {
        if (i) joined += ' ';
        joined += (*params)[i];
      }
    }
    debug::print(0, *print_cmd, cmd, joined);
  }
  std::vector<std::string> argv = shell_argv(cmd);
  if (params) {
    argv = {std::string(cmd)};
    argv.insert(argv.end(), params->begin(), params->end());
  }
  Spawned child = start(argv, Stream::inherit, Stream::inherit, Stream::inherit);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "waitpid");
    }
    if (r == child.pid) {
      if (WIFEXITED(status)) return {r, true, WEXITSTATUS(status)};
      return {r, false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }
    zv::clock::sleep(2.0);
  }
}

}  // namespace common

namespace process {

std::vector<pid_t> children(const std::function<void(pid_t)>& proc) {
  using namespace common;
  std::vector<pid_t> ids;
  std::vector<std::string> argv{"ps", "h", "--ppid", std::to_string(::getpid()), "-o", "pid"};
  Spawned lister = start(argv, Stream::null, Stream::pipe, Stream::inherit);
  std::vector<std::string> lines;
  try {
    pump(
        lister.out, lister.err, [&](const std::string& l) { lines.push_back(l); }, nullptr);
  } catch (...) {
    lister.out.reset();
    reap_in_background(lister.pid);
    throw;
  }
  wait_status(lister.pid);
  for (const auto& line : lines) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos) continue;
    pid_t id = 0;
    try {
      id = static_cast<pid_t>(std::stol(line.substr(i)));
    } catch (const std::exception&) {
      continue;
    }
    // The listing itself is a child while it runs; it is no answer.
    if (id == lister.pid) continue;
    if (proc) proc(id);
    ids.push_back(id);
  }
  return ids;
}

bool alive(pid_t pid) {
  // 0 and negative ids name process groups to waitpid: asking about them
  // would collect somebody else's child.
  if (pid <= 0) return false;
  if (auto held = common::reaper_alive(pid)) return *held;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  if (r == pid) return false;
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::vector<pid_t> parse_pstree(const std::vector<std::string>& lines) {
  // An id stands in parentheses right after a name (or a thread's {name}).
  static const auto id_pattern = zv::regex::Pattern::get(R"([^\s(]\((\d+)\))");
  std::vector<pid_t> ids;
  for (const auto& line : lines) {
    std::size_t from = 0;
    while (auto m = id_pattern.search(line, from)) {
      ids.push_back(static_cast<pid_t>(std::stol(m->str(1))));
      from = m->end;
    }
  }
  return {ids.rbegin(), ids.rend()};
}

std::vector<pid_t> get_sub_pids(pid_t pid) {
  auto r = common::run_argv_to_list({"pstree", "-A", "-p", std::to_string(pid)});
  return parse_pstree(r.lines);
}

}  // namespace process
