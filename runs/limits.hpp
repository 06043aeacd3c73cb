// May another test of the run start now? The limit check the scheduler asks
// before it starts or expands a test, the counters and tables that go with
// it, and the throttle that lets a repeated scheduler message through at
// most once per given number of seconds.
//
// The counters and tables themselves live with run orchestration's other
// process-wide values (runs/state.hpp); reach them through the functions
// here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"

namespace runs {

// The answer of a limit check, in this order: may a test start, the run's
// running tests, the running tests of the test's job group, the job limit
// as passed in (nothing: no job limit), and the job group's limit (nothing:
// the group has none).
struct RunLimits {
  bool can_run = false;
  std::int64_t num_running = 0;
  std::int64_t num_running_in_jobgroup = 0;
  std::optional<std::int64_t> max_concurrent_jobs;
  std::optional<std::int64_t> jobgroup_limit;
  bool operator==(const RunLimits&) const = default;
};
// The display form of the answer, for the scheduler's diagnostics:
// (#t 1 0 2 #f).
std::string display(const RunLimits& limits);

// The running-test counts of one run, kept in memory while its scheduler
// loop runs: read from the database once after the scheduler wakes (one of
// its waits ended, or an event was posted: a child of this process ended, or
// the run's database watch saw a test leave or enter the running states),
// raised by one for each test the loop launches, and otherwise taken as they
// stand, so that a decision reads no count of its own. While an object
// lives, the count functions below answer for its run from it; without one
// (or for another run) each call reads the database.
class RunningCounts {
 public:
  RunningCounts(int run_id, const zelvar::area& area);
  ~RunningCounts();
  RunningCounts(const RunningCounts&) = delete;
  RunningCounts& operator=(const RunningCounts&) = delete;
  // The database reads the counts have made.
  long reads() const;
  struct Cache;  // the counts themselves

 private:
  Cache* own_;       // this loop's counts
  Cache* previous_;  // those it stands in for while it lives (none: nullptr)
};

// The running tests of the run's database file, of the run, and of the run
// within a job group (0 without a group). A read that fails counts 0.
std::int64_t count_tests_running(int run_id, const zelvar::area& area);
std::int64_t count_tests_running_for_run(int run_id, const zelvar::area& area);
std::int64_t count_tests_running_in_jobgroup(int run_id, const std::optional<std::string>& jobgroup,
                                             const zelvar::area& area);
// One more running test of the run (in the job group, when it has one):
// called once its launch has marked it LAUNCHED.
void count_launched_test(int run_id, const std::optional<std::string>& jobgroup);
// The scheduler's pause: zv::clock::wait_for_event, after which the counts
// are read again.
bool scheduler_wait(double seconds);

// runs:can-run-more-tests. Counts the checks in a row that found tests
// running, but does not pause: the scheduler loop waits once per round of
// its queue that moved nothing (see run_tests_queue). A non-zero
// common::globalexitstatus blocks every start.
RunLimits can_run_more_tests(int run_id, const std::optional<std::string>& jobgroup,
                             std::optional<std::int64_t> max_concurrent_jobs,
                             const zelvar::area& area);

// The [jobgroups] limit of a job group: a number; nothing when the group has
// none or its value is no number. A number below 1 counts as 1, with a
// WARNING printed once per run.
std::optional<std::int64_t> jobgroup_limit(const configf::ConfigTable* configdat,
                                           const std::optional<std::string>& jobgroup);
// [setup] max_concurrent_jobs: 1 when absent; a number below 1 counts as 1,
// one too large as the largest, and a value that is no number as 1, each
// with a WARNING (naming `file`) printed once per run.
std::int64_t max_concurrent_jobs_setting(const configf::ConfigTable* configdat,
                                         const std::string& file = "zelvar.config");

// runs:shrink-can-run-more-tests-count: the check counter back to 0; gives 0.
int shrink_can_run_more_tests_count();
// The check counter as it stands.
int can_run_more_tests_count_now();

// runs:inc-cant-run-tests: one more for the queue key (absent counts 0).
void inc_cant_run_tests(const std::string& test_name);
// runs:can-keep-running?: the key's count (0 when absent) is below n.
bool can_keep_running(const std::string& test_name, int n);

// runs:lownoise: true when more than `seconds` whole seconds of the
// injectable clock have passed since the key was last let through (a key
// never let through counts as let through at time 0); the time is then
// recorded for the key. Otherwise false, and nothing is recorded.
bool lownoise(const std::string& key, std::int64_t seconds);

// The max-tries table: full test name to the scheduler rounds that found
// nothing of the run running for longer than give-up-waiting.
int max_tries(const std::string& full_name);      // 0 when absent
int inc_max_tries(const std::string& full_name);  // gives the new count
void reset_max_tries();                           // a new empty table

// Counter of the item expansion (runs:nothing-left-in-queue-count).
int nothing_left_in_queue_count_now();
void set_nothing_left_in_queue_count(int n);

// Back to the values of a fresh process: counters 0, tables and the
// once-per-run warnings empty. For tests, and for nothing else.
void reset_limits_state();

}  // namespace runs
