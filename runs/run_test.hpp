// Starting one test: ready the process for it (environment, working
// directory, metadata), make sure it has a row in the run's database, decide
// from its state, its status and the run's options whether it runs at all,
// apply its [skip] rules, and then record it as skipped, launch it through
// runs::launch_test_hook, or leave it alone with a note.
#pragma once

#include <string>

#include "common/args.hpp"
#include "common/keys.hpp"
#include "common/zelvar.hpp"
#include "launch/queue.hpp"
#include "launch/registry.hpp"
#include "launch/work_area.hpp"
#include "runs/queue_ops.hpp"
#include "runs/run_rows.hpp"

namespace run {

// run:test. Writes only the mark DONOTRUN into the registry (under the full
// test name). Leaves the environment and the working directory as it set
// them (both changed under the environment lock). A failed launch prints
// "ERROR: Failed to launch the test. Exiting as soon as possible" on
// standard output, sets common::globalexitstatus to 1 and ends the process
// through runs::exit_run(1, "killed").
// With `rows` (the rows of the pass's read), a test that the row found there
// leaves as it is (COMPLETED, and not to be run again) is decided on that
// row without a read of its own; any other is decided on its row as read
// now.
void test(int run_id, const launch::RunInfo& run_info, const keys::KeyValList& keyvals,
          const std::string& runname, const tests::testqueue& test_record,
          const args::ArgTable& flags, bool parent_test, runs::TestRegistry& test_registry,
          const tests::Registry& all_tests_registry, const zelvar::area& area,
          runs::RunRows* rows = nullptr);

}  // namespace run
