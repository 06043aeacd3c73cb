// Command-line options: one process-wide option table, filled once at
// start-up and read by every subsystem through args::get_arg.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace args {

// An option's value: the following word for a parameter; for a switch the
// text "#t" with is_switch set.
struct ArgValue {
  std::string text;
  bool is_switch = false;
};

// Option word to value. Ordered, so that listings are stable.
using ArgTable = std::map<std::string, ArgValue>;

// args:arg-hash (guarded; use the functions below).
ArgTable arg_hash();
void clear_arg_hash();  // for tests

// args:get-args: parses args (program name first) into `table` (the process
// table when null). Returns the rest list, or nothing when the usage hook
// returned (the dashboard's replacement) instead of ending the process.
std::optional<std::vector<std::string>> get_args(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& params,
                                                 const std::vector<std::string>& switches,
                                                 ArgTable* table = nullptr,
                                                 std::optional<int> num_needed = std::nullopt);

// args:get-arg: the value of a parameter, "#t" for a switch, nothing when
// the option was not given.
std::optional<std::string> get_arg(const std::string& option);
std::string get_arg(const std::string& option, const std::string& default_);
bool has_arg(const std::string& option);
std::optional<std::string> get_arg_from(const ArgTable& table, const std::string& option);
std::string get_arg_from(const ArgTable& table, const std::string& option,
                         const std::string& default_);
// Records an option in the process table (used when a target is applied).
void set_arg(const std::string& option, const std::string& value);

// The SQLite busy time-out from -override-timeout, in milliseconds, else
// `default_ms`. A value that is not a number of milliseconds is reported
// with a WARNING and the default used; a very large one is capped.
int override_timeout_ms(int default_ms);

// args:usage: the unit's own form prints "ERROR: " and the parts, the help
// text, "Usage: PROG ... " and ends the process (zv::Fatal): status 0 when
// no message is given (help asked for), 1 after an error. A program can
// replace it (the dashboard's prints nothing and returns false).
using UsageHook = std::function<bool(const std::string& message)>;
// seam: args::set_usage_hook
void set_usage_hook(UsageHook hook);
void reset_usage_hook();
bool usage(const std::string& message);

// args:print-args
void print_args(const std::vector<std::string>& rest, const ArgTable& table);

}  // namespace args
