/*
 * Decides whether one test, or one item of a test, is to be started in a run, and hands it to the
 * launch hook if so. The test's row is sought from the nearest source to the farthest: the rows of
 * the current pass, a remembered id, a lookup by name, and at last a registration with retries.
 * State, status and flags then go through a chain of checks, and the first that refuses ends the
 * call. Two tables outlive a call: known_test_ids saves lookups, and runs::launched_tests keeps
 * -force and -rerun from starting a test twice in one process.
 */
#include "runs/run_test.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <unordered_map>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "common/time_text.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/guarded.hpp"
#include "remote/rmt_db.hpp"
#include "runs/env_vars.hpp"
#include "runs/exit.hpp"
#include "runs/limits.hpp"
#include "runs/state.hpp"
#include "runs/test_meta.hpp"
#include "runs/triggers.hpp"

namespace run {

namespace {

namespace fs = std::filesystem;
using zv::Value;

// The printed form of the test's configuration: ((section (key value) ...) ...).
std::string config_display(const configf::ConfigTable* conf) {
  if (!conf) return "#f";
  std::string s = "(";
  bool first = true;
  for (const auto& name : conf->section_names()) {
    if (!first) s += ' ';
    first = false;
    s += "(" + name;
    for (const auto& [key, value] : configf::get_section(*conf, name)) {
      s += " (" + key + " ";
      // A value that is neither text nor false is shown as a placeholder and is not evaluated for
      // the printout.
      s += value.is_text() ? value.text() : value.is_false() ? "#f" : "<deferred>";
      s += ")";
    }
    s += ")";
  }
  return s + ")";
}

// Items A=1 and B=2 print as ((A 1) (B 2)); no items print as ().
std::string itemdat_display(const items::Combination& itemdat) {
  std::string s = "(";
  for (std::size_t i = 0; i < itemdat.size(); ++i) {
    if (i) s += ' ';
    s += "(" + itemdat[i].first + " " + itemdat[i].second + ")";
  }
  return s + ")";
}

Value text_list(std::initializer_list<const char*> texts) {
  zv::ValueList out;
  for (const char* t : texts) out.emplace_back(t);
  return Value::list(std::move(out));
}

// The rows of every run for the full test name in the given states.
Value rows_in_states(const std::string& full_name, const Value& states, const Value& statuses,
                     const zelvar::area& area) {
  return rmt::get_tests_for_runs_mindata(Value(false), full_name, states, statuses, Value(false),
                                         area);
}

bool non_empty_list(const Value& v) {
  return (v.is_proper_list() || v.is_vector()) && !v.items().empty();
}

const Value& running_states() {
  // Built at the first call and kept, so the returned reference stays valid.
  static const Value states = text_list({"RUNNING", "REMOTEHOSTSTART", "LAUNCHED"});
  return states;
}

// The reason the [skip] rules give to skip the test, nothing to run it. The
// first of prevrunning, fileexists and rundelay that has a value decides.
std::optional<std::string> skip_reason(const configf::ConfigTable* conf,
                                       const std::string& full_name, const fs::path& workdir,
                                       const zelvar::area& area) {
  if (!conf) return std::nullopt;
  // Only the presence of the key counts, not its value. With the key set the answer is final
  // either way, so fileexists and rundelay are not looked at.
  if (configf::lookup(conf, "skip", "prevrunning")) {
    if (non_empty_list(rows_in_states(full_name, running_states(), Value::nil(), area)))
      return "Skipping due to previous tests running";
    return std::nullopt;
  }
  if (const auto file = configf::lookup(conf, "skip", "fileexists")) {
    // The path itself, never a shell word; relative to the test's directory.
    fs::path p(*file);
    // In workdir "/t/a" the value "done.flag" means "/t/a/done.flag"; an absolute path is taken as
    // it is.
    if (p.is_relative()) p = workdir / p;
    std::error_code ec;
    // An empty value would name the test's directory itself, which normally exists and would skip
    // the test, so it is ruled out first. The error_code form of exists answers false on failure
    // and does not throw.
    if (!file->empty() && fs::exists(p, ec)) return "Skipping due to existance of file " + *file;
    return std::nullopt;
  }
  if (const auto delay = configf::lookup(conf, "skip", "rundelay")) {
    const bool running =
        non_empty_list(rows_in_states(full_name, running_states(), Value::nil(), area));
    const Value completed = rows_in_states(full_name, text_list({"COMPLETED"}),
                                           text_list({"PASS", "FAIL", "ABORT"}), area);
    // Stays 0 when no completed row has a usable time; the elapsed time is then the whole clock
    // reading, which an ordinary delay does not exceed.
    std::int64_t last_run = 0;
    // Keeps the latest time over the rows of all runs. Rows too short to have a sixth column, or
    // with no number in it, are passed over, and a real number loses its fraction.
    if (completed.is_proper_list() || completed.is_vector())
      for (const auto& row : completed.items())
        if ((row.is_vector() || row.is_proper_list()) && row.size() > 5 && row[5].is_number())
          last_run =
              std::max(last_run, row[5].is_integer() ? row[5].as_integer()
                                                     : static_cast<std::int64_t>(row[5].as_real()));
    const std::int64_t seconds = common::hms_string_to_seconds(*delay);
    // With a delay of 600 seconds and a last run at 1000, a call at 1500 skips, as 600 > 500. At
    // 1600 the comparison 600 > 600 fails and the test may run. A test still running skips
    // whatever the delay.
    if (running || seconds > zv::clock::now_seconds() - last_run)
      return "Skipping due to previous test run less than " + *delay + " ago";
  }
  return std::nullopt;
}

// The row ids found for the tests of a run, by area, run and full name: a
// later pass over the run reads the row by its id alone. A row's id does not
// change; an id whose row is gone, or is now another test's, is looked up
// again.
zv::Guarded<std::unordered_map<std::string, std::int64_t>> known_test_ids;

std::string known_id_key(const zelvar::area& area, int run_id, const std::string& full_name) {
  // The line breaks keep the parts apart: run 1 with test "2a" and run 12 with test "a" would
  // otherwise share a key.
  return common::area_key(area) + '\n' + std::to_string(run_id) + '\n' + full_name;
}

bool is_row_of(const std::optional<db::test>& record, const std::string& test_name,
               const std::string& item_path) {
  return record && record->testname == test_name && record->item_path == item_path;
}

}  // namespace

// Nothing is returned: the outcome shows in a mark in test_registry, a state written to the test's
// row, or a launch. Several early returns leave no mark. A null rows only drops the shortcut
// through the pass's read; the row is then read on its own.
void test(int run_id, const launch::RunInfo& run_info, const keys::KeyValList& keyvals,
          const std::string& runname, const tests::testqueue& test_record,
          const args::ArgTable& flags, bool parent_test, runs::TestRegistry& test_registry,
          const tests::Registry& all_tests_registry, const zelvar::area& area,
          runs::RunRows* rows) {
  // Preparation.
  const std::string& top_path = area.path;
  const std::string& test_name = test_record.name;
  // May be null. The checks for configuration problems and skip rules are then passed over, and
  // the metadata update gets an empty table.
  const configf::ConfigTable* test_conf = test_record.config.get();
  const bool force = flags.count("-force") > 0;
  const std::optional<std::string> rerun = args::get_arg_from(flags, "-rerun");
  const bool keepgoing = flags.count("-keepgoing") > 0;

  const items::Combination itemdat = test_record.itemdat.value_or(items::Combination{});
  std::string item_path;
  // Joins the item values only, not their names: A=1 and B=2 give "1/2". A test without items has
  // an empty path.
  for (std::size_t i = 0; i < itemdat.size(); ++i) {
    if (i) item_path += '/';
    item_path += itemdat[i].second;
  }
  const std::string full_name = db::test_make_full_name(test_name, item_path);

  const auto path_it = all_tests_registry.find(test_name);
  if (path_it == all_tests_registry.end()) {
    debug::print(0, "ERROR: test ", test_name, " is not in the run area's test registry");
    test_registry[full_name] = runs::mark(runs::marks::DONOTRUN);
    return;
  }
  const std::string& test_path = path_it->second;

  // The guard saves building both texts when they would not be printed.
  if (debug::debug_mode(4))
    debug::print_info(4, "\nTESTNAME: ", full_name, "\n   test-config: ", config_display(test_conf),
                      "\n   itemdat: ", itemdat_display(itemdat));
  debug::print(2, "Attempting to launch test ", full_name);

  {
    // The environment belongs to the whole process, so the variables of one test are set under a
    // single hold and are not mixed with another's. This happens before the decision, so they are
    // set for a test that is not started too.
    auto held = zv::env::exclusive();
    zv::env::set("ZV_TEST_NAME", test_name);
    zv::env::set("ZV_ITEMPATH", item_path);
    zv::env::set("ZV_RUNNAME", runname);
    runs::set_zelvar_env_vars(run_id, area, std::nullopt, runname);
  }

  // Asking and marking happen under one hold, so two callers cannot both be first for a test name.
  // The key has no item path: the items of a test share one update. The update itself runs after
  // the hold is released.
  const bool meta_first = common::test_meta_updated.with([&](auto& t) {
    bool& seen = t[test_name];
    const bool first = !seen;
    seen = true;
    return first;
  });
  if (meta_first) {
    if (test_conf)
      runs::update_test_meta(test_name, *test_conf, area);
    else
      runs::update_test_meta(test_name, configf::ConfigTable{}, area);
  }

  // Making sure the test has a record.
  const std::string id_key = known_id_key(area, run_id, full_name);
  // A record that cannot be read ends the test's start (read_failed): it is
  // not taken for a test without a record, registered and run again.
  const auto look_up_id = [&] { return rmt::test_id_of(run_id, test_name, item_path, area); };
  std::optional<std::int64_t> test_id;
  std::optional<db::test> record;
  // Run id and test id must match together; an entry of another run does not count.
  const auto launched_in_run = [&](std::int64_t id) {
    return runs::launched_tests.with([&](const auto& v) {
      return std::find(v.begin(), v.end(), std::pair<int, std::int64_t>(run_id, id)) != v.end();
    });
  };
  // A row of the pass's read that the decision below leaves alone: COMPLETED,
  // without -force, and not one -rerun would run again.
  if (rows && !force) {
    // Only a row that leads to no start is accepted from the pass's read. With -rerun
    // "FAIL,ABORT", a COMPLETED row with PASS is taken, while one with FAIL is refused and read
    // afresh, unless this process launched it already or -keepgoing is given.
    const auto wanted = rerun ? common::split_commas(*rerun) : std::vector<std::string>{};
    record = rows->find(test_name, item_path, [&](const db::test& r) {
      return r.state == "COMPLETED" &&
             (!rerun || keepgoing ||
              std::find(wanted.begin(), wanted.end(), r.status) == wanted.end() ||
              launched_in_run(r.id));
    });
  }
  if (!record)
    if (const auto known = known_test_ids.with([&](auto& t) -> std::optional<std::int64_t> {
          const auto it = t.find(id_key);
          if (it == t.end()) return std::nullopt;
          return it->second;
        })) {
      record = rmt::test_record(run_id, *known, area);
      if (is_row_of(record, test_name, item_path))
        test_id = *known;
      else
        record.reset();
    }
  if (!record) {
    // Reached when neither the pass's rows nor a remembered id gave a row of this test.
    test_id = look_up_id();
    if (test_id) record = rmt::test_record(run_id, *test_id, area);
  }
  // A record that never comes is not waited for beyond a minute: the run
  // goes on with its next test.
  constexpr int record_tries = 60;
  // Not entered when a record is at hand. An id once found is kept for the later rounds, so a
  // record that is slow to come does not cause another registration.
  for (int tries = 0; !record; ++tries) {
    if (tries >= record_tries) {
      debug::print(0, "ERROR: no record for test ", full_name, " of run ", run_id, " after ",
                   record_tries, " tries, not running it");
      // Leaves without a mark in the registry and without writing a state.
      return;
    }
    if (!test_id) test_id = look_up_id();
    if (!test_id) {
      debug::print(2, "WARN: Test not pre-created? test-name=", test_name,
                   ", item-path=", item_path, ", run-id=", run_id);
      rmt::general_call(Value::symbol("register-test"), run_id, area,
                        {Value(run_id), Value(test_name), Value(item_path)});
      // The result of the registration call is not used; the id comes from a new lookup by name.
      test_id = look_up_id();
    }
    debug::print_info(4, "test-id=", test_id ? Value(*test_id) : Value(false), ", run-id=", run_id,
                      ", test-name=", test_name, ", item-path=\"", item_path, "\"");
    if (test_id)
      record = rmt::test_record(run_id, *test_id, area);
    else
      rmt::get_test_info_by_id(run_id, Value(false), area);  // its WARNING: no id to read
    if (!record) {
      debug::print_info(0, "WARNING: server is overloaded, trying again in one second");
      zv::clock::sleep(1);
    }
  }
  const db::test row = *record;
  // Taken from the row and not from test_id, which is still empty when the row came from the
  // pass's read.
  const std::int64_t id = row.id;
  known_test_ids.with([&](auto& t) { t[id_key] = id; });

  // The test's directory is named wherever it is needed; the process's own
  // directory stays as it is.
  fs::path workdir = test_path;
  {
    std::error_code ec;
    if (test_path.empty() || !fs::is_directory(test_path, ec)) {
      debug::print(0,
                   "ERROR: test run path not created before attempting to run the test. Perhaps "
                   "you are running -remove-runs at the same time?");
      // Only the skip rules use workdir, so a relative fileexists path is then looked for under
      // the area's path. The launch request below still carries test_path unchanged.
      workdir = top_path;
    }
  }

  // Decision on the test's state, taken exactly as stored.
  const std::string& state = row.state;
  const std::string& status = row.status;
  // -force and -rerun take the results from before this run: a test that
  // this process launched already is not launched again by a later pass.
  const bool launched_here = launched_in_run(id);
  if (force && launched_here) {
    debug::print_info(2, "Not launching test ", full_name, " again: it was launched in this run");
    return;
  }
  // With -force any stored state counts as NOT_STARTED, so even a KILLED or RUNNING test gets past
  // the checks below.
  const std::string key = force ? "NOT_STARTED" : state;
  if (key == "KILLED") {
    debug::print(1, "NOTE: ", full_name,
                 " is already running or was explictly killed, use -force to launch it.");
    test_registry[full_name] = runs::mark(runs::marks::DONOTRUN);
    return;
  }
  if (key == "LAUNCHED" || key == "REMOTEHOSTSTART" || key == "RUNNING") {
    debug::print(2, "NOTE: ", test_name, " is already running");
    // The entry in test_registry is left as it was, unlike for a killed test or an unrecognised
    // state.
    return;
  }
  if (key != "NOT_STARTED" && key != "COMPLETED" && key != "DELETED") {
    debug::print(0, "ERROR: Failed to launch test ", full_name, ". Unrecognised state ", state);
    test_registry[full_name] = runs::mark(runs::marks::DONOTRUN);
    return;
  }

  // Without -force only NOT_STARTED, DELETED and COMPLETED get this far. The first two run.
  // COMPLETED is held back without -rerun, and also with -rerun when -keepgoing is given. With
  // -rerun alone, its status must be in the list and this process must not have launched it
  // before.
  bool runflag = false;
  if (force || state == "DELETED" || state == "NOT_STARTED") {
    runflag = true;
  } else if ((!rerun || keepgoing) && (runs::is_good_status(status) || state == "COMPLETED")) {
    debug::print_info(2, "running test ", test_name, "/", item_path, " suppressed as it is ", state,
                      " and ", status);
    test_registry[full_name] = runs::mark(runs::marks::DONOTRUN);
  } else if (rerun) {
    // With -rerun "FAIL,ABORT" a status of FAIL is found and the test runs; PASS is not found and
    // runflag stays false. The comparison is exact, so case matters.
    const auto wanted = common::split_commas(*rerun);
    const auto match = std::find(wanted.begin(), wanted.end(), status);
    debug::print_info(3, "-rerun list: ", *rerun, ", test-status: ", status, ", must-rerun: ",
                      match == wanted.end()
                          ? std::string("#f")
                          : debug::concat(std::vector<std::string>(match, wanted.end())));
    // Without this check a test that fails again would match the list on each later pass and be
    // started over and over.
    if (match != wanted.end() && launched_here) {
      debug::print_info(2, "Not rerunning test ", test_name, "/", item_path,
                        " again: it ran in this run already");
    } else if (match != wanted.end()) {
      runflag = true;
      debug::print_info(2, "Rerun forced for test ", test_name, "/", item_path);
    }
  }

  debug::print(4, "RUNNING => runflag: ", runflag, " STATE: ", state, " STATUS: ", status);
  if (!runflag) {
    // A parent test gets no note. The key holds the full name, so one test's note does not hold
    // back another's; the call ends here with or without the note.
    if (!parent_test && runs::lownoise("not starting test" + full_name, 60))
      debug::print(1, "NOTE: Not starting test ", full_name, " as it is state \"", state,
                   "\" and status \"", status, "\", use -rerun \"", status,
                   "\" or -force to override");
    return;
  }

  // A test whose configuration did not read cleanly would run with parts
  // of it missing, and might pass for that.
  if (test_conf && !test_conf->problems().empty()) {
    // Several problems are joined as "first; second" and stored with the result. As the state
    // becomes COMPLETED, a later call without -force or -rerun leaves the test alone.
    std::string text;
    for (const auto& p : test_conf->problems()) text += (text.empty() ? "" : "; ") + p;
    zv::test_set_state_status_by_id(run_id, id, std::string("COMPLETED"), std::string("FAIL"), text,
                                    area);
    debug::print(0, "ERROR: not starting test ", full_name, ": ", text);
    return;
  }

  // Asked only once the test is due to start, because the rules may query the rows of all runs.
  // They hold under -force too, which has only settled runflag.
  if (const auto reason = skip_reason(test_conf, full_name, workdir, area)) {
    zv::test_set_state_status_by_id(run_id, id, std::string("COMPLETED"), std::string("SKIP"),
                                    *reason, area);
    debug::print_info(1, "SKIPPING Test ", full_name, " due to ", *reason);
    return;
  }

  runs::LaunchRequest request;
  request.test_id = id;
  request.run_id = run_id;
  request.run_info = run_info;
  request.keyvals = keyvals;
  request.run_name = runname;
  request.test_conf = test_record.config;
  request.test_name = test_name;
  request.test_path = test_path;
  request.itemdat = itemdat;
  request.params = flags;
  // Noted before the hook is called, so a pass that comes while the launch is under way already
  // finds the test here. A failed launch stays noted as well.
  runs::launched_tests.with([&](auto& v) { v.emplace_back(run_id, id); });
  const runs::LaunchTest launch = runs::launch_test_hook.get();
  // A hook that was not set counts as a failed launch, and either failure ends the whole run, not
  // just this test.
  if (!launch || !launch(request, area)) {
    std::cout << "ERROR: Failed to launch the test. Exiting as soon as possible" << std::endl;
    // The global status is set before exit_run is called, so it already shows the failure while
    // the run is being ended.
    common::globalexitstatus.store(1);
    runs::exit_run(1, "killed");
  }
  // Counted after the hook has reported success, with the test's jobgroup if its configuration
  // names one. Tests refused or skipped above do not reach the count.
  runs::count_launched_test(run_id, configf::lookup(test_conf, "test_meta", "jobgroup"));
}

}  // namespace run
