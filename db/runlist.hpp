// Listings of runs (by name and key patterns, by target), their targets and
// counts, the other runs of a target, per-run test statistics, and the way a
// query reaches another run's database.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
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

namespace db {

// A (key name, pattern) pair of db::get_runs; no pattern matches anything.
using key_pattern = std::pair<std::string, std::optional<std::string>>;

// db:get-runs: runs matching the run-name pattern and every key pattern
// (each a comma-separated list as for db::patt_to_like), not removed; the
// page of `count` newest runs after skipping `offset` of them, oldest first.
// A count or offset that is not an integer sets none. A name that is not a
// key gives the header alone.
header_rows get_runs(dbstruct& h, const zelvar::area& area,
                     const std::optional<std::string>& runpatt, const zv::Value& count,
                     const zv::Value& offset, const std::vector<key_pattern>& keypatts);
// The same on an opened database (the result cache calls it so).
header_rows get_runs(const dbdat& d, const zelvar::area& area,
                     const std::optional<std::string>& runpatt, const zv::Value& count,
                     const zv::Value& offset, const std::vector<key_pattern>& keypatts);

// db:get-runs-by-patt: runs whose name matches (like with "%", else glob) and
// whose key values match the parts of the target pattern (none compared
// without one), newest first.
header_rows get_runs_by_patt(dbstruct& h, const zelvar::area& area,
                             const std::vector<std::string>& keys, const std::string& runnamepatt,
                             const std::optional<std::string>& targpatt, const zv::Value& offset,
                             const zv::Value& limit);

// db:get-run-ids-matching-target: ids of the runs (removed ones included)
// whose keys are LIKE the target's parts and whose name is LIKE the pattern.
// The result list and the test, state and status patterns are not used.
std::vector<std::int64_t> get_run_ids_matching_target(
    dbstruct& h, const zelvar::area& area, const std::vector<std::string>& keynames,
    const std::string& target, const zv::Value& res, const std::string& runname,
    const zv::Value& testpatt, const zv::Value& statepatt, const zv::Value& statuspatt);

// db:get-run-ids-matching: the listing of db::get_runs_by_patt for the key
// names and the target pattern, any run name, every run. The ids are not used.
header_rows get_run_ids_matching(dbstruct& h, const zelvar::area& area,
                                 const std::vector<std::string>& keynames,
                                 const std::optional<std::string>& target, const zv::Value& ids);

// db:get-targets: the distinct key value combinations of runs not removed.
std::optional<header_rows> get_targets(dbstruct& h, const zelvar::area& area);
// db:get-num-runs: runs not removed whose name is LIKE the pattern.
std::optional<std::int64_t> get_num_runs(dbstruct& h, const zelvar::area& area,
                                         const std::string& runpatt);

// One entry of db:get-run-stats: a run name (or "Totals"), a state (the
// status for completed tests) and a count.
struct run_stat {
  std::string name;
  std::string state;
  std::int64_t count = 0;
  bool operator==(const run_stat&) const = default;
};
// What a caller does about runs whose file cannot be read: skip tells
// which runs to leave out unread; failed hears of a run whose file failed,
// which is then left out. Without it a failure ends the call.
struct run_file_guard {
  std::function<bool(int run_id)> skip;
  std::function<void(int run_id, const std::exception& failure)> failed;
};
// db:get-run-stats: the Totals entries first, then each run's, states in
// ascending order. The run files' placeholder rows are not counted.
std::vector<run_stat> get_run_stats(dbstruct& h, const zelvar::area& area,
                                    const run_file_guard* guard = nullptr);

// db:get-prev-run-ids: the other runs, not removed, with the same key values.
std::vector<std::int64_t> get_prev_run_ids(dbstruct& h, const zelvar::area& area, int run_id);

}  // namespace db
