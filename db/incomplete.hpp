// Tests whose process died: rows left in RUNNING or REMOTEHOSTSTART longer
// than their run duration plus the dead time, or in LAUNCHED for more than a
// day. They can be looked for, or marked INCOMPLETE with their parent
// records rolled up again.
#pragma once

#include <cstdint>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// db:have-incompletes?: true when a stale test or parent record was found.
// The dead time is ovr_deadtime when it is a number, else [setup] deadtime,
// else 7200 s.
bool have_incompletes(dbstruct& h, const zelvar::area& area, int run_id,
                      const zv::Value& ovr_deadtime = false);

// db:find-and-mark-incomplete: marks the stale tests INCOMPLETE (never a
// parent record) and rolls the stale parent records up from their items.
// Gives the WARNING lines it printed, so that a caller this ran for in a
// server can show them too.
std::vector<std::string> find_and_mark_incomplete(dbstruct& h, const zelvar::area& area, int run_id,
                                                  const zv::Value& ovr_deadtime = false);

// The marking step: INCOMPLETE for those of the ids that are still RUNNING,
// REMOTEHOSTSTART or LAUNCHED, so a test that finished since it was found
// keeps its result.
void mark_tests_incomplete(Connection& db, const std::vector<std::int64_t>& ids);

}  // namespace db
