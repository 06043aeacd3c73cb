// Keys and targets: a run area names its runs by the keys of [fields]; a
// target is the key values in key order joined by "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/config_table.hpp"

namespace keys {

using KeyList = std::vector<std::string>;
// One (key name, value) pair; a key-value list holds one per key, in key order.
using KeyVal = std::pair<std::string, std::string>;
using KeyValList = std::vector<KeyVal>;

// True for a name the run tables can hold as a column: letters, digits and
// "_", not starting with a digit.
bool is_valid_key_name(std::string_view name);

// keys:config-get-fields: the names of section "fields" in table order; empty
// when absent. A name that is not a valid key name ends the process with an
// ERROR line and status 1, since every later step would misplace the values.
KeyList config_get_fields(const configf::ConfigTable& confdat);

// keys->keystr: the names joined by ",".
std::string keys_to_keystr(const KeyList& keys);

// keys:target->keyval: pairs each key with its part of the target (empty
// pieces dropped); missing parts become "", surplus parts are ignored.
KeyValList target_to_keyval(const KeyList& keys, std::string_view target);

// keys:target-set-args: sets one environment variable per key and the
// option ":KEY" in `table` (the process option table when null). With the
// wrong number of parts it prints an ERROR line and changes nothing; returns
// whether the target was applied.
bool target_set_args(const KeyList& keys, std::string_view target, args::ArgTable* table = nullptr);
// Whether the target has one part per key; when not, the same ERROR line.
bool target_fits_keys(const KeyList& keys, std::string_view target);

// Whether a name may become one component of a path: not empty, not "." or
// "..", and without "/" or a NUL byte.
bool is_path_part(std::string_view name);
// Whether every part of the target (split at "/") and the run name may
// become a path component of the run's directory; otherwise prints an ERROR
// line naming the first that may not, and gives false.
bool check_run_path_parts(std::string_view target, std::string_view runname);

// patt-list-match: true when item matches one of the comma-separated
// patterns ("%" stands for any text), or when either is missing.
bool patt_list_match(const std::optional<std::string>& item,
                     const std::optional<std::string>& patterns);

// args-defined?: true when at least one of the options was given.
bool args_defined(const std::vector<std::string>& names);

}  // namespace keys

namespace common {

// common:args-get-target: -reqtarg, else -target, else ZV_TARGET; nothing
// when absent or invalid (an invalid one prints an ERROR line).
std::optional<std::string> args_get_target();
// The same, cut at every "/" (common:args-get-target with split).
std::optional<std::vector<std::string>> args_get_target_split();

// common:get-runconfig-targets: the section names of `configf`, or of
// runconfigs.config in the current directory when null, sorted.
std::vector<std::string> get_runconfig_targets(const configf::ConfigTable* configf = nullptr);

}  // namespace common
