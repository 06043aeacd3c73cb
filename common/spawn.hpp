// The one routine that starts every child of the system, and the one reaper
// of the children nobody waits for.
//
// A child gets an argument vector (or /bin/sh -c TEXT where running a shell
// command is the job), its own environment (this process's plus its
// changes) and its own working directory, so no thread changes the
// process's for it. It starts with no blocked signals and every signal at
// its default handling, and with standard input from /dev/null unless asked.
// Started with posix_spawn: safe from a process with many threads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace common {

// A file descriptor closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a child's standard stream is connected to. A file is the request's
// file for that stream: read for input; for output opened for appending, or
// emptied first when the request says replace.
enum class Stream { inherit, pipe, null, file };

struct SpawnRequest {
  // argv[0] is searched on the child's PATH unless it holds a "/".
  std::vector<std::string> argv;
  // Added, replaced or (nothing) removed variables of the child.
  zv::env::Changes env;
  // The child's working directory; this process's when not set.
  std::optional<std::string> cwd;
  Stream in = Stream::null;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  // The child leads a session of its own, with no controlling terminal.
  bool new_session = false;
  // The child leads a process group of its own in this session: a signal to
  // its group (its `kill 0`, a stop of the group) reaches it and what it
  // starts, never this process or its group. Implied by new_session.
  bool new_group = false;
  std::string in_file, out_file, err_file;
  bool replace = false;
};

// A started child: its id and this process's ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

// Starts the child. Throws std::system_error when it cannot be started
// (no such program, a working directory that is not there).
Spawned spawn(const SpawnRequest& request);

// The argument vector that runs cmd through /bin/sh -c.
std::vector<std::string> shell_argv(std::string_view cmd);

// Waits for the child and gives its raw wait status.
int wait_status(pid_t pid);

// Hands a child nobody waits for to the reaper: one thread of the process
// collects every such child when it ends, so none is left a zombie. on_end,
// when given, gets the child's raw wait status on the reaper's thread (-1
// when it was collected elsewhere); it must not wait for the reaper.
void reap_in_background(pid_t pid, std::function<void(int status)> on_end = nullptr);

// For a child handed to the reaper: whether it still runs (collecting it
// when it has ended). Nothing when the reaper does not hold it.
std::optional<bool> reaper_alive(pid_t pid);

// How many children the reaper still holds (for tests).
std::size_t reaper_pending();

}  // namespace common
