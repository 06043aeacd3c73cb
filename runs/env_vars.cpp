/*
 * Exports a run's settings, and then an item's, into the process environment. Later settings
 * replace earlier ones of the same name, so the order is part of the result: key values, then the
 * configuration's overrides, then the run name and area path, which the overrides therefore cannot
 * change. Key values are kept per run in a shared table, so repeated calls for a run export the
 * same ones.
 */
#include "runs/env_vars.hpp"

#include <exception>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/environment.hpp"
#include "common/state.hpp"
#include "platform/env.hpp"
#include "remote/rmt_db.hpp"

namespace runs {

namespace {

// Takes a list or a vector and keeps its strings and symbols in order; any other value gives an
// empty list.
keys::KeyList texts_of(const zv::Value& v) {
  keys::KeyList out;
  if (!v.is_proper_list() && !v.is_vector()) return out;
  for (const auto& k : v.items())
    if (k.is_text() || k.is_symbol()) out.push_back(k.as_string());
  return out;
}

}  // namespace

void set_zelvar_env_vars(int run_id, const zelvar::area& area,
                         const std::optional<keys::KeyList>& inkeys,
                         const std::optional<std::string>& inrunname,
                         const std::optional<keys::KeyValList>& inkeyvals) {
  // Held until the function returns, so the rmt calls below are made while holding it.
  auto held = zv::env::exclusive();
  const configf::ConfigTable* conf = area.configdat.get();
  std::optional<std::string> target = common::args_get_target();
  if (!target) target = zv::env::get("ZV_TARGET");

  // Kept apart from the flag: an optional vector here trips the compiler's
  // flow analysis.
  const bool have_keyvals = inkeyvals.has_value() || target.has_value();
  keys::KeyValList keyvals;
  if (inkeyvals) keyvals = *inkeyvals;
  // The key values first seen for a run win over later calls. A target's
  // are made only for a run not met before: the keys are a database read,
  // made outside the table's lock.
  bool unmade = false;
  // Returns a copy of the run's entry, adding it if needed. With made false and key values still
  // to be worked out, it only sets unmade and adds nothing.
  const auto table_of_run = [&](bool made) {
    return common::env_vars_by_run_id.with(
        [&](auto& t) -> std::optional<std::map<std::string, std::string>> {
          auto it = t.find(run_id);
          if (it != t.end()) return it->second;
          if (!have_keyvals) return std::nullopt;
          if (!made) {
            unmade = true;
            return std::nullopt;
          }
          // The entry is created even when keyvals is empty, and the run then counts as met.
          auto& fresh = t[run_id];
          for (const auto& [k, v] : keyvals) fresh[k] = v;
          return fresh;
        });
  };
  std::optional<std::map<std::string, std::string>> table = table_of_run(inkeyvals.has_value());
  // unmade is set only when no inkeyvals came but a target did, so *target is valid here.
  if (unmade) {
    keyvals = keys::target_to_keyval(inkeys ? *inkeys : texts_of(rmt::get_keys(area)), *target);
    // The table was unlocked meanwhile. If the run has been added since, that entry is returned
    // and the values made here are dropped.
    table = table_of_run(true);
  }

  if (auto linktree = configf::lookup(conf, "setup", "linktree"))
    common::safe_setenv("ZV_LINKTREE", *linktree);
  else
    debug::print(0, "ERROR: linktree not set, should be set in zelvar.config in [setup] section.");

  if (table) {
    for (const auto& [name, value] : *table) {
      debug::print(2, "setenv ", name, " ", value);
      common::safe_setenv(name, value);
    }
  }

  // A ZV_TARGET already present is left as it is, including one just set from the table.
  if (target && !zv::env::get("ZV_TARGET")) common::safe_setenv("ZV_TARGET", *target);

  if (conf) {
    common::EnvList overrides;
    for (const auto& [name, value] : configf::get_section(*conf, "env-override"))
      overrides.emplace_back(name, value.resolve());
    common::safe_setenv_all(overrides);
  }

  std::optional<std::string> runname = inrunname;
  if (!runname) {
    // An answer that is not text leaves runname empty; that is reported and ZV_RUNNAME is not
    // touched.
    const zv::Value name = rmt::get_run_name_from_id(run_id, area);
    if (name.is_text()) runname = name.as_text();
  }
  if (runname)
    common::safe_setenv("ZV_RUNNAME", *runname);
  else
    debug::print(0, "ERROR: no value for runname for id ", run_id);

  common::safe_setenv("ZV_RUN_AREA_HOME", area.path);
}

// An empty combination changes nothing; for a repeated name the last value stays.
void set_item_env_vars(const items::Combination& itemdat) {
  auto held = zv::env::exclusive();
  for (const auto& [name, value] : itemdat) {
    debug::print(2, "setenv ", name, " ", value);
    common::safe_setenv(name, value);
  }
}

}  // namespace runs
