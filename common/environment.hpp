// Environment variables of the running process: a setter that refuses
// non-texts, a batch setter that returns what it replaced, and the saved
// environment as scripts for Bourne-style and C-style shells.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value.hpp"

namespace common {

// safe-setenv: sets the variable when both are texts; otherwise, or when the
// platform refuses, prints "ERROR: bad value for setenv, key=..., value=...".
void safe_setenv(const zv::Value& name, const zv::Value& value);

// (name, value) pairs; nothing as a value unsets the variable.
using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// alist->env-vars: applies the entries in order and returns the restore
// list, last change first, so that applying it undoes them. A name the
// platform refuses throws std::system_error.
EnvList alist_to_env_vars(const EnvList& vars);
// The same for a list value of entries (name value ...): a text value as it
// is, a number or symbol by its printed form, false to unset. Not a list:
// nothing changes and the restore list is empty.
EnvList alist_to_env_vars(const zv::Value& alist);

// The entries in order, each through safe-setenv (nothing as a value
// unsets): a variable the platform refuses costs its ERROR line and is
// skipped, the others are set.
void safe_setenv_all(const EnvList& vars);

const std::vector<std::string>& default_ignorevars();

// save-environment-as-files: base.csh and base.sh (mode 0600, since they
// hold every value in the clear), one line per variable,
// the ignored ones commented out. Values are quoted so that sourcing the
// scripts gives back every value exactly and expands nothing. Throws when a
// file cannot be written (then base.sh is not written either).
void save_environment_as_files(const std::string& base,
                               const std::vector<std::string>& ignorevars = default_ignorevars());

// The word a Bourne-style and a C-style shell read back as `value`.
std::string sh_value_word(const std::string& value);
std::string csh_value_word(const std::string& value);

}  // namespace common
