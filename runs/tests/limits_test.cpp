// The limit check on a real run database, the pacing seen through the fake
// clock, the counters and the message throttle.
#include "runs/limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "common/state.hpp"
#include "platform/clock.hpp"
#include "run_area.hpp"

using runs::RunLimits;
using runstest::RunArea;

namespace {

struct Fresh {
  Fresh() {
    runs::reset_limits_state();
    common::globalexitstatus.store(0);
  }
  ~Fresh() {
    runs::reset_limits_state();
    common::globalexitstatus.store(0);
  }
};

// A running test that the counts see (not a top-level row).
void running(RunArea& r, const std::string& name, const std::string& jobgroup = "") {
  r.add(name, "", "RUNNING", "n/a", "linux");
  if (!jobgroup.empty()) {
    rmt::testmeta_add_record(name, r.a.area);
    rmt::testmeta_update_field(name, "jobgroup", jobgroup, r.a.area);
  }
}

long count_of(const DebugLines& log, const std::string& line) {
  return std::count(log.lines.begin(), log.lines.end(), line);
}

}  // namespace

TEST(Limits, MaxConcurrentJobsBlocksAndWarnsOncePerMinute) {
  Fresh fresh;
  RunArea r;
  running(r, "m1");
  running(r, "m2");
  zv::clock::ScopedFake fake;
  DebugLines log(1);
  const std::string warning =
      "WARNING: Max running jobs exceeded, current number running: 2, max_concurrent_jobs: 2";
  EXPECT_EQ(runs::can_run_more_tests(r.run_id, std::nullopt, 2, r.a.area),
            (RunLimits{false, 2, 0, 2, std::nullopt}));
  fake.advance(30);
  EXPECT_FALSE(runs::can_run_more_tests(r.run_id, std::nullopt, 2, r.a.area).can_run);
  EXPECT_EQ(count_of(log, warning), 1) << log.all();
  fake.advance(31);
  EXPECT_FALSE(runs::can_run_more_tests(r.run_id, std::nullopt, 2, r.a.area).can_run);
  EXPECT_EQ(count_of(log, warning), 2) << log.all();

  // No job limit at all: nothing blocks.
  EXPECT_TRUE(runs::can_run_more_tests(r.run_id, std::nullopt, std::nullopt, r.a.area).can_run);
  // Stopping the process blocks whatever the counts.
  common::globalexitstatus.store(1);
  EXPECT_EQ(runs::can_run_more_tests(r.run_id, std::nullopt, 10, r.a.area),
            (RunLimits{false, 2, 0, 10, std::nullopt}));
}

TEST(Limits, OneRunningTestWithoutJobGroup) {
  Fresh fresh;
  RunArea r;
  running(r, "o1");
  const RunLimits l = runs::can_run_more_tests(r.run_id, std::nullopt, 2, r.a.area);
  EXPECT_EQ(l, (RunLimits{true, 1, 0, 2, std::nullopt}));
  EXPECT_EQ(runs::display(l), "(#t 1 0 2 #f)");
}

TEST(Limits, JobGroupLimits) {
  Fresh fresh;
  RunArea r;
  for (const char* n : {"g1", "g2", "g3"}) running(r, n, "db");
  running(r, "other", "web");
  auto& conf = *r.a.area.configdat;
  DebugLines log(1);

  conf.set("jobgroups", "db", "3");
  EXPECT_EQ(runs::can_run_more_tests(r.run_id, "db", 10, r.a.area),
            (RunLimits{false, 4, 3, 10, 3}));
  EXPECT_TRUE(log.has("WARNING: number of jobs 3 in jobgroup \"db\" exceeds limit of 3"))
      << log.all();
  // A group without a [jobgroups] entry has no limit.
  EXPECT_EQ(runs::can_run_more_tests(r.run_id, "web", 10, r.a.area),
            (RunLimits{true, 4, 1, 10, std::nullopt}));

  conf.set("jobgroups", "db", "many");
  EXPECT_EQ(runs::can_run_more_tests(r.run_id, "db", 10, r.a.area),
            (RunLimits{true, 4, 3, 10, std::nullopt}));

  conf.set("jobgroups", "db", "0");
  const std::string below = "WARNING: jobgroup db limit 0 is below 1, using 1";
  EXPECT_EQ(runs::can_run_more_tests(r.run_id, "db", 10, r.a.area),
            (RunLimits{false, 4, 3, 10, 1}));
  EXPECT_EQ(runs::jobgroup_limit(&conf, std::string("db")), 1);
  EXPECT_EQ(count_of(log, below), 1) << log.all();
  EXPECT_EQ(runs::jobgroup_limit(&conf, std::nullopt), std::nullopt);
}

TEST(Limits, MaxConcurrentJobsSetting) {
  Fresh fresh;
  DebugLines log(0);
  configf::ConfigTable conf;
  EXPECT_EQ(runs::max_concurrent_jobs_setting(nullptr), 1);
  EXPECT_EQ(runs::max_concurrent_jobs_setting(&conf), 1);
  struct Case {
    const char* value;
    std::int64_t limit;
  };
  for (const Case& c :
       {Case{"4", 4}, Case{"many", 1}, Case{"0", 1}, Case{"-2", 1}, Case{"2.5", 3}, Case{"", 1},
        Case{"99999999999999999999", std::numeric_limits<std::int64_t>::max()}}) {
    SCOPED_TRACE(c.value);
    conf.set("setup", "max_concurrent_jobs", c.value);
    EXPECT_EQ(runs::max_concurrent_jobs_setting(&conf), c.limit);
  }
  conf.set("setup", "max_concurrent_jobs", "0");
  runs::max_concurrent_jobs_setting(&conf);
  EXPECT_EQ(count_of(log, "WARNING: max_concurrent_jobs 0 is below 1, using 1"), 1) << log.all();
  EXPECT_EQ(count_of(log, "WARNING: max_concurrent_jobs -2 is below 1, using 1"), 1) << log.all();
  // A value that is no number says so, naming the file, once.
  runs::max_concurrent_jobs_setting(&conf, "/a/zelvar.config");
  conf.set("setup", "max_concurrent_jobs", "many");
  runs::max_concurrent_jobs_setting(&conf, "/a/zelvar.config");
  runs::max_concurrent_jobs_setting(&conf, "/a/zelvar.config");
  EXPECT_EQ(count_of(log, "WARNING: /a/zelvar.config: [setup] max_concurrent_jobs \"many\" is not "
                          "understood, using 1"),
            1)
      << log.all();
  EXPECT_EQ(count_of(log, "WARNING: zelvar.config: [setup] max_concurrent_jobs "
                          "\"99999999999999999999\" is not understood, using 9223372036854775807"),
            1)
      << log.all();
}

// The checks count the ones in a row that saw tests running, and none of
// them pauses: the scheduler loop does the waiting, once per idle round.
TEST(Limits, ChecksCountButNeverPause) {
  Fresh fresh;
  RunArea r;
  running(r, "p1");
  zv::clock::ScopedFake fake;
  for (int i = 0; i < 23; ++i) runs::can_run_more_tests(r.run_id, std::nullopt, 5, r.a.area);
  EXPECT_EQ(runs::can_run_more_tests_count_now(), 23);
  EXPECT_EQ(fake.slept(), 0.0);
  EXPECT_EQ(runs::shrink_can_run_more_tests_count(), 0);
  runs::can_run_more_tests(r.run_id, std::nullopt, 5, r.a.area);
  EXPECT_EQ(runs::can_run_more_tests_count_now(), 1);

  // Checks that see nothing running do not count.
  RunArea empty;
  runs::shrink_can_run_more_tests_count();
  runs::can_run_more_tests(empty.run_id, std::nullopt, 5, empty.a.area);
  EXPECT_EQ(runs::can_run_more_tests_count_now(), 0);
}

TEST(Limits, ThrottleCountersAndMaxTries) {
  Fresh fresh;
  zv::clock::ScopedFake fake;
  struct Step {
    const char* what;
    double advance;
    const char* key;
    bool allowed;
  };
  for (const Step& s :
       {Step{"a new key", 0, "k", true}, Step{"within the window", 59, "k", false},
        Step{"exactly the window", 1, "k", false}, Step{"more than the window", 1, "k", true},
        Step{"another key is apart", 0, "k2", true}}) {
    SCOPED_TRACE(s.what);
    fake.advance(s.advance);
    EXPECT_EQ(runs::lownoise(s.key, 60), s.allowed);
  }

  EXPECT_TRUE(runs::can_keep_running("never", 3));
  runs::inc_cant_run_tests("t");
  runs::inc_cant_run_tests("t");
  EXPECT_TRUE(runs::can_keep_running("t", 3));
  runs::inc_cant_run_tests("t");
  EXPECT_FALSE(runs::can_keep_running("t", 3));

  EXPECT_EQ(runs::max_tries("x"), 0);
  EXPECT_EQ(runs::inc_max_tries("x"), 1);
  EXPECT_EQ(runs::inc_max_tries("x"), 2);
  runs::reset_max_tries();
  EXPECT_EQ(runs::max_tries("x"), 0);

  runs::set_nothing_left_in_queue_count(3);
  EXPECT_EQ(runs::nothing_left_in_queue_count_now(), 3);
}

// While a loop's counts live, a decision reads no count of its own: the
// counts come from the database once after a wake (an event or a wait), and a
// launch raises them in memory.
TEST(Limits, RunningCountsAreReadOnlyAfterAWake) {
  Fresh fresh;
  RunArea r;
  zv::clock::ScopedFake fake;
  const std::int64_t k1 = r.add("k1", "", "RUNNING", "n/a", "linux");
  rmt::testmeta_add_record("k1", r.a.area);
  rmt::testmeta_update_field("k1", "jobgroup", "g", r.a.area);
  r.a.area.configdat->set("jobgroups", "g", "5");
  const std::optional<std::string> g("g");
  const auto limits = [&] { return runs::can_run_more_tests(r.run_id, g, 2, r.a.area); };
  {
    runs::RunningCounts counts(r.run_id, r.a.area);
    zv::clock::post_event();
    EXPECT_EQ(limits(), (RunLimits{true, 1, 1, 2, 5}));
    EXPECT_EQ(runs::count_tests_running_for_run(r.run_id, r.a.area), 1);
    const long reads = counts.reads();
    EXPECT_EQ(reads, 3);
    // A test started elsewhere, with nothing to tell of it: not seen yet.
    running(r, "k2", "g");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(limits(), (RunLimits{true, 1, 1, 2, 5}));
    EXPECT_EQ(runs::count_tests_running_for_run(r.run_id, r.a.area), 1);
    EXPECT_EQ(counts.reads(), reads);
    // A launch of this loop counts at once, in its group too.
    runs::count_launched_test(r.run_id, g);
    EXPECT_EQ(limits(), (RunLimits{false, 2, 2, 2, 5}));
    EXPECT_EQ(runs::count_tests_running_for_run(r.run_id, r.a.area), 2);
    EXPECT_EQ(counts.reads(), reads);

    // An event (a test's row left the running states): read again.
    rmt::test_set_state_status_by_id(r.run_id, static_cast<int>(k1), zv::Value("COMPLETED"),
                                     zv::Value("PASS"), zv::Value(false), r.a.area);
    zv::clock::post_event();
    EXPECT_EQ(limits(), (RunLimits{true, 1, 1, 2, 5}));
    EXPECT_GT(counts.reads(), reads);

    // So does a wait, also one that only ran out: the bound where the disk
    // gives no notice.
    running(r, "k3");
    EXPECT_EQ(limits().num_running, 1);
    runs::scheduler_wait(1);
    EXPECT_EQ(limits(), (RunLimits{false, 2, 1, 2, 5}));
    // Another run's counts are not kept.
    EXPECT_EQ(runs::count_tests_running_for_run(r.run_id + 1, r.a.area), 0);
    // A loop of another run stands in while it lives; this one's counts
    // come back after it.
    const long before_inner = counts.reads();
    {
      runs::RunningCounts inner(r.run_id + 1, r.a.area);
      runs::count_launched_test(r.run_id, g);  // not this loop's: not counted
    }
    EXPECT_EQ(limits(), (RunLimits{false, 2, 1, 2, 5}));
    EXPECT_EQ(counts.reads(), before_inner);
  }
  // Without the loop's counts every call reads the database.
  running(r, "k4", "g");
  EXPECT_EQ(limits(), (RunLimits{false, 3, 2, 2, 5}));
}
