// Process-wide values of run orchestration: the scheduler's counters and
// message throttle, the task of the current pass, and the replaceable calls
// through which a run reaches what is built elsewhere (the launcher, the
// program's orderly exit).
//
// A run process has several threads at once (scheduler, incomplete marking,
// signal handling, archive worker), so every table is a zv::Guarded and
// every counter atomic. The scheduler's queue lists, test registry and test
// records belong to one scheduler call and are never kept here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/config_table.hpp"
#include "common/items.hpp"
#include "common/zelvar.hpp"
#include "launch/work_area.hpp"
#include "platform/guarded.hpp"
#include "platform/value.hpp"

namespace runs {

// Message key to the whole second it was last let through.
extern zv::Guarded<std::unordered_map<std::string, std::int64_t>> denoise;
// Full test name to the scheduler rounds that found nothing of the run
// running for longer than give-up-waiting.
extern zv::Guarded<std::unordered_map<std::string, int>> max_tries_hash;
// Queue key to the times the item expansion kept it waiting.
extern zv::Guarded<std::unordered_map<std::string, int>> seen_cant_run_tests;
extern std::atomic<int> can_run_more_tests_count;     // 0
extern std::atomic<int> last_num_running_tests;       // 0
extern std::atomic<int> nothing_left_in_queue_count;  // 0
// Set once a command procedure ran through the run-level call wrapper.
extern std::atomic<bool> didsomething;  // false

// The "run-tests" task of the current pass: its key as the pattern that
// matches its params column (the key with "\\", "%" and "_" escaped, see
// runs::like_escape) and the area it lives in. Set by the run start.
struct CurrentTask {
  std::string key;
  zelvar::area area;
};
extern zv::Guarded<std::optional<CurrentTask>> current_task;
// The tasks of the passes that run the current one (a later pass runs
// inside the pass before it): still running while it runs, and ended with it
// when the run ends early (a signal, an error).
extern zv::Guarded<std::vector<CurrentTask>> outer_tasks;

// The tests this run process handed to the launcher, as (run id, test id):
// when the run ends with an error, those not started yet go back to
// NOT_STARTED, so that the next run does not wait on them.
extern zv::Guarded<std::vector<std::pair<int, std::int64_t>>> launched_tests;

// What the launcher takes for one test.
struct LaunchRequest {
  std::int64_t test_id = 0;
  int run_id = 0;
  launch::RunInfo run_info;
  std::vector<std::pair<std::string, std::string>> keyvals;
  std::string run_name;
  std::shared_ptr<configf::ConfigTable> test_conf;
  std::string test_name;
  std::string test_path;
  items::Combination itemdat;
  std::optional<args::ArgTable> params;  // nothing: the process's options
};
// Launches one test; a false result counts as a failed launch.
using LaunchTest = std::function<bool(const LaunchRequest& request, const zelvar::area& area)>;
// The launch seam of run:test: launch::launch_test by default; scheduler
// tests put a stand-in there. Empty: every launch fails.
// test seam: runs::launch_test_hook
extern zv::Guarded<LaunchTest> launch_test_hook;

// The program's orderly exit (write-back, closing the databases), when it
// registered one; run by exit_run before the process ends.
extern zv::Guarded<std::function<void()>> orderly_exit;

}  // namespace runs
