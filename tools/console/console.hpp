// An interactive console: the embedded evaluator's read-eval-print loop on
// the terminal, with line editing through GNU Readline and a history file.
#pragma once

#include <optional>
#include <string>

namespace console {

struct Options {
  // The prompt; nothing leaves the loop's own prompt.
  std::optional<std::string> prompt;
  std::string history_file;
  // Install the history before the line-editing input (else after it).
  bool history_first = false;
};

// Runs the console until the input ends. Returns the exit status: 0, or
// the status given to (exit) at the prompt.
int run(const Options& options);

}  // namespace console
