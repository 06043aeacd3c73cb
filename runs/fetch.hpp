// Whole results of queries the remote layer answers in pages, the queue
// filter that drops the tests waiting on a failed one, and the run
// statistics.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "db/rundb.hpp"
#include "db/runlist.hpp"
#include "launch/queue.hpp"
#include "platform/value.hpp"

namespace zv {

// Rows per remote fetch.
inline constexpr int page_size = 500;

struct TestsQueryOptions {
  bool not_in = true;
  // Fixed column names and directions only; the remote layer checks them.
  std::string sort_by = "event_time";
  std::string sort_order = "ASC";
  Value qryvals = Value(false);
};

// zv:get-tests-for-run: every test row of the run matching the pattern
// (nothing: every test), page after page in order. A run id that is not a
// number gives the remote layer's ERROR line and an empty list.
std::vector<db::test> get_tests_for_run(const Value& run_id,
                                        const std::optional<std::string>& testpatt,
                                        const std::vector<std::string>& states,
                                        const std::vector<std::string>& statuses,
                                        const zelvar::area& area,
                                        const TestsQueryOptions& opts = {});

// zv:get-runs-by-patt: the header of the last page and every matching run.
db::header_rows get_runs_by_patt(const std::vector<std::string>& keys,
                                 const std::string& runnamepatt, const std::string& targpatt,
                                 const zelvar::area& area);

// zv:discard-blocked-tests: the names, in order, without those whose queue
// record waits on the failed test. The run id is not used.
std::vector<std::string> discard_blocked_tests(const Value& run_id, const std::string& failed_test,
                                               const std::vector<std::string>& tests,
                                               const tests::TestRecords& test_records);

// zv:get-run-stats: db::get_run_stats on the given handle set, directly.
std::vector<db::run_stat> get_run_stats(db::dbstruct& dbstruct, const zelvar::area& area);

// The printed form of a queue record in the scheduler's messages.
std::string testqueue_display(const tests::testqueue& rec);

}  // namespace zv
