#include "runs/limits.hpp"

#include <stdexcept>

namespace runs {
namespace {
[[noreturn]] void not_yet() { throw std::logic_error("runs limits: not yet built"); }
}  // namespace
std::string display(const RunLimits&) { not_yet(); }
RunLimits can_run_more_tests(int, const std::optional<std::string>&, std::optional<std::int64_t>,
                             const zelvar::area&) {
  not_yet();
}
std::optional<std::int64_t> jobgroup_limit(const configf::ConfigTable*,
                                           const std::optional<std::string>&) {
  not_yet();
}
std::int64_t max_concurrent_jobs_setting(const configf::ConfigTable*) { not_yet(); }
int shrink_can_run_more_tests_count() { not_yet(); }
int can_run_more_tests_count_now() { not_yet(); }
void inc_cant_run_tests(const std::string&) { not_yet(); }
bool can_keep_running(const std::string&, int) { not_yet(); }
bool lownoise(const std::string&, std::int64_t) { not_yet(); }
int max_tries(const std::string&) { not_yet(); }
int inc_max_tries(const std::string&) { not_yet(); }
void reset_max_tries() { not_yet(); }
int nothing_left_in_queue_count_now() { not_yet(); }
void set_nothing_left_in_queue_count(int) { not_yet(); }
void reset_limits_state() { not_yet(); }
}  // namespace runs
