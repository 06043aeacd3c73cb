// The run of a set of tests: the run start (registration, task record,
// signal action, environment, queue building) and the scheduler loop that
// walks the queue and starts the tests within the limits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/keys.hpp"
#include "common/zelvar.hpp"
#include "launch/queue.hpp"
#include "launch/registry.hpp"

namespace runs {

// The task key of a pass: "(" + each option of the table written as
// "(option value)" in the table's order + ") " + host name + " " + process
// id. One table always gives the same key.
std::string task_key(const args::ArgTable& flags);
// The key as a LIKE pattern: "\", "%" and "_" escaped with "\".
std::string like_escape(const std::string& key);

// runs:run-tests: registers the run, records its "run-tests" task, installs
// the run's signal action, exports the run's environment, builds the queue
// and runs the scheduler and the incomplete marking, then repeats itself
// run_count more times with -preclean and -rerun "STUCK/DEAD,n/a,ZERO_ITEMS"
// added (unless given). `flags` is the option table; the options added
// between passes are written to it and to the process's option table.
// Ends the process itself (runs::exit_run, status 1) for a test without a
// readable configuration and for a waiton cycle. An error of the scheduler
// thread after its one retry is thrown to the caller.
void run_tests(const std::string& target, const std::string& runname,
               const std::optional<std::string>& test_patts, const std::string& user,
               args::ArgTable& flags, zelvar::area& area, int run_count = 3);

// The end of a whole run (all passes) that waited for its tests: the run's
// server, and the main database's server when this process started it, are
// stopped through their shutdown, so that the run's files are current and
// nothing of the run is left running when -runtests returns. A run that did
// not wait leaves them to end by their idle time-out.
void end_run_servers(const args::ArgTable& flags, const zelvar::area& area);
// The same for a run that ends with an error, when none of its tests is
// still going (those would still use the servers).
void end_servers_after_error(const zelvar::area& area);

// The queue walk of the run start: records for the selected tests and for
// every test they wait on. `selected` and `required` grow by the waitons
// that were not selected. A test without a configuration ends the process
// (status 1, task "killed"); so do waiton cycles, after one ERROR line each.
void build_test_records(std::vector<std::string>& selected, std::vector<std::string>& required,
                        const tests::Registry& registry, tests::TestRecords& test_records,
                        const zelvar::area& area);

// runs:run-tests-queue: the scheduler of one pass. reglen_in: the
// registration capacity ([setup] runqueue), nothing or below 1 counting as 1.
void run_tests_queue(int run_id, const std::string& runname, tests::TestRecords& test_records,
                     const keys::KeyValList& keyvals, const args::ArgTable& flags,
                     const std::optional<std::string>& test_patts,
                     const std::vector<std::string>& required_tests, std::optional<int> reglen_in,
                     const tests::Registry& all_tests_registry, const zelvar::area& area);

// The tests of the run that a run-wait waits on (RUNNING, LAUNCHED or
// REMOTEHOSTSTART), each with its state and the age of its last heartbeat
// (the last state change plus the run time the test reported); empty when
// there are none.
std::string waited_on_text(int run_id, const zelvar::area& area);

// What one scheduler call did, for tests and the benchmark.
struct QueueStats {
  long decisions = 0;  // iterations of the loop
  long launched = 0;   // tests handed to the launcher
  long idle_waits = 0; // progress-guard waits
};
QueueStats last_queue_stats();

}  // namespace runs
