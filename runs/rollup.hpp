// The roll-up run: for a target and a run name, a run that holds, for each
// test and item, the latest result of that test among the other runs with
// the same key values, with its steps and data.
#pragma once

#include <string>
#include <vector>

#include "common/keys.hpp"
#include "common/zelvar.hpp"

namespace runs {

// runs:rollup-run: registers (or revives) the run and copies into its
// database the latest earlier record of each test and item path, together
// with that record's steps and data, which are read from the earlier run's
// own database. Before a test row is replaced, the steps and data of the row
// it replaces are deleted; each test's deletion and copies are one
// transaction. Keys are the area's key names, keyvals the target's values
// for them; a key without a value gives the registration's ERROR line, no
// run id and nothing copied.
void rollup_run(const keys::KeyList& keys, const std::string& runname, const std::string& user,
                const keys::KeyValList& keyvals, const zelvar::area& area);

}  // namespace runs
