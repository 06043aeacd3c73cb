#include "tools/console/console.hpp"

#include <clocale>
#include <cstdio>
#include <string>

#include "platform/scheme.hpp"
#include "tools/console/history.hpp"

namespace console {

namespace {

namespace scheme = zv::scheme;

// A set-up step that fails is reported; the console goes on without it.
bool step(const std::string& code) {
  auto r = scheme::eval_all(code);
  if (!r.ok) {
    std::string line = "ERROR: " + r.error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return r.ok;
}

// Scheme text of a string literal.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The loop itself: errors are reported and the loop goes on, an interrupt
// stops the running expression, and (exit N) ends it with status N.
constexpr const char* repl_text = R"scm(
(begin
  (set-current-module (resolve-module '(guile-user)))
  (sigaction SIGINT (lambda (sig) (scm-error 'signal #f "User interrupt" '() (list sig))))
  ;; The loop returns the arguments of (exit ...), the empty list at the
  ;; end of input.
  (let* ((args (catch 'quit (lambda () (start-repl)) (lambda (key . args) args)))
         (status (cond ((not (pair? args)) 0)
                       ((integer? (car args)) (car args))
                       ((not (car args)) 1)
                       (else 0))))
    (force-output (current-output-port))
    (force-output (current-error-port))
    status))
)scm";

}  // namespace

int run(const Options& options) {
  std::setlocale(LC_ALL, "");
  scheme::init();

  // The line-editing binding, then the symbol lookup for the prompt.
  bool line_editing = step("(use-modules (ice-9 readline))");
  step("(use-modules (ice-9 session))");
  step(
      "(use-modules (system repl common) (system repl repl))"
      "(repl-default-option-set! 'on-error 'report)");
  if (options.prompt) step("(repl-default-option-set! 'prompt " + quoted(*options.prompt) + ")");
  // The history file is this console's own, not the binding's default one.
  if (line_editing) step("(readline-disable 'history-file)");

  auto make_input = [&] {
    if (!line_editing) return;
    if (options.prompt) step("(set-readline-prompt! " + quoted(*options.prompt) + ")");
    step("(activate-readline)");
  };
  if (options.history_first) {
    load_history(options.history_file);
    make_input();
  } else {
    make_input();
    load_history(options.history_file);
  }

  auto r = scheme::eval_one(repl_text);
  save_history(options.history_file);
  if (!r.ok) {
    std::string line = "ERROR: " + r.error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return r.value && r.value->is_integer() ? static_cast<int>(r.value->as_integer()) : 0;
}

}  // namespace console
