// The body of a launched test process (the harness program started with
// "-execute"): the command information decoded, the test moved from
// LAUNCHED to REMOTEHOSTSTART, the run area set up from the run's cached
// configuration, the test's environment built and saved into its work area
// as zelvar.sh and zelvar.csh, and the first meta information recorded;
// then the run stage runs the test, and its completion records the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/config_table.hpp"
#include "common/items.hpp"
#include "common/keys.hpp"
#include "common/zelvar.hpp"
#include "launch/exit_info.hpp"

namespace launch {

// The values of one launched test, taken from its command information or
// derived from it at the start, kept for the whole process.
struct LaunchedTest {
  std::string testpath;
  std::string toppath;
  std::optional<std::string> work_area;
  std::string test_name;
  // The run script to start: as configured, the test directory's own file,
  // or "xterm"; nothing when the test has none.
  std::optional<std::string> runscript;
  // Whether the full meta record was written as the test started: the
  // monitor's first cycle then writes none of its own.
  bool meta_written = false;
  // Whether the run script was resolved into the test directory (a path,
  // not a command line as configured).
  bool runscript_resolved = false;
  // Whether the run script is a bare name of a file of the work area, run
  // from there.
  bool runscript_in_work_area = false;
  bool ezsteps = false;
  int run_id = 0;
  std::int64_t test_id = 0;
  std::string target;
  items::Combination itemdat;
  bool has_itemdat = false;  // the command information held item data
  std::string item_path;     // the item values joined by "/"
  configf::EntryList env_ovrd;
  std::optional<std::string> set_vars;
  std::string runname;
  std::string zelvar;
  std::optional<std::int64_t> runtlim;
  std::optional<std::string> zv_bindir_path;
  keys::KeyList key_names;
  keys::KeyValList key_values;
};

// The run stage: runs the prepared test with its exit information. The
// built-in stage (both jobs) is followed by the test's completion; a stage
// set in its place stands for both.
using RunStageFn =
    std::function<void(LaunchedTest& test, ExitState& exit, const zelvar::area& area)>;
// Replaces the run stage (tests); an empty one restores the built-in stage.
// test seam: launch::set_run_stage
void set_run_stage(RunStageFn fn);

// launch:execute. Returns at once, after the reader's ERROR line, when the
// word does not decode. A test that is not LAUNCHED, or has no record, or a
// required variable without a value ends the process with status 0 through
// zv::Fatal; every other error reaches the caller as an exception.
void execute(const std::string& encoded, zelvar::area& area);

// The run script as the launched test starts it: a name with a "/" as
// written, else the test directory's executable file of that name, else
// the bare name (a file of the work area). Sets `resolved` when the test
// directory's file was taken.
std::optional<std::string> resolve_runscript(const std::optional<std::string>& runscript,
                                             const std::string& testpath, bool* resolved);

}  // namespace launch
