// Helpers every test program shares: a fresh temporary directory, small
// files, environment and working-directory changes undone at the end of a
// scope, code run in a forked child, and shell commands with their output.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/fatal.hpp"

namespace zvtest {

// A fresh directory per test, removed with everything in it afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zvtest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string str() const { return path.string(); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Writes a whole file, making its directory first. The text goes to a file
// beside it that is then renamed, so that a running reader never sees half.
inline void write_file(const std::filesystem::path& path, const std::string& text,
                       bool executable = false) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::filesystem::path tmp = path;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  if (executable) ::chmod(tmp.c_str(), 0755);
  std::filesystem::rename(tmp, path);
}

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of an environment variable, nullopt when it is not set.
inline std::optional<std::string> env(const char* name) { return zv::env::get(name); }

// A test that writes to a peer which may go away (a child that stops
// reading, a server that ends in the middle of a request) takes the write's
// error instead of the signal that would end the whole test program.
inline void ignore_broken_pipes() {
  static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
}

// Sets or unsets environment variables; the old values come back at the end
// of the scope, last change undone first.
struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Only remembers the value, for code under test that changes it.
  void keep(const std::string& name) { saved.emplace_back(name, env(name.c_str())); }
  void set(const std::string& name, const std::optional<std::string>& value) {
    keep(name);
    zv::env::set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) zv::env::set(it->first, it->second);
  }
};

// Changes the working directory for the scope.
struct ScopedCwd {
  std::filesystem::path saved = std::filesystem::current_path();
  explicit ScopedCwd(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(saved, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
};

// How code that ends the process through the fatal path ended, in-process:
// whether zv::Fatal came, its status and message, and what was printed.
struct FatalEnd {
  bool thrown = false;
  int status = -1;
  std::string what;
  std::string out;
  std::string err;
};

template <class F>
FatalEnd catch_fatal(F&& body) {
  FatalEnd r;
  std::cout.flush();
  std::fflush(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (const zv::Fatal& f) {
    r.thrown = true;
    r.status = f.status();
    r.what = f.what();
  } catch (...) {
    std::cout.flush();
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    throw;
  }
  std::cout.flush();
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// How a child ended and what it wrote.
struct ChildResult {
  bool exited = false;  // ended through exit rather than a signal
  int code = -1;        // the exit status, -1 when it did not exit
  std::string out;      // standard output (and error, when kept together)
  std::string err;      // standard error, when kept apart
  std::string text;     // what a body giving text returned
};

enum class Streams { apart, together };

// Runs body in a forked child, where the process boundary itself is the
// point: state that lasts for the life of a process, or changes of the
// working directory and environment that no other test may see. Code that
// ends through the fatal path is checked in-process (catch_fatal). The
// child must not use the evaluator: it has no evaluator thread. The
// child ends with status 0, or with what body returns when that is a number;
// a body that returns text hands it back in `text`. An exception ends the
// child with status 99 and its message on standard error and in `text`; a
// zv::Fatal ends it with the Fatal's status, as a program's main would.
template <class F>
ChildResult run_in_child(F&& body, Streams streams = Streams::apart) {
  TempDir dir;
  const std::string out_path = dir / "out", err_path = dir / "err", text_path = dir / "text";
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = streams == Streams::together
                ? o
                : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int status = 0;
    std::string text;
    try {
      using R = std::invoke_result_t<F&>;
      if constexpr (std::is_void_v<R>)
        body();
      else if constexpr (std::is_convertible_v<R, std::string>)
        text = body();
      else
        status = static_cast<int>(body());
    } catch (const zv::Fatal& f) {
      // As a program's main ends it: the message is printed already.
      status = f.status();
    } catch (const std::exception& ex) {
      text = std::string("exception: ") + ex.what();
      std::fprintf(stderr, "%s\n", text.c_str());
      status = 99;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (!text.empty()) {
      std::ofstream(text_path, std::ios::binary) << text;
    }
    ::_exit(status);
  }
  ChildResult r;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.exited = WIFEXITED(st);
  r.code = r.exited ? WEXITSTATUS(st) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  r.text = read_file(text_path);
  return r;
}

// For permission tests, in a forked child: when the tests run as root, for
// whom every directory is writable, become the unprivileged user "nobody".
// The empty text when done, else what failed. Files the child makes must lie
// in directories it makes itself (a TempDir made after the call).
inline std::string drop_root_in_child() {
  if (::geteuid() != 0) return "";
  const struct passwd* pw = ::getpwnam("nobody");
  if (!pw) return "no user nobody";
  if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
    return "cannot become nobody";
  return ::geteuid() == 0 ? "still root" : "";
}

// Runs a check in a forked child: the empty text when all is well, else what
// went wrong. A child that ends before the check returns has failed too.
inline std::string in_child(const std::function<std::string()>& check) {
  ChildResult r = run_in_child(check);
  if (!r.exited) return "child ended abnormally\n" + r.err;
  if (r.code != 0 && r.text.empty())
    return "child ended with status " + std::to_string(r.code) + "\n" + r.err;
  return r.text;
}

// Runs body(0) ... body(count - 1) in as many forked children that start
// together: each waits at a gate until all of them exist. Gives their exit
// statuses (what body returned; 99 after an exception; -1 for a child that
// did not exit).
template <class F>
std::vector<int> run_together(int count, F&& body) {
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  std::vector<pid_t> kids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(gate[1]);
      char ch;
      ssize_t n = ::read(gate[0], &ch, 1);  // returns when the gate closes
      (void)n;
      int status = 99;
      try {
        status = body(i);
      } catch (...) {
      }
      ::_exit(status);
    }
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every child starts now
  std::vector<int> statuses;
  for (pid_t k : kids) {
    int st = 0;
    while (::waitpid(k, &st, 0) < 0 && errno == EINTR) {
    }
    statuses.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  }
  if (static_cast<int>(kids.size()) != count) throw std::runtime_error("fork failed");
  return statuses;
}

// One word for the shell, whatever it holds.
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

struct CommandResult {
  int code = -1;    // the exit status, -1 when it did not exit
  std::string out;  // standard output and error
};

// Runs a shell command line with standard error folded into the output.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs the sqlite3 shell on a database file. It waits up to 30 s for a lock
// that the programs under test hold at that moment, as they wait for each
// other; without the wait a statement fails with "database is locked".
// `options` are further words for the shell ("-readonly", "-separator ' '").
inline CommandResult sqlite3(const std::string& file, const std::string& sql,
                             const std::string& options = "") {
  return run_command("sqlite3 -cmd '.timeout 30000' " + options + " " + shell_quote(file) + " " +
                     shell_quote(sql));
}

// A TCP port on 127.0.0.1 that the kernel found unused at the moment of
// asking. Another program may take it before the caller binds it: callers
// bind port 0 where they can, and otherwise try again with a new candidate
// when the bind finds the address in use.
inline std::string candidate_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

// Threads of a test that end with the scope, also when a check or a call
// throws on the way: STOP tells them to finish, then each is joined (a
// joinable thread destroyed would end the whole test program).
class ThreadsEnd {
 public:
  ThreadsEnd(std::function<void()> stop, std::vector<std::thread*> threads)
      : stop_(std::move(stop)), threads_(std::move(threads)) {}
  ThreadsEnd(const ThreadsEnd&) = delete;
  ThreadsEnd& operator=(const ThreadsEnd&) = delete;
  ~ThreadsEnd() {
    if (stop_) stop_();
    for (std::thread* t : threads_)
      if (t->joinable()) t->join();
  }

 private:
  std::function<void()> stop_;
  std::vector<std::thread*> threads_;
};

}  // namespace zvtest
