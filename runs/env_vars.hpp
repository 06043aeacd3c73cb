// The environment a run gives its tests: the run-level variables (link
// tree, the target's keys, the target, [env-override], run name, run area)
// and the variables of one item of an iterated test. Both change this
// process's environment, under the exclusive environment hold, so that
// children started afterwards inherit it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/items.hpp"
#include "common/keys.hpp"
#include "common/zelvar.hpp"

namespace runs {

// runs:set-zelvar-env-vars. What is not given is worked out: the key names
// from the main database, the key values from the target, the run name
// from the run's record. The key values first used for a run id are kept
// for it. Without a target and without key values no key variable is set.
void set_zelvar_env_vars(int run_id, const zelvar::area& area,
                         const std::optional<keys::KeyList>& inkeys = std::nullopt,
                         const std::optional<std::string>& inrunname = std::nullopt,
                         const std::optional<keys::KeyValList>& inkeyvals = std::nullopt);

// set-item-env-vars: the item's pairs, in order.
void set_item_env_vars(const items::Combination& itemdat);

}  // namespace runs
