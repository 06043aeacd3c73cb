/*
 * Checks which queued keys filter_non_runnable keeps, judged against the rows of run 1. RunFixture
 * holds both sides of that question: row() writes to the run's database, record() fills the
 * in-memory table, and filter() hands over the keys with both. A name may have a record but no
 * row, which stands for a test the run does not hold yet. Kept keys come back in reverse, so the
 * expected lists read backwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "launch/queue.hpp"
#include "launch/rundb_calls.hpp"
#include "testing/support.hpp"

namespace {

// Run 1 of a scratch area, its tests added with a state and status.
struct RunFixture {
  zvtest::TempDir dir;
  zelvar::area area;
  tests::TestRecords records;
  RunFixture() {
    area.path = dir / "area";
    // Must come before the set calls, which go through this pointer.
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", dir / "links");
    area.configdat->set("fields", "SYSTEM", "TEXT");
    std::filesystem::create_directories(area.path);
  }
  void row(const std::string& name, const std::string& item, const std::string& state,
           const std::string& status) {
    // Registering comes first because the id is looked up from the new row and dereferenced
    // unchecked; the state call then needs that id.
    launch::rundb::general_call("register-test", 1, area, {1, name, item});
    auto id = *launch::rundb::get_test_id(1, name, item, area);
    launch::rundb::general_call("state-status", 1, area, {state, status, id});
  }
  // A record under `key`; an item path makes it a per-item copy.
  void record(const std::string& key, const std::string& name,
              std::vector<std::string> waitons = {},
              std::optional<std::string> item_path = std::nullopt) {
    tests::testqueue rec;
    rec.name = name;
    rec.waitons = std::move(waitons);
    rec.item_path = std::move(item_path);
    records[key] = rec;
  }
  std::vector<std::string> filter(const std::vector<std::string>& keys) {
    return tests::filter_non_runnable(1, keys, records, area);
  }
};

using Names = std::vector<std::string>;

}  // namespace

TEST(QueueFilter, TestsThatRanOrCannotRunAreDropped) {
  RunFixture f;
  Names kept, dropped;
  int n = 0;
  // The first entry spells out std::tuple to fix the element type, which plain braces could not
  // give. State and status weigh differently: KILLED as a state drops the test, but NOT_STARTED
  // with status KILLED keeps it.
  for (auto [state, status, keep] : {std::tuple{"COMPLETED", "PASS", false},
                                     {"COMPLETED", "WARN", false},
                                     {"COMPLETED", "WAIVED", false},
                                     {"COMPLETED", "CHECK", false},
                                     {"COMPLETED", "SKIP", false},
                                     {"COMPLETED", "FAIL", true},
                                     {"INCOMPLETE", "n/a", false},
                                     {"KILLED", "n/a", false},
                                     {"NOT_STARTED", "KILLED", true},
                                     {"RUNNING", "n/a", true}}) {
    // Once as a test without items, once as an item's record.
    std::string plain = "p" + std::to_string(n), item = "i" + std::to_string(n++);
    // n goes up only after the second name is built, so the two share a number, such as p0 and i0.
    f.row(plain, "", state, status);
    f.record(plain, plain);
    f.row(item, "x/1", state, status);
    // The key carries the item path, as in i0/x/1, while the record's name stays i0.
    f.record(item + "/x/1", item, {}, "x/1");
    for (const auto& k : {plain, item + "/x/1"}) (keep ? kept : dropped).push_back(k);
  }
  f.record("absent", "absent");
  kept.push_back("absent");
  Names all = kept;
  all.insert(all.end(), dropped.begin(), dropped.end());
  Names got = f.filter(all);
  // Kept keys run from p5, i5/x/1 to absent, so the result starts with absent and ends with p5.
  EXPECT_EQ(got, Names(kept.rbegin(), kept.rend()));
}

TEST(QueueFilter, WaitonsThatFailedOrCannotFinishDropTheirTest) {
  RunFixture f;
  f.row("failed", "", "COMPLETED", "FAIL");
  // For a waiton the status KILLED is enough, even though the state is still RUNNING.
  f.row("killed", "", "RUNNING", "KILLED");
  f.row("incomplete", "", "INCOMPLETE", "n/a");
  f.row("passed", "", "COMPLETED", "PASS");
  f.row("running", "", "RUNNING", "n/a");
  // The waiton's top-level record counts, not its items.
  f.row("items", "", "RUNNING", "n/a");
  f.row("items", "a", "COMPLETED", "FAIL");
  // Waitons count only for a test the run holds.
  for (const char* w : {"failed", "killed", "incomplete", "passed", "running", "items", "absent"}) {
    // The good waiton passed is listed first, so a check that stopped at the first waiton would
    // miss the bad one.
    f.record(std::string("on-") + w, std::string("on-") + w, {"passed", w});
    f.row(std::string("on-") + w, "", "NOT_STARTED", "n/a");
  }
  // Has the same waiton as on-failed but no row in the run, so it is kept.
  f.record("new-on-failed", "new-on-failed", {"failed"});
  EXPECT_EQ(f.filter({"on-failed", "on-killed", "on-incomplete", "on-passed", "on-running",
                      "on-items", "on-absent", "new-on-failed"}),
            (Names{"new-on-failed", "on-absent", "on-items", "on-running", "on-passed"}));
}

TEST(QueueFilter, RunnableNamesComeBackReversed) {
  RunFixture f;
  for (const char* n : {"a", "b", "c"}) f.record(n, n);
  // Only b gets a row; tests with and without one share a single reversed order.
  f.row("b", "", "NOT_STARTED", "n/a");
  EXPECT_EQ(f.filter({"a", "b", "c"}), (Names{"c", "b", "a"}));
}
