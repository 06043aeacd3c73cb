/*
 * Runs shell commands and looks up environment variables and run settings, and offers the same
 * functions to the evaluator. The wrappers at the end check the argument count, unpack the
 * arguments, call the C++ function and wrap its result in a zv::Value. They are registered by
 * static objects, so no set-up call is made here.
 */
#include "common/inline_ops.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/process.hpp"
#include "platform/procedures.hpp"

namespace common {

std::string shell(std::string_view cmd) {
  CmdResult r = cmd_run_to_list(cmd);
  // Output of a failed command is dropped, so from the result alone a caller cannot tell failure
  // from a command that printed nothing.
  if (r.status == 0) {
    std::string text;
    // Newlines go between lines only: "a" and "b" give "a\nb", with none at the end.
    for (std::size_t i = 0; i < r.lines.size(); ++i) {
      if (i) text += '\n';
      text += r.lines[i];
    }
    debug::print_info(4, "shell result:\n", text);
    return text;
  }
  std::string line = fmt::format("ERROR: {} returned bad exit code {}\n", cmd, r.status);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return "";
}

int system_(std::string_view cmd) {
  // The command writes to the same streams: what this process printed
  // before must come out first.
  std::cout.flush();
  // A null argument flushes all open C output streams, not just stdout.
  std::fflush(nullptr);
  SpawnRequest request;
  request.argv = shell_argv(cmd);
  // Waiting gives the status and also reaps the child; a command that exits with 3 returns 768.
  return wait_status(spawn(request).pid);
}

std::optional<std::string> get_environment_variable(std::string_view name) {
  return zv::env::get(std::string(name));
}

std::optional<std::string> runconfigs_get(const configf::ConfigTable* config,
                                          std::string_view var) {
  std::optional<std::string> target = args::get_arg("-reqtarg");
  if (!target) target = args::get_arg("-target");
  if (!target) target = get_environment_variable("ZV_TARGET");
  if (target) {
    // A target whose section lacks var does not end the search; the lookup in "default" below
    // still follows.
    if (auto v = configf::lookup(config, *target, var)) return v;
  }
  return configf::lookup(config, "default", var);
}

namespace {

namespace procs = zv::procs;

// A variable that is set but empty stays a text, so the evaluator can tell it from an unset one,
// which is false.
zv::Value text_or_false(const std::optional<std::string>& v) {
  return v ? zv::Value(*v) : zv::Value(false);
}

const procs::Registrar reg_shell{"shell", [](const procs::Args& a) {
                                   procs::require_count(a, 1, 1);
                                   return zv::Value(shell(procs::text_arg(a, 0)));
                                 }};
const procs::Registrar reg_system{"system", [](const procs::Args& a) {
                                    procs::require_count(a, 1, 1);
                                    return zv::Value(system_(procs::text_arg(a, 0)));
                                  }};
const procs::Registrar reg_getenv{
    "get-environment-variable", [](const procs::Args& a) {
      procs::require_count(a, 1, 1);
      return text_or_false(get_environment_variable(procs::text_arg(a, 0)));
    }};
const procs::Registrar reg_runconfigs_get{
    "runconfigs-get", [](const procs::Args& a) {
      procs::require_count(a, 2, 2);
      return text_or_false(
          runconfigs_get(procs::object_arg<configf::ConfigTable>(a, 0), procs::text_arg(a, 1)));
    }};

}  // namespace

}  // namespace common
