// Listings of runs (by name and key patterns, by target), their targets and
// counts, the other runs of a target, per-run test statistics, and the way a
// query reaches another run's database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "db/runkeys.hpp"
#include "platform/value.hpp"

namespace db {

// The handle set through which run_id's own database is read: `h` itself for
// a local set, for run 0 and for the run a server serves (common::run_id);
// for any other run on a server's set, a local set over the run files, kept
// with `h`. Hand it to with_db or get_db with the same run id.
dbstruct& run_handle_set(dbstruct& h, const zelvar::area& area, int run_id);
// The run's database as run_handle_set gives it (opened on first use).
dbdat get_run_db(dbstruct& h, const zelvar::area& area, int run_id);

// db:get-all-run-ids: the runs not removed, newest event time first;
// nothing after a (printed) error.
std::optional<std::vector<std::int64_t>> get_all_run_ids(dbstruct& h, const zelvar::area& area);

}  // namespace db
