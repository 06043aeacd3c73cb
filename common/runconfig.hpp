// Run configurations: runconfigs.config holds variable settings for every
// run (section "default") and per target (a section named by the target).
// Before a run's tests start they are exported to the environment, so every
// child process inherits them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config_table.hpp"
#include "common/keys.hpp"
#include "common/zelvar.hpp"

namespace runconfig {

// A run's (key value) pairs; a value may be missing (false).
using RunKeyVals = std::vector<std::pair<std::string, std::optional<std::string>>>;
RunKeyVals from_keyvals(const keys::KeyValList& keyvals);

// Variable name to value, "default" first and the target's section second.
using Settings = std::map<std::string, configf::ConfigValue>;

// setup-env-defaults: reads "default" and the target's section of fname and
// returns their settings; with change_env the key values and the text
// settings are exported too. Unless already_seen, prints the count summary
// once and marks it as seen.
Settings setup_env_defaults(const std::string& fname, std::optional<int> run_id, bool already_seen,
                            const std::optional<RunKeyVals>& keyvals,
                            const std::optional<std::string>& environ_patt = std::nullopt,
                            bool change_env = true);

// The environment-section pattern naming "default" and a target. The target
// is data: it is escaped, never taken as a pattern.
std::string environ_patt_for(const std::optional<std::string>& target);

// set-run-config-vars: setup_env_defaults on the area's runconfigs.config,
// the target from the command line, else targ_from_db, else ZV_TARGET.
// Nothing when the file is missing (a WARNING line is printed).
std::optional<Settings> set_run_config_vars(std::optional<int> run_id,
                                            const std::optional<RunKeyVals>& keyvals,
                                            const std::optional<std::string>& targ_from_db,
                                            const zelvar::area& area_dat);

}  // namespace runconfig
