// Helpers of the feeder tests: ports of their own, programs started in their own
// process group with their output read line by line, requests to a server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/support.hpp"
#include "platform/nn_socket.hpp"

namespace feeder_test {

using namespace std::chrono_literals;

using zvtest::read_file;
using zvtest::split_lines;
using zvtest::TempDir;
using zvtest::write_file;

using zvtest::candidate_port;

// Output of a child, read through a pipe from both standard output and error.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Waits until a line containing `part` has been read; false on timeout or
  // end of output.
  bool wait_for(const std::string& part, std::chrono::milliseconds timeout = 10s);
  // Reads everything until the child closes its end.
  void drain(std::chrono::milliseconds timeout = 10s);
  const std::vector<std::string>& lines() const { return lines_; }
  std::string text() const;

 private:
  bool read_some(std::chrono::milliseconds timeout);
  int fd_;
  std::string partial_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// A started program; killed with its whole process group when dropped.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
          const std::string& cwd = "");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t pid() const { return pid_; }
  Output& output() { return *output_; }
  // The exit status, or nullopt when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

 private:
  pid_t pid_ = -1;
  std::optional<Output> output_;
  std::optional<int> status_;
};

// A forked child running `body` (its result is the exit status) with its
// output going to the returned Program's pipe.
class Forked {
 public:
  template <class F>
  explicit Forked(F body) {
    start();
    if (pid_ == 0) {
      int status = 99;
      try {
        status = body();
      } catch (...) {
      }
      run_child(status);
    }
  }
  ~Forked();
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  Output& output() { return *output_; }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

 private:
  void start();
  [[noreturn]] static void run_child(int status);
  pid_t pid_ = -1;
  std::optional<Output> output_;
  std::optional<int> status_;
};

// Whether a program's output says that its port was taken by another.
bool port_was_taken(const Output& output);

// A server program on a port of its own: started on a candidate port and,
// when another program took that port first, again on a new one, until its
// output shows `ready` (or it fails for another reason).
struct Listening {
  std::string port;
  std::unique_ptr<Program> program;
  Output& output() { return program->output(); }
};
Listening start_listening(const std::function<std::vector<std::string>(const std::string&)>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& ready = "ping, success");

// Binds a socket on 127.0.0.1 to a candidate port, a new one while the port
// is taken; gives the port.
std::string bind_candidate(zv::nn::Socket& socket);

// One request to the server at 127.0.0.1:port; nullopt when no answer came.
std::optional<std::string> ask(const std::string& port, const std::string& text,
                               std::chrono::milliseconds timeout = 5s);

}  // namespace feeder_test
