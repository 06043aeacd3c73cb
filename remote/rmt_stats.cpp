// Query statistics and the write-rate test of unit rmt.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "remote/api.hpp"
#include "remote/rmt.hpp"

namespace rmt {

// Adds one call and its duration to the row of the run and command. Failures in here are printed
// and swallowed, so the query being measured carries on.
void update_db_stats(int run_id, std::string_view cmd, const zv::ValueList& params,
                     double duration) {
  std::lock_guard lock(common::db_stats_mutex);
  try {
    std::string name(cmd);
    // Statements sent as a general-call are filed under their own name, taken from the first
    // parameter; one shared row would mix their times.
    if (cmd == "general-call") {
      if (params.empty()) throw std::runtime_error("general-call without a statement name");
      const zv::Value& stmt = params.front();
      name = stmt.is_text() || stmt.is_symbol() ? stmt.as_string() : stmt.display();
    }
    // Checked before the row is touched: a single NaN would turn the total into NaN for good.
    if (!std::isfinite(duration)) throw std::runtime_error("the duration is not a number");
    auto& entry = common::db_stats["run-id=" + std::to_string(run_id) + " " + name];
    entry.count += 1;
    entry.total += duration;
  } catch (const std::exception& e) {
    debug::print(0, "WARNING: stats collection failed in update-db-stats");
    debug::print(0, " message: ", e.what());
    std::cout << "exn=((exn) (message \"" << e.what() << "\"))" << std::endl;
  }
}

namespace {
// Whole values below 1e15 print without a fraction, so 1500.0 gives 1500, while 12.5 stays 12.5.
// The bound keeps the cast within the range of long long.
std::string number_text(double d) {
  if (d == std::floor(d) && std::fabs(d) < 1e15)
    return fmt::format("{}", static_cast<long long>(d));
  return fmt::format("{}", d);
}
}  // namespace

void print_db_stats(const zelvar::area*) {
  if (!debug::debug_mode(18)) return;
  std::vector<std::pair<std::string, common::DbStat>> rows;
  {
    // Copied under the lock: other threads may be recording meanwhile.
    std::lock_guard lock(common::db_stats_mutex);
    rows.assign(common::db_stats.begin(), common::db_stats.end());
  }
  // Rows with equal counts keep the order they had in the table.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  debug::print(18, "DB Stats\n========");
  debug::print(18, fmt::format("{:<40}{:<8}{:<10}{:<10}", "Cmd", "Count", "TotTime", "Avg"));
  for (const auto& [key, st] : rows) {
    const double avg = st.count ? st.total / static_cast<double>(st.count) : 0.0;
    debug::print(
        18, fmt::format("{:<40}{:>7}{:>9}{:>20.2f}", key, st.count, number_text(st.total), avg));
  }
}

// The call limit is applied to the winner alone: if the command with the highest average has 10
// calls or fewer, the answer is "none", even when a busier command comes second.
std::pair<std::string, double> get_max_query_average(int run_id) {
  std::lock_guard lock(common::db_stats_mutex);
  // The trailing space ends the number, so run 1 does not pick up the rows of run 12.
  const std::string prefix = "run-id=" + std::to_string(run_id) + " ";
  const std::string* best_key = nullptr;
  double best_avg = 0;
  std::int64_t best_count = 0;
  for (const auto& [key, st] : common::db_stats) {
    if (key.find(prefix) == std::string::npos) continue;
    const double avg = st.count ? st.total / static_cast<double>(st.count) : 0.0;
    if (!best_key || avg > best_avg) {
      best_key = &key;
      best_count = st.count;
    }
    best_avg = std::max(best_avg, avg);
  }
  if (!best_key || best_count <= 10) return {"none", 0.0};
  return {*best_key, best_avg};
}

// The rate is an average since the stored start, not a sliding window: 11 writes within the first
// second give 11 and are over, 30 writes after 3 seconds give exactly 10 and are not. Read-only
// commands return before they are counted.
bool write_frequency_over_limit(std::string_view cmd, int run_id) {
  if (api::is_read_only(cmd)) return false;
  const std::int64_t now = zv::clock::now_seconds();
  std::int64_t count = 0, start = 0;
  common::write_frequency.with([&](auto& table) {
    // An existing entry is left as it is, so the start stays at the run's first counted write.
    auto [it, fresh] = table.try_emplace(run_id, common::WriteFrequency{now, 0});
    count = ++it->second.count;
    start = it->second.start;
  });
  // The divisor is at least 1, because start equals now during the first second.
  const double rate =
      static_cast<double>(count) / static_cast<double>(std::max<std::int64_t>(now - start, 1));
  if (count > 10 && rate > 10) {
    debug::print_info(1, "db write rate too high, starting a server, count=", count,
                      " start=", start, " run-id=", run_id, " queries-per-second=", rate);
    return true;
  }
  return false;
}

}  // namespace rmt
