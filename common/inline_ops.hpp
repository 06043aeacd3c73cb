// The operations that the inline forms of configuration lines call, also
// reachable from the evaluator under their own names: `shell`, `system`,
// `get-environment-variable` and `runconfigs-get`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/config_table.hpp"

namespace common {

// shell: runs cmd through the shell and returns its output lines joined by
// newlines. A non-zero exit status is reported on standard error and gives
// the empty text.
std::string shell(std::string_view cmd);

// system: runs cmd through the shell with this process's standard streams
// and returns the raw wait status (0 for success, 256 times the code for a
// normal exit). Throws std::runtime_error when no shell can be started.
int system_(std::string_view cmd);

// get-environment-variable
std::optional<std::string> get_environment_variable(std::string_view name);

// runconfigs-get: var in the section of the run's target (-reqtarg, else
// -target, else ZV_TARGET), falling back to section "default".
std::optional<std::string> runconfigs_get(const configf::ConfigTable* config, std::string_view var);

}  // namespace common
