// Starting one test of a run: it is marked LAUNCHED, gets its work area and
// its command information, and the harness program is started with
// "-execute" through the configured launcher (directly, on a work host or
// through a batch wrapper), with or without the shell, waiting or not. What
// the command printed is kept in the work area's "zv_launch.log".
//
// The launch directory and the environment of the launch go to the started
// command alone; this process keeps only ZV_RUN_AREA_HOME, ZV_TEST_NAME,
// ZV_RUNNAME and ZV_ITEMPATH of the last launch, and the top directory as
// its current directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/config_table.hpp"
#include "common/items.hpp"
#include "common/keys.hpp"
#include "common/zelvar.hpp"
#include "launch/work_area.hpp"

namespace launch {

// The words of the launch command: the launcher words and the first work
// host (only with a launcher), the program, the test signature, "-execute",
// the encoded command information, the debug words and "-xterm".
struct LaunchWords {
  std::vector<std::string> launcher;  // kept as configured
  std::optional<std::string> workhost;
  std::vector<std::string> program;  // inserted by the launcher
  std::vector<std::string> all() const;
};

// The shell form: launcher and host words as written, every inserted word
// quoted; the redirection to the log when the launch does not wait; "&"
// last without a launcher.
std::string launch_shell_text(const LaunchWords& words, const std::optional<std::string>& log,
                              bool background);

// The threads that start tests for a scheduler loop. While one lives, a
// launch marks its test LAUNCHED on the caller's thread, so that the loop's
// next decision sees it, and hands the rest (work area, copy, command
// information, start of the command) to one of at most `threads` threads.
// Without one the whole launch runs on the caller's thread.
class LaunchPool {
 public:
  explicit LaunchPool(int threads);
  // Waits for every launch handed over; a failure not taken is dropped.
  ~LaunchPool();
  LaunchPool(const LaunchPool&) = delete;
  LaunchPool& operator=(const LaunchPool&) = delete;
  // Waits for every launch handed over, then rethrows the first failure
  // (an exception of a launch) not taken yet.
  void finish();
  // Rethrows the first failure not taken yet; otherwise nothing.
  void rethrow_failure();
};
// Waits until the launches handed to the live pool are done (nothing without
// one, or on one of its own threads).
void wait_for_launches();

// The names of the tests whose command, started by this process without
// waiting for it, has ended since the last take, while a Listener lives (a
// scheduler loop): a test process that ends has written its end, which a
// run server may hold back from the run's file a while. Each such end also
// wakes the process's waits.
class EndedLaunches {
 public:
  EndedLaunches();
  ~EndedLaunches();
  EndedLaunches(const EndedLaunches&) = delete;
  EndedLaunches& operator=(const EndedLaunches&) = delete;
  std::vector<std::string> take();
};

// A test launched without a launcher runs in a process group of its own,
// which a `kill 0` of the test does not leave and which holds nothing of
// the run. Whether such a test of this process still runs.
bool own_launches_running();
// The run's end on an interrupt: no launch starts anything after it (a test
// about to start goes back to NOT_STARTED), each running group of a test
// this process launched without a launcher gets TERM (the test's kill
// request), and what is left of them after `seconds` gets KILL. A
// launcher's tests are left alone. Gives the tests whose groups were
// running, as (run id, test id).
std::vector<std::pair<int, std::int64_t>> end_own_launches(double seconds);

// launch-test. Returns true when the run may go on: also after a test that
// could not get its work area or launch directory, which is then recorded
// COMPLETED/FAIL with the reason as its comment.
bool launch_test(std::int64_t test_id, int run_id, const RunInfo& run_info,
                 const keys::KeyValList& keyvals, const std::string& runname,
                 const configf::ConfigTable* test_conf, const std::string& test_name,
                 const std::string& test_path, const items::Combination& itemdat,
                 const args::ArgTable* params, const zelvar::area& area);

}  // namespace launch
