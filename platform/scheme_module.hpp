// The boundary between the programs and the evaluator's module
// (platform/guile/): the module is loaded on the first evaluation and is
// handed the program's procedure registry; it gives back its calls.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/procedures.hpp"
#include "platform/scheme.hpp"

namespace zv::scheme::module {

// Changes whenever Host or Evaluator changes: a module of another build is
// refused.
inline constexpr int version = 2;

// No exception crosses the boundary, either way: the program and the module
// may each carry their own C++ runtime (zelvar links its own in), and an
// exception thrown by one runtime and caught by the other ends the process.
// Failures cross as data instead, and each side throws its own.
struct Failure {
  std::string message;
  // A zv::Fatal (message and status), which the other side throws again.
  bool fatal = false;
  int status = 1;
};

// The exception being handled, in *failure; false, for the caller to return.
// Inline: each side has its own copy, which catches in its own runtime.
inline bool failure_of_current_exception(Failure* failure) noexcept {
  try {
    throw;
  } catch (const Fatal& f) {
    failure->message = f.what();
    failure->fatal = true;
    failure->status = f.status();
  } catch (const std::exception& e) {
    failure->message = e.what();
  } catch (...) {
    failure->message = "unknown failure";
  }
  return false;
}

// The program's side: its registry of procedures.
struct Host {
  int version;
  std::uint64_t (*generation)();
  std::vector<std::string> (*names)();
  // Calls the registered procedure: true with *result set, or false with
  // *failure set (an unknown name, the procedure's exception).
  bool (*call)(std::string_view name, const procs::Args& args, Value* result, Failure* failure);
};

// The module's side: the calls of platform/scheme.hpp. Each returns true
// with *result filled, or false with *failure filled (a registered
// procedure's Fatal that ended the evaluation, another failure of the
// module's own C++ code): the program throws that as its own.
struct Evaluator {
  int version;
  bool (*init)(Failure* failure);
  bool (*eval_one)(std::string_view text, Result* result, Failure* failure);
  bool (*eval_all)(std::string_view text, Result* result, Failure* failure);
  bool (*apply_text)(std::string_view text, const procs::Args& args, Result* result,
                     Failure* failure);
  bool (*call)(std::string_view name, const procs::Args& args, Result* result, Failure* failure);
  bool (*load)(const std::string& path, Result* result, Failure* failure);
};

// The module's one exported function: its Evaluator, or nullptr for a Host
// of another version. Host must outlive the process's evaluations.
inline constexpr const char* entry_point = "zv_scheme_evaluator";
using EntryPoint = const Evaluator* (*)(const Host* host);

// The module's file name.
inline constexpr const char* file_name = "libzv_scheme.so";

}  // namespace zv::scheme::module
