/*
 * Applies one action, such as removing, archiving, waiting for or setting the state of tests, to
 * each run that matches a name pattern. operate_on checks the action's parameters first, then
 * calls one_run for each row, which fetches the matching tests and hands them to walk. walk takes
 * tests from a queue and puts one back at the end when it has to be tried again. Archiving goes on
 * in a second thread beside the walk and is joined after it. When all runs are done, the actions
 * that write ask the servers to bring the database files up to date.
 */
#include "runs/operations.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/hostinfo.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "db/records.hpp"
#include "launch/archive.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt_db.hpp"
#include "runs/fetch.hpp"
#include "runs/remove.hpp"
#include "runs/triggers.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"
#include "stores/stopping.hpp"

namespace runs {

namespace {

using zv::Value;

using common::split_commas;

std::vector<std::string> key_names(const Value& keys) {
  std::vector<std::string> names;
  if (keys.is_proper_list() || keys.is_vector())
    for (const Value& k : keys.items()) names.push_back(k.is_text() ? k.as_text() : k.display());
  return names;
}

// A missing cell gives an empty text, so a run key keeps its slashes: the values a, none and c
// make a//c.
std::string cell_text(const std::optional<Value>& v) {
  if (!v) return "";
  return v->is_text() ? v->as_text() : v->display();
}

bool is_archive_save(const std::string& what) {
  return what == "save" || what == "save-remove" || what == "keep-html";
}

// States in which a removal first asks the test to stop. KILLREQ is one of them, so a test already
// asked is still waited for and does not lose its directory yet.
bool is_running_state(const std::string& state) {
  return state == "RUNNING" || state == "LAUNCHED" || state == "REMOTEHOSTSTART" ||
         state == "KILLREQ";
}

// Deepest run directories first, so that items go before their parents.
// A server that holds the run (started by this command or by another) has
// this command's writes in its copy: it writes them back now, so that the
// run's file holds them when the command returns.
void write_back(int run_id, const zelvar::area& area) {
  if (!http_transport::get_conn(nullptr, run_id)) return;
  try {
    // A failure ends in a warning, so the runs that follow are still written back.
    rmt::sync_inmem_to_db(run_id, area);
  } catch (const std::exception& e) {
    debug::print(0, "WARNING: the server of run ", run_id, " did not write the run back: ",
                 e.what());
  }
}

// A path below another is longer than it, so sorting by length puts each directory after those
// inside it. The sort is stable: paths of equal length keep the order of the query.
void longest_rundir_first(std::vector<db::test>& tests) {
  std::stable_sort(tests.begin(), tests.end(), [](const db::test& a, const db::test& b) {
    return a.rundir.size() > b.rundir.size();
  });
}

// The archive worker of one run: archives or restores the run's tests beside
// the walk. A failure (zv::Fatal among them) is kept and raised again by
// join() on the caller's thread.
class ArchiveWorker {
 public:
  // The thread owns copies of the names and tests but refers to the area, which must outlive it.
  // It writes failure_ and restored_, which are read only after the join and so need no lock.
  ArchiveWorker(std::string what, int run_id, std::string run_name, std::vector<db::test> tests,
                const zelvar::area& area)
      : thread_([this, what = std::move(what), run_id, run_name = std::move(run_name),
                 tests = std::move(tests), &area] {
          try {
            if (what == "restore")
              restored_ = archive::bup_restore(what, run_id, run_name, tests, area);
            else
              archive::run_bup(what, run_id, run_name, tests, area);
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  // Reached with the thread still running when walk throws. Destroying a joinable std::thread
  // would end the process, so it is joined here; a kept failure is dropped, as a destructor must
  // not throw.
  ~ArchiveWorker() {
    if (thread_.joinable()) thread_.join();
  }
  ArchiveWorker(const ArchiveWorker&) = delete;
  ArchiveWorker& operator=(const ArchiveWorker&) = delete;
  // False when a restore failed.
  bool join() {
    if (thread_.joinable()) thread_.join();
    // The exchange empties the kept failure, so it is raised once only.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return restored_;
  }

 private:
  std::exception_ptr failure_;
  // Stays true for the saving actions, which report a failure by exception alone.
  bool restored_ = true;
  std::thread thread_;  // last: starts once the members above exist
};

// Refers to the arguments of operate_on and must not outlive that call. operate_on fills the
// members by position, so a new one placed in between shifts the values after it.
struct Operation {
  const std::string& action;
  const std::string& target;
  const std::string& runnamepatt;
  const std::string& testpatt;
  const zelvar::area& area;
  const OperateOptions& opts;
  std::vector<std::string> keys;
  std::vector<std::string> states, statuses;
  std::optional<std::string> new_state, new_status;
  std::string archive_what;
  db::header_rows runs;
  bool archive_failed = false;  // a restore failed (its ERROR line is printed)

  std::vector<db::test> fetch_tests(int run_id, bool for_removal) const {
    zv::TestsQueryOptions q;
    // The states and statuses select the tests that have them; the query for leftover tests in
    // one_run turns this round.
    q.not_in = false;
    // walk sorts again by path length, so there this order shows only among paths of equal length.
    q.sort_by = for_removal ? "rundir" : "event_time";
    return zv::get_tests_for_run(Value(run_id), testpatt, states, statuses, area, q);
  }

  void one_run(const zv::ValueList& row);
  void walk(int run_id, std::vector<db::test> tests);
};

// Handles one row of the run list. A row without an integer id is passed over silently, and an
// exception from here ends the operation for the runs that follow as well.
void Operation::one_run(const zv::ValueList& row) {
  const auto& header = runs.header;
  std::string runkey;
  for (std::size_t i = 0; i < keys.size(); ++i)
    runkey += (i ? "/" : "") + cell_text(db::get_value_by_header(row, header, keys[i]));
  const auto id_v = db::get_value_by_header(row, header, "id");
  if (!id_v || !id_v->is_integer()) return;
  const int run_id = static_cast<int>(id_v->as_integer());
  const std::string run_state = cell_text(db::get_value_by_header(row, header, "state"));
  const std::string run_name = cell_text(db::get_value_by_header(row, header, "runname"));

  std::vector<db::test> tests;
  // A locked run keeps an empty list, so none of its tests reaches the walk.
  if (run_state != "locked") tests = fetch_tests(run_id, action == "remove-runs");
  debug::print_info(4, "runs:operate-on run=", Value::list(row), ", header=", header);

  if (!tests.empty()) {
    std::optional<ArchiveWorker> worker;
    if (action == "remove-runs" || action == "set-state-status") {
      if (tasks::need_server(run_id, area))
        tasks::start_and_wait_for_server(tasks::open_db(area), run_id, 10, area);
    }
    if (action == "remove-runs") {
      // The launcher is stopped only when the pattern takes in every test, and before the walk, so
      // that it does not start tests while they are being removed. With a narrower pattern the
      // run's other tests may still need it.
      if (testpatt == "%")
        tasks::kill_runner(target, run_name, area);
      else
        debug::print(0, "not attempting to kill any run launcher processes as testpatt is ",
                     testpatt);
      debug::print(1, "Removing tests for run: ", runkey, " ", run_name);
    } else if (action == "set-state-status") {
      debug::print(1, "Modifying state and staus for tests for run: ", runkey, " ", run_name);
    } else if (action == "print-run") {
      zv::ValueList shown;
      for (const auto& t : tests) shown.push_back(t.to_value());
      debug::print(1, "Printing info for run ", runkey, ", run=", Value::list(row),
                   ", tests=", Value::list(shown), ", header=", header);
    } else if (action == "run-wait") {
      debug::print(1, "Waiting for run ", runkey, ", run=", runnamepatt, " to complete");
    } else if (action == "archive") {
      debug::print(1, "Archiving/restoring (", archive_what, ") data for run: ", runkey, " ",
                   run_name);
      // The worker gets a copy, because walk takes over the list itself a few lines below.
      worker.emplace(archive_what, run_id, run_name, tests, area);
    } else {
      debug::print_info(0, "action not recognised ", action);
    }
    walk(run_id, std::move(tests));
    // A kept exception is raised again here and stops everything. A failed restore is only noted,
    // so the other runs still get their turn and operate_on fails at the end.
    if (worker && !worker->join()) archive_failed = true;
  }

  if (action == "remove-runs") {
    // Every test that is not DELETED keeps the run, whatever its status.
    zv::TestsQueryOptions q;
    // Asked again without the test pattern: removing only a% keeps the run while a test b remains.
    // A run that never had a matching test gets here too, and goes when it has no test left.
    q.not_in = true;
    const auto left = zv::get_tests_for_run(Value(run_id), std::nullopt, {"DELETED"}, {}, area, q);
    if (left.empty()) {
      debug::print(1, "Removing run: ", runkey, " ", run_name, " and related record");
      rmt::delete_run(run_id, area);
      rmt::delete_old_deleted_test_records(area);
      remove_run_directories(runkey, run_name, area);
    }
  }
}

// A test that has to wait goes behind the others and does not hold them up. Both maps are keyed by
// full name, so its tries and its first kill request are remembered when it comes round again.
void Operation::walk(int run_id, std::vector<db::test> tests) {
  longest_rundir_first(tests);
  std::deque<db::test> queue(tests.begin(), tests.end());
  std::size_t listed = tests.size();
  std::unordered_map<std::string, int> toplevel_retries;
  std::unordered_map<std::string, double> kill_requests;

  while (!queue.empty()) {
    // Used for the id and for the question whether the test is top level. State and directory come
    // from the record read below, since they may have changed while the test was queued.
    const db::test listed_rec = queue.front();
    queue.pop_front();
    // A record that cannot be read ends the operation (read_failed): the
    // test is neither skipped nor taken for removed.
    const std::optional<db::test> fresh = rmt::test_record(run_id, listed_rec.id, area);
    if (!fresh) {
      debug::print(0, "ERROR: We have a test-id of ", listed_rec.id,
                   " but no record was found. NOTE: No locking of records is done between "
                   "processes, do not simultaneously remove the same run from two processes!");
      continue;
    }
    const db::test& t = *fresh;
    const std::string full_name = t.testname + "/" + t.item_path;
    auto has_items = [&] {
      // Only a top-level test costs a query here.
      if (!db::test_get_is_toplevel(listed_rec)) return false;
      const Value n = rmt::test_toplevel_num_items(run_id, t.testname, area);
      return n.is_integer() && n.as_integer() > 0;
    };

    if (action == "remove-runs") {
      if (has_items()) {
        debug::print(0, "WARNING: skipping removal of ", full_name, " with run-id ", run_id,
                     " as it has sub tests");
        // Gives the items time to go first: the parent is put back at its first three meetings and
        // left in place at the fourth.
        if (++toplevel_retries[full_name] <= 3) queue.push_back(listed_rec);
        continue;
      }
      debug::print_info(0, "test: ", t.testname, " itest-state: ", t.state);
      if (is_running_state(t.state)) {
        const double now = zv::clock::now();
        // try_emplace keeps the time of the first request, so later rounds measure from there and
        // not from their own request.
        const double first = kill_requests.try_emplace(full_name, now).first->second;
        // First met at 100, a test gets KILLREQ on each round up to 110 and FAILEDKILL at 111.
        // FAILEDKILL is not a running state, so once it is stored the next round goes on to remove
        // the directory.
        if (now - first > 10) {
          debug::print(0, "WARNING: could not gracefully remove test ", full_name,
                       ", tried to kill it to no avail. Forcing state to FAILEDKILL and "
                       "continuing");
          zv::test_set_state_status_by_id(run_id, t.id, "FAILEDKILL", "n/a", std::nullopt, area);
        } else {
          zv::test_set_state_status_by_id(run_id, t.id, "KILLREQ", "n/a", std::nullopt, area);
        }
        // Without this pause, a queue holding nothing but tests that are still stopping would spin
        // and flood the database with requests.
        zv::clock::wait_for_event(1);
        queue.push_back(listed_rec);
        continue;
      }
      remove_test_directory(t, opts.mode, area);
    } else if (action == "set-state-status") {
      debug::print_info(2, "new state ", new_state, ", new status ", new_status);
      zv::test_set_state_status_by_id(run_id, t.id, new_state, new_status, std::nullopt, area);
    } else if (action == "run-wait") {
      debug::print_info(2, "still waiting, ", listed, " tests still running");
      zv::clock::wait_for_event(10);
      // The whole queue is replaced, so the test just taken off matters no more. The wait is over
      // when no test matches the pattern, states and statuses asked for.
      auto again = fetch_tests(run_id, false);
      if (again.empty()) {
        debug::print_info(1, "Run completed according to zero tests matching provided criteria.");
        return;
      }
      listed = again.size();
      longest_rundir_first(again);
      queue.assign(again.begin(), again.end());
    } else if (action == "archive") {
      // This branch only reports a size, while the worker does the archiving. With an error code,
      // exists gives false for a path it cannot examine and does not throw.
      std::error_code ec;
      if (!t.rundir.empty() && !has_items() && is_archive_save(archive_what) &&
          std::filesystem::exists(t.rundir + "/", ec))
        // The run directory is the link tree's link: what it uses is the
        // work area it points to.
        debug::print_info(0, "Estimating disk space usage for ", full_name, ": ",
                          common::get_disk_space_used(t.rundir + "/"));
    } else {
      return;  // print-run and the rest look at the first test only
    }
  }
}

// The states and statuses a test can have: the standard ones and those the
// harness itself writes. Another value would show in the dashboards and be
// matched by -rerun as a state that does not exist.
template <std::size_t N>
std::vector<std::string_view> with_standard(
    const std::array<std::pair<int, std::string_view>, N>& std,
    std::initializer_list<std::string_view> more) {
  // Holds views and not copies, so each name must last as long as the lists do; the string
  // literals passed below last for the whole program.
  std::vector<std::string_view> all;
  for (const auto& [n, name] : std) all.push_back(name);
  all.insert(all.end(), more);
  return all;
}
// check_state_status refuses a state that is not listed, so one that the harness newly writes must
// be added here before -set-state-status accepts it.
const std::vector<std::string_view> settable_states = with_standard(
    common::std_states,
    {"INCOMPLETE", "DELETED", "REMOVING", "CLEANING", "ARCHIVE_REMOVING", "FAILEDKILL"});
const std::vector<std::string_view> settable_statuses = with_standard(
    common::std_statuses, {"KILLED", "FAILED TO KILL", "LOCKED", "PREQ_FAIL", "PREQ_DISCARDED",
                           "ZERO_ITEMS", "TIMED_OUT", "KEEP_TRYING", "TEN_STRIKES", "BLOCKED"});

std::string joined(const std::vector<std::string_view>& words) {
  std::string s;
  for (std::string_view w : words) s += (s.empty() ? "" : ", ") + std::string(w);
  return s;
}

// The match is exact and case counts: killed does not match KILLED.
bool is_one_of(const std::string& word, const std::vector<std::string_view>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Before any run is touched: the value names a real state and status.
void check_state_status(const std::string& state, const std::string& status) {
  // Both words are looked up before anything is reported, so a value wrong in both parts gets both
  // messages before the throw.
  const bool state_ok = is_one_of(state, settable_states);
  const bool status_ok = is_one_of(status, settable_statuses);
  if (state_ok && status_ok) return;
  if (!state_ok)
    debug::print(0, "ERROR: -set-state-status: \"", state, "\" is not a state; the states are ",
                 joined(settable_states));
  if (!status_ok)
    debug::print(0, "ERROR: -set-state-status: \"", status, "\" is not a status; the statuses are ",
                 joined(settable_statuses));
  throw zv::Fatal("unknown state or status", 1);
}

}  // namespace

// Gives true or leaves by an exception; false is not among its results. The checks of the
// parameters stand before the loop over the runs, so a wrong value changes no test.
bool operate_on(const std::string& action, const std::string& target,
                const std::string& runnamepatt, const std::string& testpatt,
                const zelvar::area& area, const OperateOptions& opts) {
  common::clear_caches();
  Operation op{action, target, runnamepatt, testpatt, area, opts, {}, {}, {}, {}, {}, {}, {}};
  tasks::open_db(area);
  op.keys = key_names(rmt::get_keys(area));
  op.runs = zv::get_runs_by_patt(op.keys, runnamepatt, target, area);
  // These choose which tests are acted on. What they are set to comes from new_state_status below.
  if (opts.state) op.states = split_commas(*opts.state);
  if (opts.status) op.statuses = split_commas(*opts.status);
  debug::print_info(4, "runs:operate-on => Header: ", op.runs.header, " action: ", action,
                    " new-state-status: ", opts.new_state_status);
  if (opts.new_state_status) {
    const auto parts = split_commas(*opts.new_state_status);
    // A single word is refused. Parts after the second are ignored, so A,B,C sets state A and
    // status B.
    if (parts.size() < 2) {
      debug::fatal(
          "ERROR: the parameter to -set-state-status is a comma delimited string. E.g. "
          "COMPLETED,FAIL");
    }
    op.new_state = parts[0];
    op.new_status = parts[1];
    check_state_status(*op.new_state, *op.new_status);
  }
  if (action == "archive") {
    op.archive_what = args::get_arg("-archive").value_or("");
    // The worker treats each word other than restore as a save, so an unknown one has to be
    // stopped here.
    if (!is_archive_save(op.archive_what) && op.archive_what != "restore")
      debug::fatal("ERROR: unrecognised sub command to -archive. Run \"zelvar\" to see help");
  }
  for (const auto& row : op.runs.rows) op.one_run(row);
  // Printing and waiting change no test, so they need no write back. An exception from one_run
  // skips this step.
  if (action == "remove-runs" || action == "set-state-status" || action == "archive") {
    for (const auto& row : op.runs.rows)
      if (const auto id = db::get_value_by_header(row, op.runs.header, "id");
          id && id->is_integer())
        write_back(static_cast<int>(id->as_integer()), area);
    write_back(0, area);
  }
  // Raised only after the write back, so the changes made to the other runs reach their files even
  // when a restore failed.
  if (op.archive_failed) throw zv::Fatal("the restore failed", 1);
  return true;
}

}  // namespace runs
