// The process's environment behind the one environment lock. Every read and
// change of ours goes through here, so that a thread never reads a variable
// while another changes the table, and a child's environment is copied whole.
// Change the environment only where a value is exported for children and
// launched tests; units hand each other values as arguments, never through
// their own exports.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::env {

// A variable's value; nothing when it is not set.
std::optional<std::string> get(const std::string& name);
// Sets (or, given nothing, unsets) a variable. False when the platform
// refuses (an empty name or one with "=").
bool set(const std::string& name, const std::optional<std::string>& value, bool overwrite = true);

// Every entry as (name, value), in the table's order.
std::vector<std::pair<std::string, std::string>> entries();

// A child's environment: the process's entries with these changes applied
// (nothing as a value leaves the variable out), as NAME=value texts.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::vector<std::string> with_changes(const Changes& changes);

// The lock itself, for code that must call a library function reading the
// environment (time-zone set-up, say) while no other thread changes it.
std::unique_lock<std::mutex> lock();

}  // namespace zv::env
