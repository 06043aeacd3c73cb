// The hooks through which test launching reaches run orchestration. A
// program that runs tests installs its own procedures at start-up; until
// then each hook does its documented default, so the launch code works (and
// can be tested) without the scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/items.hpp"
#include "common/keys.hpp"
#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace launch::orchestration {

// zv:process-triggers: starts the test's [triggers] commands for the new
// state and status. Default: nothing.
using ProcessTriggersFn =
    std::function<void(int run_id, std::int64_t test_id, const std::string& state,
                       const std::string& status, const zelvar::area& area)>;

// runs:remove-test-directory: removes the run directory of the test row;
// the mode says what becomes of its records ("remove-data-only" keeps them
// as NOT_STARTED). Default: an ERROR line, nothing removed.
using RemoveTestDirectoryFn =
    std::function<void(const db::test& row, const std::string& mode, const zelvar::area& area)>;

// runs:set-zelvar-env-vars: exports the run's variables for a launched
// test, given the key names and the key values. Default: exports each
// (key value) pair.
using SetZelvarEnvVarsFn =
    std::function<void(int run_id, const zelvar::area& area, const keys::KeyList& inkeys,
                       const keys::KeyValList& inkeyvals)>;

// set-item-env-vars: exports the variables of one item. Default: each
// (variable value) pair, with a "setenv " line at level 2.
using SetItemEnvVarsFn = std::function<void(const items::Combination& itemdat)>;

struct Hooks {
  ProcessTriggersFn process_triggers;
  RemoveTestDirectoryFn remove_test_directory;
  SetZelvarEnvVarsFn set_zelvar_env_vars;
  SetItemEnvVarsFn set_item_env_vars;
};

// The installed hooks (empty members take their defaults).
Hooks hooks();
// seam: launch::orchestration::set_hooks
void set_hooks(Hooks h);

// Installs hooks for the life of the guard, restoring the earlier ones.
class ScopedHooks {
 public:
  explicit ScopedHooks(Hooks h) : saved_(hooks()) { set_hooks(std::move(h)); }
  ~ScopedHooks() { set_hooks(std::move(saved_)); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  Hooks saved_;
};

// Calls the installed hook (outside the registry's lock).
void process_triggers(int run_id, std::int64_t test_id, const std::string& state,
                      const std::string& status, const zelvar::area& area);
void remove_test_directory(const db::test& row, const std::string& mode, const zelvar::area& area);
void set_zelvar_env_vars(int run_id, const zelvar::area& area, const keys::KeyList& inkeys,
                         const keys::KeyValList& inkeyvals);
void set_item_env_vars(const items::Combination& itemdat);

}  // namespace launch::orchestration
