// One step of a test ([ezsteps] name and text): its command runs with its
// output in "<name>.log", the log goes through rulesift when "<name>.rulesift"
// was there at the start, the step's start and end are recorded, and its
// result is rolled into the test's status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/config_table.hpp"
#include "common/spawn.hpp"
#include "common/zelvar.hpp"
#include "launch/exit_info.hpp"
#include "remote/rmt.hpp"

namespace launch {

// The parameter part in braces (only printed) and the command of a step
// text.
struct StepText {
  std::optional<std::string> params;
  std::string cmd;
};
StepText parse_step_text(const std::string& text);

// The child that runs a step's command in the current directory (or the
// request's cwd): /bin/bash -c "<cmd>" with standard output and error
// in "<name>.log", replaced, and "." last on its PATH.
common::SpawnRequest step_command(const std::string& name, const std::string& cmd);

// The rules check of a step's log: rulesift "<name>.rulesift" "<name>.html",
// reading "<name>.log" on its standard input.
common::SpawnRequest rules_check(const std::string& name);

// A step's own status, the status rolled up before it, and the status the
// test goes on with.
enum class StepStatus { pass, warn, fail };
const char* name_of(StepStatus s);
struct StepOutcome {
  StepStatus this_step;
  StepStatus overall;
  StepStatus next;
};
// From the step's (or its checker's) exit code, whether the rules file was
// used, and the rolled-up status so far (0 pass, 2 warn, else fail).
StepOutcome step_outcome(const std::optional<int>& code, bool rules_used, int rollup);

// Waits for the child's end, looking at least every `interval` seconds;
// each poll stores its id, the normal-exit flag and the exit code (the
// signal's number for a child a signal ended) under the mutex.
void poll_child(pid_t pid, ExitState& exit, double interval = 2.0);

// Starts a child and stores its id for the kill path at once, before any
// remote call. One that cannot be started is reported and stored as a
// child that exited with code 127, as a shell reports a command it cannot
// run; nothing is given back then, nor once the test has been killed (no
// child is started then). The child leads a process group of its own
// (unless the request gives it a session of its own).
std::optional<pid_t> start_child(const common::SpawnRequest& req, ExitState& exit);

// Starts a child of the test (recording it as the test's top process when
// asked) and polls it until it ends. A child that cannot be started counts
// as one that exited with code 127, as a shell reports a command it cannot
// run. Whatever is thrown once the child exists, the child is ended (TERM
// to its tree, KILL after a pause) and waited for before the throw goes on.
// The writes of a test's run job folded into one commit where they meet (the
// run's RUNNING with the first step's start and process id, a step's end
// with the next step's start): open while set, committed when reset.
using StepFold = std::optional<rmt::FoldedWrites>;

// With a fold, the child's start and its process id join it (a process id
// writer of a test's own commits what was folded first), and the fold is
// committed before the child is waited for.
// The writes that record the child's start (`started`) are made once it has
// been started, or could not be (not when the test was killed first): they
// go with its process id in the one commit, while the child starts up.
void run_child(const common::SpawnRequest& req, int run_id, std::int64_t test_id, ExitState& exit,
               bool record_top, const zelvar::area& area, StepFold* fold = nullptr,
               const std::function<void()>& started = nullptr);

// The write of the test's top process id (rmt:test-set-top-process-pid);
// tests replace it to make it fail. Empty: the remote call.
using TopPidWriter = std::function<void(int run_id, int test_id, pid_t pid, const zelvar::area&)>;
// test seam: launch::set_top_pid_writer
void set_top_pid_writer(TopPidWriter writer);

// Ends a child of the test that is still running: TERM to it, its
// descendants and its process group, KILL after up to `pause` seconds, then
// the wait for it.
void end_child(pid_t pid, double pause = 5.0) noexcept;

// launch:runstep. `last` tells whether no step follows. Returns whether the
// rules file was used. The step's start joins the open fold (or opens one),
// after `before` (the writes that come first: the test's RUNNING, for its
// first child), once the step's child has been started; its end opens the
// fold the next step's start joins, left open.
bool runstep(const configf::Entry& step, int run_id, std::int64_t test_id, ExitState& exit,
             bool last, const zelvar::area& area, StepFold& fold,
             const std::function<void()>& before = nullptr);

// steprun-good?
bool steprun_good(bool rulesift_used, const std::optional<int>& exit_code);

}  // namespace launch
