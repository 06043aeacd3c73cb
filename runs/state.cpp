/*
 * Holds the run's process-wide state, shared between threads; everything starts empty, zero or
 * false except the launch hook, which starts with the real launcher.
 */
#include "runs/state.hpp"

#include "launch/launch_test.hpp"

namespace runs {

zv::Guarded<std::unordered_map<std::string, std::int64_t>> denoise;
zv::Guarded<std::unordered_map<std::string, int>> max_tries_hash;
zv::Guarded<std::unordered_map<std::string, int>> seen_cant_run_tests;
std::atomic<int> can_run_more_tests_count{0};
std::atomic<int> last_num_running_tests{0};
std::atomic<int> nothing_left_in_queue_count{0};
std::atomic<bool> didsomething{false};
zv::Guarded<std::optional<CurrentTask>> current_task;
zv::Guarded<std::vector<CurrentTask>> outer_tasks;
zv::Guarded<std::vector<std::pair<int, std::int64_t>>> launched_tests;
// The configuration and params go on as raw pointers owned by the request, params null when
// absent, so they are sure to be valid only during the call.
zv::Guarded<LaunchTest> launch_test_hook{[](const LaunchRequest& r, const zelvar::area& area) {
  return launch::launch_test(r.test_id, r.run_id, r.run_info, r.keyvals, r.run_name,
                             r.test_conf.get(), r.test_name, r.test_path, r.itemdat,
                             r.params ? &*r.params : nullptr, area);
}};
// Calling an empty std::function throws, so test it first.
zv::Guarded<std::function<void()>> orderly_exit;

}  // namespace runs
