/*
 * Setting a test's state, status or comment passes through test_set_state_status_by_id, which
 * sends the writes as named statements and then hands the same values to process_triggers. That
 * reads the test's record, and run_triggers turns state and status into look-up keys for the
 * test's configuration and starts each command found there. The name-based entry only resolves the
 * id first. Writes come before triggers, so a command starts after its change was sent, and
 * trouble with triggers does not change the result.
 */
#include "runs/triggers.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/utils.hpp"
#include "db/records.hpp"
#include "db/trace.hpp"
#include "platform/env.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "runs/lazy.hpp"

namespace zv {

namespace {

// The parameters are in the order the named statement expects them, with the test id last in each
// call below.
void statement(const char* name, int run_id, const zelvar::area& area, ValueList params) {
  rmt::general_call(Value::symbol(name), run_id, area, params);
}

}  // namespace

bool test_set_state_status_by_id(std::optional<int> run_id, std::optional<std::int64_t> test_id,
                                 const OptText& newstate, const OptText& newstatus,
                                 const OptText& newcomment, const zelvar::area& area) {
  if (!run_id || !test_id) {
    debug::print(0, "ERROR: bad data handed to zv:test-set-state-status-by-id, run-id=", run_id,
                 ", test-id=", test_id, ", newstate=", newstate);
    db::print_call_chain("zv:test-set-state-status-by-id");
    return false;
  }
  const Value id(*test_id);
  // State and status together go out as one statement, with the comment in it if there is one.
  // Otherwise each given value gets its own: a state and a comment without a status send
  // set-test-state, then set-test-comment.
  if (newstate && newstatus) {
    if (newcomment)
      statement("state-status-msg", *run_id, area, {*newstate, *newstatus, *newcomment, id});
    else
      statement("state-status", *run_id, area, {*newstate, *newstatus, id});
  } else {
    if (newstate) statement("set-test-state", *run_id, area, {*newstate, id});
    if (newstatus) statement("set-test-status", *run_id, area, {*newstatus, id});
    if (newcomment) statement("set-test-comment", *run_id, area, {*newcomment, id});
  }
  // Reached even when only a comment was given; the triggers then go by the record's own state and
  // status.
  process_triggers(*run_id, *test_id, newstate, newstatus, area);
  return true;
}

bool test_set_state_status_by_testname(std::optional<int> run_id, const std::string& test_name,
                                       const std::string& item_path, const OptText& newstate,
                                       const OptText& newstatus, const OptText& newcomment,
                                       const zelvar::area& area) {
  std::optional<std::int64_t> test_id;
  if (run_id) {
    const Value id = rmt::get_test_id(*run_id, test_name, item_path, area);
    // An answer that is not an integer leaves test_id empty, so the call below reports the missing
    // id and returns false without writing.
    if (id.is_integer()) test_id = id.as_integer();
  }
  return test_set_state_status_by_id(run_id, test_id, newstate, newstatus, newcomment, area);
}

void process_triggers(int run_id, std::int64_t test_id, const OptText& newstate,
                      const OptText& newstatus, const zelvar::area& area) {
  // The new state and status are given: the record is read for the rest,
  // which the writes a fold keeps do not change.
  const rmt::Checked rec = [&] {
    // Lives only inside this lambda, so its effect ends with the read and does not reach the
    // triggers run below.
    rmt::ReadBesideFold beside;
    return rmt::get_test_info_by_id_checked(run_id, test_id, area);
  }();
  if (rec.failed()) {
    debug::print(0, "ERROR: cannot read the record of test ", test_id, " of run ", run_id, " (",
                 rec.reason, "), no triggers run");
    return;
  }
  if (!rec.found()) {
    debug::print(0, "WARNING: no test record for run-id ", run_id, ", test-id ", test_id,
                 ", no triggers run");
    return;
  }
  run_triggers(db::test::from_value(rec.value), newstate, newstatus, area);
}

void run_triggers(const db::test& t, const OptText& newstate, const OptText& newstatus,
                  const zelvar::area& area) {
  const std::int64_t test_id = t.id;
  const std::string state = newstate.value_or(t.state), status = newstatus.value_or(t.status);
  if (!common::is_directory(t.rundir)) return;

  // Relative paths of the search path resolve in the run directory, named
  // rather than entered: the process's directory is every thread's.
  std::shared_ptr<configf::ConfigTable> conf;
  try {
    conf = lazy_read_test_config(t.testname, area, t.rundir);
  } catch (const std::system_error&) {
    return;  // a test configuration that cannot be read runs no trigger
  }
  if (!conf) return;
  // Each key is tried, not just the first that matches: COMPLETED with FAIL looks up
  // "COMPLETED/FAIL", "COMPLETED/" and "/FAIL", and can start three commands.
  const std::string keys[] = {state + "/" + status, state + "/", "/" + status};
  for (const auto& key : keys) {
    const auto cmd = configf::lookup(conf.get(), "triggers", key);
    if (!cmd) continue;
    // The configured text is a command line by design; what we add to it
    // is quoted, one word each.
    const std::string line = *cmd + " " + common::shell_quote(std::to_string(test_id)) + " " +
                             common::shell_quote(t.rundir) + " " + common::shell_quote(key) + "&";
    debug::print_info(0, "TRIGGERED on ", key, ", running command ", line);
    // Caught inside the loop, so a command that fails to start does not keep the remaining keys
    // from theirs.
    try {
      common::run_in_background(line);
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: could not start trigger ", key, ": ", e.what());
    }
  }
}

}  // namespace zv
