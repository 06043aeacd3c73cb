// oprelay: runs a command detached, on this machine or on the one that
// TARGETHOST names, with its output appended to $TARGETHOST_LOGF.
//
//   oprelay WORD...
//
// The words are the command, run without a shell in a session of its own,
// standard input from /dev/null. On another machine the command runs
// through `ssh -n -o BatchMode=yes -- HOST 'cd DIR && WORDS'`, each word
// shell-quoted; HOST must be a plain host name. Exits 0 once the command has
// started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "harness/wiring.hpp"
#include "platform/env.hpp"
#include "remote/server_select.hpp"

void wire_oprelay() {}

int main(int argc, char** argv) {
  wire_oprelay();
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::fputs("Usage: oprelay COMMAND [ARG...]\n", stderr);
    return 1;
  }
  std::string command;
  for (const auto& w : words) command += (command.empty() ? "" : " ") + w;

  // The command's output goes where the caller asked; oprelay's own
  // messages still reach the caller's terminal.
  const auto logf = zv::env::get("TARGETHOST_LOGF");
  const int out = logf && !logf->empty()
                      ? ::open(logf->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)
                      : -1;

  common::SpawnRequest req;
  const auto target = zv::env::get("TARGETHOST");
  if (target && !target->empty() && !server::is_this_machine(*target)) {
    // A host name only: ssh must never read it as one of its options.
    const bool name_like =
        target->front() != '-' &&
        target->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789._-") == std::string::npos;
    if (!name_like) {
      std::fprintf(stderr, "ERROR: oprelay: \"%s\" is not a host name\n", target->c_str());
      return 1;
    }
    std::error_code ec;
    std::string line =
        "cd " + common::shell_single_quote(std::filesystem::current_path(ec).string()) + " &&";
    for (const auto& w : words) line += " " + common::shell_single_quote(w);
    req.argv = {"ssh", "-n", "-o", "BatchMode=yes", "--", *target, line};
  } else {
    req.argv = words;
  }
  req.in = common::Stream::null;
  req.new_session = true;
  int saved_out = -1, saved_err = -1;
  if (out >= 0) {
    saved_out = ::dup(1);
    saved_err = ::dup(2);
    ::dup2(out, 1);
    ::dup2(out, 2);
    req.out = req.err = common::Stream::inherit;
  } else {
    req.out = req.err = common::Stream::null;
  }
  int status = 0;
  try {
    common::spawn(req);
  } catch (const std::exception&) {
    status = 1;
  }
  if (out >= 0) {
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
  }
  if (status != 0) std::fprintf(stderr, "ERROR: oprelay cannot run %s\n", command.c_str());
  return status;
}
