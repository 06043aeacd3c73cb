// Operations on every run that matches a target pattern and a run name
// pattern, and on the tests of each that match a test pattern and the
// optional state and status selections: removing runs, setting the tests'
// state and status, printing a run, waiting until a run has no matching test
// left, and archiving or restoring a run's tests.
#pragma once

#include <optional>
#include <string>

#include "common/zelvar.hpp"

namespace runs {

struct OperateOptions {
  // Comma-separated states and statuses that select the tests; nothing: all.
  std::optional<std::string> state;
  std::optional<std::string> status;
  // "STATE,STATUS" for set-state-status.
  std::optional<std::string> new_state_status;
  // How remove-runs removes a test's directory: remove-all,
  // remove-data-only or archive-remove.
  std::string mode = "remove-all";
};

// runs:operate-on: action is remove-runs, set-state-status, print-run,
// run-wait or archive (which reads the option "-archive"); another action is
// reported and changes nothing. A new_state_status with fewer than two
// comma-separated parts, or (for archive) an unrecognised "-archive" value,
// prints its ERROR line and throws zv::Fatal with status 1 before any run is
// touched. A test that remove-runs finds running is asked to stop
// (KILLREQ) on each visit and forced to FAILEDKILL after 10 s; a run record is
// deleted only once no test of it is left outside DELETED.
bool operate_on(const std::string& action, const std::string& target,
                const std::string& runnamepatt, const std::string& testpatt,
                const zelvar::area& area, const OperateOptions& opts = {});

}  // namespace runs
