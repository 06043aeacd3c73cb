#include "tools/feeder/fanrun.hpp"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <iostream>
#include <random>
#include <system_error>

#include "common/spawn.hpp"

namespace fanrun {

namespace {

// A host name is letters, digits, dots and dashes; anything else is quoted
// so that it stays one word of the command line.
std::string shell_word(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
          c == ':'))
      plain = false;
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the line through the shell and waits for it; its status is not used.
void run_through_shell(const std::string& line) {
  common::SpawnRequest request;
  request.argv = common::shell_argv(line);
  try {
    common::wait_status(common::spawn(request).pid);
  } catch (const std::system_error& e) {
    std::cerr << "cannot start /bin/sh: " << e.what() << std::endl;
  }
}

}  // namespace

std::string server_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string command_line(const std::string& host, std::int64_t counter, int random) {
  return "./tidemark " + shell_word(host + ":" + std::to_string(server_port)) +
         " bsub ./testopenlava.sh " + std::to_string(counter) + " " + std::to_string(random);
}

int run_passes(std::int64_t first, std::int64_t last, const std::string& host, std::ostream& out) {
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, 29);
  for (std::int64_t n = first; n <= last; ++n) {
    std::string line = command_line(host, n, pick(gen));
    // Flushed so that the line comes before anything the command prints.
    out << "Running: " << line << std::endl;
    run_through_shell(line);
  }
  out << "DONE" << std::endl;
  return 0;
}

}  // namespace fanrun
