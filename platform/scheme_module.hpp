// The boundary between the programs and the evaluator's module
// (platform/guile/): the module is loaded on the first evaluation and is
// handed the program's procedure registry; it gives back its calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/procedures.hpp"
#include "platform/scheme.hpp"

namespace zv::scheme::module {

// Changes whenever Host or Evaluator changes: a module of another build is
// refused.
inline constexpr int version = 1;

// The program's side: its registry of procedures.
struct Host {
  int version;
  std::uint64_t (*generation)();
  std::vector<std::string> (*names)();
  std::optional<procs::Procedure> (*find)(std::string_view name);
};

// The module's side: the calls of platform/scheme.hpp.
struct Evaluator {
  int version;
  void (*init)();
  Result (*eval_one)(std::string_view text);
  Result (*eval_all)(std::string_view text);
  Result (*apply_text)(std::string_view text, const procs::Args& args);
  Result (*call)(std::string_view name, const procs::Args& args);
  Result (*load)(const std::string& path);
};

// The module's one exported function: its Evaluator, or nullptr for a Host
// of another version. Host must outlive the process's evaluations.
inline constexpr const char* entry_point = "zv_scheme_evaluator";
using EntryPoint = const Evaluator* (*)(const Host* host);

// The module's file name.
inline constexpr const char* file_name = "libzv_scheme.so";

}  // namespace zv::scheme::module
