// The embedded Scheme evaluator (GNU Guile), behind one small interface.
//
// Initialised lazily and once, on the first call from any thread. Every
// evaluation runs inside a catch: a read or evaluation error comes back as a
// Result with a readable message, never as a crash or an exception. The one
// exception: a registered procedure that ends the process (zv::Fatal) ends
// the evaluation, and the Fatal reaches the caller, unless the Scheme code
// catches the error itself (a console's loop reports it and goes on). Every
// procedure of the registry (platform/procedures.hpp) is bound under its name
// in the global environment before each evaluation, so names registered late
// are reachable too.
//
// Usable from any thread: the work runs on one evaluator thread, one call
// at a time, and the caller waits for it. A registered procedure that the
// evaluator calls may evaluate again (it runs at once); it must not wait for
// another thread that evaluates. A forked copy of the process does not
// evaluate: every call there gives an error Result at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/procedures.hpp"
#include "platform/value.hpp"

namespace zv::scheme {

struct Result {
  bool ok = false;
  // A readable message when !ok (no trailing line break).
  std::string error;
  // The value as the evaluator displays it (texts without quotes).
  std::string display;
  // The value as data; nothing when it has no data form (a procedure, the
  // unspecified value, a handle, a structure too deep or circular).
  std::optional<Value> value;

  explicit operator bool() const { return ok; }
};

// Starts the evaluator now (otherwise the first evaluation does). Sets
// GC_MARKERS=1 beforehand unless the environment already sets it: one
// marker thread suits these short-lived command-line programs.
void init();

// Reads the first expression of `text` and evaluates it in the global
// environment; text after it is ignored.
Result eval_one(std::string_view text);
// Reads and evaluates every expression of `text` in order; the value is the
// last one's (the unspecified value when there is none). Stops at the first
// error.
Result eval_all(std::string_view text);
// Evaluates the first expression of `text`, which must give a procedure, and
// applies it to `args` (data as Scheme values, lent objects as handles).
Result apply_text(std::string_view text, const procs::Args& args);
// Calls the procedure bound to `name` in the global environment.
Result call(std::string_view name, const procs::Args& args);
// Loads a file of Scheme code with primitive-load (no compilation, no notes).
Result load(const std::string& path);

}  // namespace zv::scheme
