/*
 * Turns a run's target into variable settings and exports them to the environment.
 * set_run_config_vars finds the area's file and builds the environment pattern, then hands over to
 * setup_env_defaults, which reads two sections and merges them. The merge relies on order: later
 * writes replace earlier ones, both in the returned map and in the environment.
 */
#include "common/runconfig.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/environment.hpp"
#include "common/state.hpp"
#include "platform/env.hpp"
#include "platform/regex.hpp"

namespace runconfig {

namespace {

// A target that names no section, so that only "default" applies.
constexpr const char* no_target = "nothing matches this I hope";

// Key values win over the command line, which wins over ZV_TARGET. Only the values are joined, in
// their given order: "x", a missing one and "y" give "x/-na-/y". A present but empty list gives an
// empty target and does not fall through to the other sources.
std::string target_text(const std::optional<RunKeyVals>& keyvals) {
  if (keyvals) {
    std::string t;
    for (std::size_t i = 0; i < keyvals->size(); ++i) {
      if (i) t += '/';
      t += (*keyvals)[i].second.value_or("-na-");
    }
    return t;
  }
  if (auto t = common::args_get_target()) return *t;
  if (auto env = zv::env::get("ZV_TARGET")) return *env;
  debug::print(0, "ERROR: setup-env-defaults called with no run-id or -target or -reqtarg");
  return no_target;
}

}  // namespace

RunKeyVals from_keyvals(const keys::KeyValList& keyvals) {
  RunKeyVals out;
  out.reserve(keyvals.size());
  for (const auto& [k, v] : keyvals) out.emplace_back(k, v);
  return out;
}

Settings setup_env_defaults(const std::string& fname, std::optional<int> /*run_id*/,
                            bool already_seen, const std::optional<RunKeyVals>& keyvals,
                            const std::optional<std::string>& environ_patt, bool change_env) {
  const std::string target = target_text(keyvals);
  configf::ReadOptions opts;
  opts.environ_patt = environ_patt;
  opts.sections = std::vector<std::string>{"default", target};
  auto confdat = configf::read_config(fname, nullptr, configf::AllowSystem::yes, opts);

  std::map<std::string, int> counts;
  Settings result;
  debug::print(4, "Using key=\"", target, "\"");

  // Key values are exported before the file's settings, so a setting with the same name as a key
  // replaces it in the environment.
  if (change_env && keyvals) {
    for (const auto& [key, value] : *keyvals)
      common::safe_setenv(key, value ? zv::Value(*value) : zv::Value(false));
  }
  // "default" must come first: a variable set to 1 there and to 2 in the target's section ends up
  // as 2.
  for (const std::string& section : {std::string("default"), target}) {
    auto entries = confdat ? confdat->section(section) : nullptr;
    if (!entries) continue;
    for (const auto& [name, value] : *entries) {
      ++counts[section];
      // A value that is not text still goes into the result and the count, but is not exported.
      if (value.is_text() && change_env) common::safe_setenv(name, zv::Value(value.text()));
      result[name] = value;
    }
  }

  if (!already_seen) {
    debug::print(2, "Key settings found in runconfig.config:");
    for (const std::string& section : {std::string("default"), target})
      debug::print(2, fmt::format("{:<20} {}\n", section, counts[section]));
    // Indexing the map creates a zero for a section that was absent, so it is listed with 0.
    debug::print(2, "---");
    common::already_seen_runconfig_info = true;
  }
  return result;
}

// The target "x" gives "(default|x)"; with no target only "default" is named.
std::string environ_patt_for(const std::optional<std::string>& target) {
  if (!target) return "(default)";
  return "(default|" + zv::regex::quote(*target) + ")";
}

std::optional<Settings> set_run_config_vars(std::optional<int> run_id,
                                            const std::optional<RunKeyVals>& keyvals,
                                            const std::optional<std::string>& targ_from_db,
                                            const zelvar::area& area_dat) {
  const std::string file = area_dat.path + "/runconfigs.config";
  // The target found here goes only into the environment pattern; setup_env_defaults works out the
  // section name itself through target_text.
  std::optional<std::string> target = common::args_get_target();
  if (!target) target = targ_from_db;
  if (!target) {
    target = zv::env::get("ZV_TARGET");
  }
  std::error_code ec;
  // With an error code passed, exists does not throw; a failed check returns false and is handled
  // like a missing file.
  if (!std::filesystem::exists(file, ec)) {
    debug::print(0, "WARNING: You do not have a run config file: ", file);
    return std::nullopt;
  }
  // Passing true for already_seen keeps the count summary from being printed on this path.
  return setup_env_defaults(file, run_id, true, keyvals, environ_patt_for(target), true);
}

}  // namespace runconfig
