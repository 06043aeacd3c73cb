/*
 * Starts child processes with their output on a pipe, collects that output as lines, and finds
 * free ports for servers and sockets. Nothing reads the pipe in the background: lines appear only
 * while wait_for or drain runs, and both go through read_some. Each child leads its own process
 * group, so that dropping its object also kills what it started. A child's status is collected
 * once and then kept.
 */
#include "support.hpp"

#include <fcntl.h>
#include <nanomsg/reqrep.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/nn_socket.hpp"

extern char** environ;

namespace feeder_test {

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 5 ms; nullopt means still running at the deadline. A child killed by signal 9 gives
// 128 + 9 = 137, and a failing waitpid gives -1.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void kill_and_reap(pid_t pid, bool group) {
  // A negative pid addresses the whole group. The child must not have been reaped yet, or its
  // number could belong to another process.
  kill(group ? -pid : pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Output::~Output() { close(fd_); }

bool Output::read_some(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = read(fd_, buf, sizeof buf);
  // End of output and a read error both close the stream; a last line without a newline is still
  // kept.
  if (n <= 0) {
    closed_ = true;
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    return false;
  }
  partial_.append(buf, static_cast<std::size_t>(n));
  std::size_t pos;
  // Having read "ab\ncd", this stores "ab" and keeps "cd" until its newline or the end arrives.
  while ((pos = partial_.find('\n')) != std::string::npos) {
    lines_.push_back(partial_.substr(0, pos));
    partial_.erase(0, pos + 1);
  }
  return true;
}

bool Output::wait_for(const std::string& part, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Each call starts at the first line again, so text that arrived before the call is found too.
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (lines_[seen].find(part) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || closed_) return false;
    read_some(left);
  }
}

// The end comes only when every holder of the write end is gone, including processes the child
// left behind; on timeout it returns quietly.
void Output::drain(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return;
    read_some(left);
  }
}

std::string Output::text() const {
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  return all;
}

Program::Program(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& cwd) {
  int fds[2];
  // Close-on-exec keeps these ends out of other spawned programs, where a stray write end would
  // delay the end of output.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty())
      all.erase(k);  // an empty value means: unset
    else
      all[k] = v;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
  // The pointers are taken only once the strings are complete, since a growing vector would move
  // them.
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held this write end, the reader would never see the end of output.
  close(fds[1]);
  // Set before the throw below, so that the read end is closed even when the start fails.
  output_.emplace(fds[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Program::~Program() {
  if (!status_)
    kill_and_reap(pid_, true);
  else
    kill(-pid_, SIGKILL);  // whatever it left running
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for twice, so its status is kept; after a timeout the call may
  // be repeated.
  if (!status_) status_ = wait_child(pid_, timeout);
  return status_;
}

void Forked::start() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered at the fork would otherwise be printed by the child as well.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    return;
  }
  // Parent and child both set the group, so it exists whichever of them runs first.
  setpgid(pid_, 0);
  close(fds[1]);
  output_.emplace(fds[0]);
}

void Forked::run_child(int status) {
  // _exit skips the flushing of buffers, and also the exit handlers inherited from the test
  // program.
  std::fflush(nullptr);
  _exit(status);
}

Forked::~Forked() {
  if (!status_)
    kill_and_reap(pid_, true);
  else
    kill(-pid_, SIGKILL);
}

std::optional<int> Forked::wait_exit(std::chrono::milliseconds timeout) {
  if (!status_) status_ = wait_child(pid_, timeout);
  return status_;
}

bool port_was_taken(const Output& output) {
  return output.text().find("Address already in use") != std::string::npos;
}

Listening start_listening(const std::function<std::vector<std::string>(const std::string&)>& argv,
                          const std::map<std::string, std::string>& env, const std::string& ready) {
  for (int attempt = 0;; ++attempt) {
    Listening l{candidate_port(), nullptr};
    l.program = std::make_unique<Program>(argv(l.port), env);
    if (l.output().wait_for(ready)) return l;
    // Any other failure is returned like a success, so callers must check the output themselves.
    // At most 21 starts are made, and each failed program is killed before the next.
    if (!port_was_taken(l.output()) || attempt >= 20) return l;
  }
}

std::string bind_candidate(zv::nn::Socket& socket) {
  for (int attempt = 0;; ++attempt) {
    std::string port = candidate_port();
    try {
      socket.bind("tcp://127.0.0.1:" + port);
      return port;
    } catch (const zv::nn::SocketError& e) {
      if (e.code != EADDRINUSE || attempt >= 20) throw;
    }
  }
}

std::optional<std::string> ask(const std::string& port, const std::string& text,
                               std::chrono::milliseconds timeout) {
  return zv::nn::request("tcp://127.0.0.1:" + port, text, timeout);
}

}  // namespace feeder_test
