/*
 * Drops from a list of test names those that the run's stored states rule out, first by the test's
 * own state and then by the states of its waitons. States are fetched through the run database
 * calls, and those of waitons are kept for the length of one call.
 */
#include <array>
#include <string_view>
#include <unordered_map>

#include "launch/queue.hpp"
#include "launch/rundb_calls.hpp"

namespace tests {

namespace {

struct StateStatus {
  std::string state, status;
};

// The state and status of the run's test; nothing when the run lacks it.
std::optional<StateStatus> state_status(int run_id, const std::string& name,
                                        const std::string& item_path, const zelvar::area& area) {
  auto id = launch::rundb::get_test_id(run_id, name, item_path, area);
  if (!id) return std::nullopt;
  auto row = launch::rundb::get_testinfo_state_status(run_id, *id, area);
  // State and status are the fourth and fifth columns, so a shorter row is treated like a missing
  // test.
  if (!row || row->size() < 5) return std::nullopt;
  auto text = [](const zv::Value& v) { return v.is_text() ? v.as_text() : v.display(); };
  return StateStatus{text((*row)[3]), text((*row)[4])};
}

// COMPLETED with FAIL is not in the list, so a failed test remains eligible to run again.
bool has_run(const StateStatus& s) {
  static constexpr std::array<std::string_view, 5> done{"PASS", "WARN", "WAIVED", "CHECK", "SKIP"};
  if (s.state != "COMPLETED") return false;
  for (auto d : done)
    if (s.status == d) return true;
  return false;
}

}  // namespace

std::vector<std::string> filter_non_runnable(int run_id,
                                             const std::vector<std::string>& testkeynames,
                                             const TestRecords& testrecordshash,
                                             const zelvar::area& area_dat) {
  std::vector<std::string> runnable;
  // Many tests share waitons; each is looked up once per call.
  std::unordered_map<std::string, std::optional<StateStatus>> waiton_states;
  for (const auto& key : testkeynames) {
    // A key without a record makes at() throw, so names and records must match.
    const testqueue& rec = testrecordshash.at(key);
    auto own = state_status(run_id, rec.name, rec.item_path.value_or(""), area_dat);
    // A test the run does not know yet is runnable at once, without a look at its waitons.
    if (!own) {
      runnable.push_back(key);
      continue;
    }
    bool ok = !has_run(*own) && own->state != "INCOMPLETE" && own->state != "KILLED";
    for (std::size_t i = 0; ok && i < rec.waitons.size(); ++i) {
      const std::string& name = rec.waitons[i];
      auto it = waiton_states.find(name);
      if (it == waiton_states.end())
        it = waiton_states.emplace(name, state_status(run_id, name, "", area_dat)).first;
      // Waitons are looked up with an empty item path. One the run lacks does not hold the test
      // back, and that absence is remembered as well.
      const auto& w = it->second;
      if (w && ((w->state == "COMPLETED" && w->status == "FAIL") || w->status == "KILLED" ||
                w->state == "INCOMPLETE"))
        ok = false;
    }
    if (ok) runnable.push_back(key);
  }
  // Each runnable name went to the front of the result.
  return {runnable.rbegin(), runnable.rend()};
}

}  // namespace tests
