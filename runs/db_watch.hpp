// The run process's notice of its tests' ends: a watch on the run's database
// file (and its write-ahead log) that posts a clock event when the set of the
// run's tests in LAUNCHED, REMOTEHOSTSTART or RUNNING changes, so that the
// scheduler's waits end when a test ends instead of when their time is up.
// A run server writes back soon after each write it answers: that reaches
// the same file and is seen the same way.
// Where the file system gives no notice (a disk reached over the network),
// nothing is posted and the waits' intervals remain their bound.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace runs {

class RunDbWatch {
 public:
  // Starts watching db_path for the tests of run_id; a watch that cannot be
  // set up leaves watching() false and does nothing. A quiet watch also looks
  // at the file every quiet_look seconds (none when 0): a commit to the
  // write-ahead log becomes visible in its shared index, which gives no
  // notice, after the log's write that gave one.
  RunDbWatch(const std::string& db_path, int run_id, double quiet_look = 1.0);
  ~RunDbWatch();
  RunDbWatch(const RunDbWatch&) = delete;
  RunDbWatch& operator=(const RunDbWatch&) = delete;

  bool watching() const;
  // How many events the watch has posted.
  long posted() const;
  // How many times the watch has looked at the file.
  long looks() const;
  // The names of the run's tests that entered or left the running states
  // since the last call (changed), and of those that left them (ended), in
  // the order seen; a name comes once per change.
  struct Changes {
    std::vector<std::string> changed;
    std::vector<std::string> ended;
  };
  Changes take_changes();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace runs
