// The two step procedures of the scheduler loop, each one iteration for the
// test at the head of the queue: the decision for a test that needs no item
// expansion (skip, pre-register, wait for resources, launch, keep waiting,
// retry or give up), and the expansion of a test whose items are produced
// only now, in the run's environment. Both give the loop's next queue state,
// or nothing to end the loop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/args.hpp"
#include "common/keys.hpp"
#include "common/zelvar.hpp"
#include "launch/queue.hpp"
#include "launch/registry.hpp"
#include "launch/work_area.hpp"
#include "runs/limits.hpp"
#include "runs/queue_ops.hpp"
#include "runs/run_rows.hpp"

namespace runs {

// The unmet prerequisites last read for each queue key while they only keep
// the test waiting (none failed, none refused), kept until something they
// come from may have changed: a test they name changed its state (the loop
// handled it, or the run's database watch saw it enter or leave the running
// states), a second has passed since the read, or the cache was cleared (a
// wait of the loop ran its time). A blocked test met again then costs no
// read of its own.
class PrereqCache {
 public:
  // The test may have changed: the entries that name it are read again.
  void changed(const std::string& test_name);
  // Everything is read again.
  void clear();
  const MixedList* find(const std::string& key, bool with_mode,
                        const std::vector<std::string>& waitons) const;
  void keep(const std::string& key, bool with_mode, const MixedList& prereqs);
  // Whether the key has an entry still good, read with or without the mode.
  bool holds(const std::string& key, const std::vector<std::string>& waitons) const;

 private:
  struct Entry {
    bool kept = false;
    MixedList prereqs;
    std::uint64_t read_at = 0;  // gen_ at the read
    double time = 0;
  };
  const Entry* good(const Entry& e, const std::vector<std::string>& waitons, double now) const;
  std::uint64_t gen_ = 0;
  std::unordered_map<std::string, std::uint64_t> changed_at_;  // test name to gen_
  // Per key, read without the mode and with it.
  std::unordered_map<std::string, std::array<Entry, 2>> entries_;
};

// What one scheduler call holds for all its iterations. The tables belong to
// the scheduler call; the steps read and write them through these
// references.
struct SchedContext {
  int run_id = 0;
  std::string run_name;
  const args::ArgTable& flags;      // the run's option table
  const keys::KeyValList& keyvals;  // the target's key values
  const launch::RunInfo& run_info;  // the run's record, handed to run::test
  std::string test_patts;           // comma-separated test patterns
  std::vector<std::string> required_tests;
  TestRegistry& test_registry;
  tests::TestRecords& test_records;           // queue key to queue record
  const tests::Registry& all_tests_registry;  // test name to test directory
  const zelvar::area& area;
  std::int64_t reglen = 1;                          // registration capacity
  std::optional<std::int64_t> max_concurrent_jobs;  // nothing: no job limit
  // Full names whose rows were made together at the loop's start; the first
  // registration of each then needs no write of its own.
  std::unordered_set<std::string>* preregistered = nullptr;
  // The loop's cache of unmet prerequisites; every decision reads them
  // without one.
  PrereqCache* prereq_cache = nullptr;
  // The rows of the run's tests as the loop last read them all; a test that
  // stays as it is is decided on its row there.
  RunRows* rows = nullptr;
};

// The head test's own values, as the loop computes them at the top of an
// iteration.
struct HeadTest {
  tests::testqueue& record;             // its record in test_records
  std::string test_name;                // slot 0 of the record
  std::string item_path;                // the item data's values joined with "/"; "" without
  std::optional<std::string> jobgroup;  // [test_meta] jobgroup
  std::vector<std::string> waitons;     // as the loop left them (without itself)
  std::vector<std::string> testmode;    // [requirements] mode words; {"normal"} without
  std::optional<std::string> itemmap;   // [requirements] itemmap
};

// The head test's values from its record: the name, the item path from the
// item data, the waitons as stored, and jobgroup, mode and itemmap from its
// configuration.
HeadTest make_head_test(tests::testqueue& record);

// runs:process-expanded-tests: one decision for a test without items or for
// one item of an iterated test. state.hed is the test's queue key (its full
// name).
StepResult process_expanded_tests(const SchedContext& ctx, const HeadTest& head, QueueState state);

// runs:expand-items: for a test whose items are still to be produced
// (state.hed is its name). When its prerequisites allow, produces the items
// in the run's environment, stores them in the record's items slot and gives
// the same state back; otherwise removes, requeues or gives up the test.
// can_run_more is the limit check that allowed the call (printed only).
// Ends the process through runs::exit_run when the items cannot be produced
// (status 1, "killed") and at the fourth empty queue after a removal
// (status 0, "done").
StepResult expand_items(const SchedContext& ctx, const HeadTest& head, QueueState state,
                        const RunLimits& can_run_more);

}  // namespace runs
