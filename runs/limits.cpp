/*
 * Decides whether one more test of a run may start, by comparing the counts of running tests with
 * the job limit and the job group's limit. The counts are read from the database, or taken from
 * the cache of the live RunningCounts object when it belongs to the same run. scheduler_wait marks
 * that cache stale, the next request for a count clears it, and between two waits
 * count_launched_test raises the counts already held. The remaining functions work on process-wide
 * counters and tables, which outlast any one loop.
 */
#include "runs/limits.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "common/debug.hpp"
#include "common/settings.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "remote/rmt_db.hpp"
#include "runs/state.hpp"

namespace runs {

// One loop's counts.
struct RunningCounts::Cache {
  int run_id = 0;
  const zelvar::area* area = nullptr;
  std::uint64_t events_seen = 0;
  bool woken = true;
  // Nothing means not read since the last refresh. A stored 0 is a real count and is not read
  // again.
  std::optional<std::int64_t> all, of_run;
  std::map<std::string, std::int64_t> groups;
  long reads = 0;

  // After a wake or an event every count is read again when next asked.
  void check() {
    const std::uint64_t events = zv::clock::event_count();
    // Both tests are needed: woken covers a wait that ran out without an event, the event number
    // covers an event posted while the loop was busy.
    if (!woken && events == events_seen) return;
    // Taken before the reads: an event that comes during them makes the
    // next use read once more.
    events_seen = events;
    woken = false;
    all.reset();
    of_run.reset();
    groups.clear();
  }
};

namespace {

// The WARNING of a limit below 1, once per run process.
void warn_once(const std::string& line) { debug::print_once(0, line); }

// A whole text read as a base-10 number; nothing when it is none. A
// fraction counts as the next whole number: a running count reaches 2.5
// when it reaches 3.
std::optional<std::int64_t> number_of(const std::string& text) {
  // strtod would take an empty text as 0 and stop at its end, which passes the whole-text test
  // below, so it is refused here.
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars accepts no leading plus sign. strtod below starts again from the whole text and
  // does.
  if (*b == '+') ++b;
  if (auto [p, ec] = std::from_chars(b, e, n); ec == std::errc() && p == e) return n;
  // Texts that from_chars does not use up arrive here: 2.5 gives 3, 1e3 gives 1000, and 4x gives
  // nothing because the end is not reached.
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  // Casting a double beyond the 64-bit range (about 9.22e18) is undefined, so the bound lies just
  // inside it.
  if (d > 9e18 || d < -9e18) return std::nullopt;
  return static_cast<std::int64_t>(std::ceil(d));
}

// A real loses its fraction. An answer that is no number gives 0, which the limit check takes as
// nothing running.
std::int64_t count_of(const zv::Value& v) {
  if (v.is_integer()) return v.as_integer();
  if (v.is_real()) return static_cast<std::int64_t>(v.as_real());
  return 0;
}

void append_opt(std::string& s, const std::optional<std::int64_t>& v) {
  s += v ? std::to_string(*v) : std::string("#f");
}

// The counts of the loop that runs now, and their lock.
std::mutex counts_mutex;
// Points into the newest live object and does not own it. The destructor takes the pointer out of
// here before it frees the counts.
RunningCounts::Cache* active_counts = nullptr;  // guarded by counts_mutex

// Call with counts_mutex held, and use the pointer only while it is. Null sends the caller to the
// database; otherwise stale counts have been cleared by the time it returns.
RunningCounts::Cache* counts_for(int run_id) {
  if (!active_counts || active_counts->run_id != run_id) return nullptr;
  active_counts->check();
  return active_counts;
}

// A count from the cache, read into it when it has none; a read that fails
// counts 0 and is not kept.
template <typename Read>
std::int64_t cached(std::optional<std::int64_t>& slot, long& reads, Read read) {
  if (slot) return *slot;
  // Raised before the read, so that failed reads are in the total too.
  ++reads;
  const zv::Value v = read();
  if (v.is_integer() || v.is_real()) slot = count_of(v);
  return count_of(v);
}

}  // namespace

// Objects must end in the reverse order of their making, as nested scopes do: each one remembers
// the counts it stands in for and puts them back when it goes.
RunningCounts::RunningCounts(int run_id, const zelvar::area& area) {
  own_ = new Cache{};
  own_->run_id = run_id;
  own_->area = &area;
  std::lock_guard lock(counts_mutex);
  previous_ = active_counts;
  active_counts = own_;
}

RunningCounts::~RunningCounts() {
  {
    // The pointer is taken out under the lock before the delete, so no count function can still be
    // using the counts when they are freed.
    std::lock_guard lock(counts_mutex);
    if (active_counts == own_) active_counts = previous_;
  }
  delete own_;
}

long RunningCounts::reads() const {
  std::lock_guard lock(counts_mutex);
  return own_->reads;
}

std::int64_t count_tests_running(int run_id, const zelvar::area& area) {
  // Held across the database read, so the object cannot be destroyed while its slot is filled. A
  // second caller waits and then finds the count ready.
  std::lock_guard lock(counts_mutex);
  RunningCounts::Cache* c = counts_for(run_id);
  if (!c) return count_of(rmt::get_count_tests_running(run_id, area));
  return cached(c->all, c->reads, [&] { return rmt::get_count_tests_running(run_id, area); });
}

std::int64_t count_tests_running_for_run(int run_id, const zelvar::area& area) {
  std::lock_guard lock(counts_mutex);
  RunningCounts::Cache* c = counts_for(run_id);
  if (!c) return count_of(rmt::get_count_tests_running_for_run_id(run_id, area));
  return cached(c->of_run, c->reads,
                [&] { return rmt::get_count_tests_running_for_run_id(run_id, area); });
}

std::int64_t count_tests_running_in_jobgroup(int run_id, const std::optional<std::string>& jobgroup,
                                             const zelvar::area& area) {
  const auto read = [&] {
    return rmt::get_count_tests_running_in_jobgroup(
        run_id, jobgroup ? zv::Value(*jobgroup) : zv::Value(false), area);
  };
  std::lock_guard lock(counts_mutex);
  RunningCounts::Cache* c = counts_for(run_id);
  if (!c) return count_of(read());
  if (!jobgroup) return 0;  // as the database answers for no group
  // The read fills this local slot instead of a map entry, so a failed read leaves no entry behind
  // and the next call tries again.
  std::optional<std::int64_t> slot;
  if (const auto it = c->groups.find(*jobgroup); it != c->groups.end()) slot = it->second;
  const std::int64_t n = cached(slot, c->reads, read);
  if (slot) c->groups[*jobgroup] = *slot;
  return n;
}

// Raises only counts already read: with 3 held, the next check sees 4. An event may have emptied
// the cache just before; then nothing is raised and the next read finds the launch in the
// database, which is why the launch must be recorded there first.
void count_launched_test(int run_id, const std::optional<std::string>& jobgroup) {
  std::lock_guard lock(counts_mutex);
  RunningCounts::Cache* c = counts_for(run_id);
  if (!c) return;
  if (c->all) ++*c->all;
  if (c->of_run) ++*c->of_run;
  if (jobgroup)
    if (const auto it = c->groups.find(*jobgroup); it != c->groups.end()) ++it->second;
}

bool scheduler_wait(double seconds) {
  // The wait comes before the lock, so other threads can ask for counts while it lasts.
  const bool event = zv::clock::wait_for_event(seconds);
  std::lock_guard lock(counts_mutex);
  if (active_counts) active_counts->woken = true;
  return event;
}

std::string display(const RunLimits& l) {
  std::string s = l.can_run ? "(#t " : "(#f ";
  s += std::to_string(l.num_running) + " " + std::to_string(l.num_running_in_jobgroup) + " ";
  append_opt(s, l.max_concurrent_jobs);
  s += " ";
  append_opt(s, l.jobgroup_limit);
  return s + ")";
}

// A limit of 0 becomes 1, so it slows a group down but does not shut it off. 2.5 gives 3, and a
// value such as many leaves the group without a limit.
std::optional<std::int64_t> jobgroup_limit(const configf::ConfigTable* configdat,
                                           const std::optional<std::string>& jobgroup) {
  if (!jobgroup) return std::nullopt;
  const auto text = configf::lookup(configdat, "jobgroups", *jobgroup);
  if (!text) return std::nullopt;
  const auto n = number_of(*text);
  if (!n) return std::nullopt;
  if (*n < 1) {
    warn_once(
        debug::concat("WARNING: jobgroup ", *jobgroup, " limit ", *text, " is below 1, using 1"));
    return 1;
  }
  return n;
}

std::int64_t max_concurrent_jobs_setting(const configf::ConfigTable* configdat,
                                         const std::string& file) {
  const auto text = configf::lookup(configdat, "setup", "max_concurrent_jobs");
  if (!text) return 1;
  const auto n = number_of(*text);
  if (!n) {
    // Digits alone are a count too large to reach.
    const bool digits =
        !text->empty() && text->find_first_not_of("0123456789") == std::string::npos;
    // 99999999999999999999 does not fit number_of but is all digits, so it gives the largest
    // 64-bit value. A word such as many gives 1.
    const std::int64_t instead = digits ? std::numeric_limits<std::int64_t>::max() : 1;
    configf::warn_not_understood(file, "setup", "max_concurrent_jobs", *text,
                                 std::to_string(instead));
    return instead;
  }
  if (*n < 1) {
    warn_once(debug::concat("WARNING: max_concurrent_jobs ", *text, " is below 1, using 1"));
    return 1;
  }
  return *n;
}

RunLimits can_run_more_tests(int run_id, const std::optional<std::string>& jobgroup,
                             std::optional<std::int64_t> max_concurrent_jobs,
                             const zelvar::area& area) {
  // No pause of its own: the scheduler loop waits once a round of its queue
  // has moved nothing, so a check that finds the limits reached costs no
  // time of its own.
  const configf::ConfigTable* configdat = area.configdat.get();
  RunLimits r;
  // All figures are filled in before a limit is tested, so the caller also gets them with a
  // refusal.
  r.num_running = count_tests_running(run_id, area);
  r.num_running_in_jobgroup = count_tests_running_in_jobgroup(run_id, jobgroup, area);
  r.max_concurrent_jobs = max_concurrent_jobs;
  r.jobgroup_limit = jobgroup_limit(configdat, jobgroup);
  // The sum may count a test twice. It only asks whether either count is above 0.
  if (r.num_running + r.num_running_in_jobgroup > 0) ++can_run_more_tests_count;
  if (last_num_running_tests.load() != r.num_running) {
    debug::print(2, "max-concurrent-jobs: ", max_concurrent_jobs, ", num-running: ", r.num_running);
    last_num_running_tests.store(static_cast<int>(r.num_running));
  }
  if (common::globalexitstatus.load() != 0) {
    r.can_run = false;
    return r;
  }
  bool blocked = false;
  // With a limit of 4, 3 running tests let another start and 4 do not. When this limit is reached
  // the group's is not looked at, so only one message is printed.
  if (max_concurrent_jobs && r.num_running >= *max_concurrent_jobs) {
    if (lownoise("mcj msg", 60))
      debug::print(0, "WARNING: Max running jobs exceeded, current number running: ", r.num_running,
                   ", max_concurrent_jobs: ", *max_concurrent_jobs);
    blocked = true;
  } else if (r.jobgroup_limit && r.num_running_in_jobgroup >= *r.jobgroup_limit) {
    // The group is part of the key, so a message about one group does not silence another's for
    // the 60 seconds.
    if (lownoise("maxjobgroup " + jobgroup.value_or(""), 60))
      debug::print(1, "WARNING: number of jobs ", r.num_running_in_jobgroup, " in jobgroup \"",
                   jobgroup.value_or(""), "\" exceeds limit of ", *r.jobgroup_limit);
    blocked = true;
  }
  r.can_run = !blocked;
  return r;
}

int shrink_can_run_more_tests_count() {
  can_run_more_tests_count.store(0);
  return 0;
}

int can_run_more_tests_count_now() { return can_run_more_tests_count.load(); }

void inc_cant_run_tests(const std::string& test_name) {
  seen_cant_run_tests.with([&](auto& t) { ++t[test_name]; });
}

bool can_keep_running(const std::string& test_name, int n) {
  return seen_cant_run_tests.with([&](auto& t) {
    const auto it = t.find(test_name);
    return (it == t.end() ? 0 : it->second) < n;
  });
}

// With 60 seconds and a key let through at 1000, a call at 1060 gives false and one at 1061 gives
// true. Refused calls do not move the recorded time, so steady repetition cannot silence a key for
// good.
bool lownoise(const std::string& key, std::int64_t seconds) {
  const std::int64_t now = zv::clock::now_seconds();
  return denoise.with([&](auto& t) {
    const auto it = t.find(key);
    const std::int64_t last = it == t.end() ? 0 : it->second;
    if (now - last <= seconds) return false;
    t[key] = now;
    return true;
  });
}

int max_tries(const std::string& full_name) {
  return max_tries_hash.with([&](auto& t) {
    const auto it = t.find(full_name);
    return it == t.end() ? 0 : it->second;
  });
}

int inc_max_tries(const std::string& full_name) {
  return max_tries_hash.with([&](auto& t) { return ++t[full_name]; });
}

void reset_max_tries() { max_tries_hash.set({}); }

int nothing_left_in_queue_count_now() { return nothing_left_in_queue_count.load(); }
void set_nothing_left_in_queue_count(int n) { nothing_left_in_queue_count.store(n); }

// The counts of a live RunningCounts object are not touched here.
void reset_limits_state() {
  can_run_more_tests_count.store(0);
  last_num_running_tests.store(0);
  nothing_left_in_queue_count.store(0);
  seen_cant_run_tests.set({});
  denoise.set({});
  max_tries_hash.set({});
  debug::forget_printed_once();
}

}  // namespace runs
