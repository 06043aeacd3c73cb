/*
 * Changes the state, status and comment of tests in a run's database, rolls item results up into
 * the top-level row, and counts tests by state. Writes go either through with_db with SQL built
 * here or through general_call with a named query and its values in order. The counts share
 * count_of, where nothing means a failed read and 0 a real count. The trigger function is the one
 * piece of state shared between threads: it is set once or replaced under a mutex, and
 * test_set_state_status_by_id calls it after its write.
 */
#include "db/test_state.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/debug.hpp"
#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "db/test_queries.hpp"
#include "db/unusable_file.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;
using zv::sqlite::Row;

namespace {

// Held only while triggers_fn is assigned or copied, never while it runs. The mutex is not
// recursive, so a trigger that set the function anew would otherwise lock itself out.
std::mutex triggers_mutex;
// Empty until set_process_triggers_fn is called; while it is empty, state changes run no triggers.
ProcessTriggersFn triggers_fn;

// A real is cut toward zero, and a NULL or text cell gives 0, so test_get_top_process_pid checks
// for NULL first.
std::int64_t int_cell(const Cell& c) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return *i;
  if (auto* d = std::get_if<double>(&c)) return static_cast<std::int64_t>(*d);
  return 0;
}

// One count(id) statement on the run's database.
std::optional<std::int64_t> count_of(dbstruct& h, const zelvar::area& area, int run_id,
                                     const std::string& sql, const Row& params,
                                     std::string_view proc) {
  // Callers that compare the count with a limit have to handle nothing separately, since it says
  // that the number is unknown and not that no test runs.
  return with_db(
      h, area, run_id, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(sql);
        st.bind_all(params);
        return st.step() ? int_cell(st.column(0)) : std::int64_t{0};
      },
      proc);
}

// Two gives "?,?"; the one caller returns before this when it has no names.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// The top-level row of an iterated test rolls its items' states up and runs
// nothing itself: it is not counted. A test without items, launched and not
// yet started on its host (uname still n/a), is counted, so that the limits
// see it from its launch on.
constexpr const char* not_parent =
    " AND NOT (uname = 'n/a' AND item_path = '' AND EXISTS (SELECT 1 FROM tests AS items"
    " WHERE items.run_id = tests.run_id AND items.testname = tests.testname"
    " AND items.item_path <> ''))";

}  // namespace

// The keys form a flat list of pairs: four entries run the statement twice, with the run id and
// one pair each time. An odd last entry is ignored.
void register_tests(dbstruct& h, const zelvar::area& area, int run_id,
                    const std::vector<std::string>& keys) {
  if (keys.size() < 2) return;
  // The result is dereferenced unchecked, so the query must exist under this name.
  const std::string sql = *lookup_query("register-test");
  with_db(
      h, area, run_id, rw::mod,
      [&](Connection& c) {
        // One transaction covers all pairs. An exception on the way, such as one from the id range
        // check, skips the commit at the end.
        zv::sqlite::Transaction t(c);
        auto st = c.prepare(sql);
        for (std::size_t i = 0; i + 1 < keys.size(); i += 2) {
          // SQLite refuses new bindings on a statement that has been stepped and not reset, so
          // this has to come before bind_all.
          st.reset();
          st.bind_all({Cell(std::int64_t{run_id}), Cell(keys[i]), Cell(keys[i + 1])});
          // Stepping to the end is what carries the statement out; rows it might give are not
          // needed.
          while (st.step()) {
          }
          // When nothing was inserted, last_insert_rowid still holds the id of an earlier insert,
          // so the range is checked only after a change.
          if (c.changes() > 0) check_test_id_range(run_id, c.last_insert_rowid());
        }
        t.commit();
      },
      "db:register-tests");
}

// Names are matched with LIKE, so % and _ act as wildcards and ASCII case is ignored by default.
// The item path is not in the condition, so the rows of a test's items change together with its
// top-level row.
void set_tests_state_status(dbstruct& h, const zelvar::area& area, int run_id,
                            const std::vector<std::string>& testnames,
                            const std::optional<std::string>& currstate,
                            const std::optional<std::string>& currstatus,
                            const std::string& newstate, const std::string& newstatus) {
  std::string sql = "UPDATE tests SET state=?,status=? WHERE run_id=? AND testname LIKE ?";
  // These optional conditions and the parameters appended in the loop must keep the same order.
  if (currstate) sql += " AND state=?";
  if (currstatus) sql += " AND status=?";
  sql += ";";
  for (const auto& name : testnames) {
    Row params{Cell(newstate), Cell(newstatus), Cell(std::int64_t{run_id}), Cell(name)};
    if (currstate) params.emplace_back(*currstate);
    if (currstatus) params.emplace_back(*currstatus);
    // Each name is a call of its own, with no transaction around the whole list. A row already
    // changed for one name no longer meets a currstate or currstatus that differs from its new
    // values.
    with_db(
        h, area, run_id, rw::mod, [&](Connection& c) { c.run(sql, params); },
        "db:set-tests-state-status");
  }
}

// An empty function switches the triggers off. A call already past its copy still runs the
// function it copied.
void set_process_triggers_fn(ProcessTriggersFn fn) {
  std::lock_guard g(triggers_mutex);
  triggers_fn = std::move(fn);
}

// The write comes first and the triggers second, so the record they receive is read back after the
// change. With none of the three values given, nothing is written, yet the triggers still run.
void test_set_state_status_by_id(dbstruct& h, const zelvar::area& area, int run_id,
                                 std::int64_t test_id, const std::optional<std::string>& newstate,
                                 const std::optional<std::string>& newstatus,
                                 const std::optional<std::string>& newcomment) {
  if (newstate || newstatus || newcomment) {
    const Cell id(test_id);
    with_db(
        h, area, run_id, rw::mod,
        [&](Connection& c) {
          // A value that is not given leaves its column untouched. State and status together go
          // into one statement, so no reader sees the new state beside the old status; state with
          // only a comment takes two statements.
          if (newstate && newstatus && newcomment) {
            c.run("UPDATE tests SET state=?,status=?,comment=? WHERE id=?;",
                  {Cell(*newstate), Cell(*newstatus), Cell(*newcomment), id});
          } else if (newstate && newstatus) {
            c.run("UPDATE tests SET state=?,status=? WHERE id=?;",
                  {Cell(*newstate), Cell(*newstatus), id});
          } else {
            if (newstate) c.run("UPDATE tests SET state=?   WHERE id=?;", {Cell(*newstate), id});
            if (newstatus) c.run("UPDATE tests SET status=?  WHERE id=?;", {Cell(*newstatus), id});
            if (newcomment)
              c.run("UPDATE tests SET comment=? WHERE id=?;", {Cell(*newcomment), id});
          }
        },
        "db:test-set-state-status-by-id");
  }
  // The triggers start processes: they run with no database call of their
  // own. The record comes through this handle set, which a server's request
  // holds already.
  ProcessTriggersFn fn;
  {
    // The function is copied under the lock and called after it is released, so a slow trigger
    // does not hold up other threads.
    std::lock_guard g(triggers_mutex);
    fn = triggers_fn;
  }
  if (!fn) return;
  std::optional<test> record;
  try {
    record = get_test_info_by_id(h, area, run_id, test_id);
  } catch (const std::exception& e) {
    // The state is written; the record it would run triggers for cannot be
    // read, which is told as that.
    raise_if_unusable(e, "");
    debug::print(0, "ERROR: cannot read the record of test ", test_id, " of run ", run_id, " (",
                 e.what(), "), no triggers run");
    return;
  }
  // Reading worked but the id has no row: the updates above then matched nothing, and there is no
  // record to hand to a trigger.
  if (!record) {
    debug::print(0, "WARNING: no test record for run-id ", run_id, ", test-id ", test_id,
                 ", no triggers run");
    return;
  }
  // A failing trigger is printed and goes no further, because the state has already been written
  // and the caller's update did succeed.
  try {
    fn(*record, newstate, newstatus, area);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: processing the triggers of test ", test_id, " of run ", run_id,
                 " failed: ", e.what());
  }
}

// Status comes before state in this signature, the reverse of test_set_state_status_by_id and of
// the SQL below; both are texts, so the compiler will not notice a swap. No triggers run from
// here.
void test_set_status_state(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id,
                           const std::string& status, const std::string& state,
                           const std::optional<std::string>& msg) {
  dbdat d = get_db(h, area, run_id);
  const Value id(static_cast<long long>(test_id));
  // Only these two states set event_time here. Without a message the comment column keeps its old
  // text.
  if (state == "LAUNCHED" || state == "REMOTEHOSTSTART") {
    // The start time with the state, status and comment: one statement, so
    // one transaction.
    delay_if_busy(d, area);
    if (!d) throw std::invalid_argument("db:test-set-status-state given no database");
    if (msg)
      d.db->run(
          "UPDATE tests SET event_time=strftime('%s','now'),state=?,status=?,comment=? WHERE id=?;",
          {Cell(state), Cell(status), Cell(*msg), Cell(test_id)});
    else
      d.db->run("UPDATE tests SET event_time=strftime('%s','now'),state=?,status=? WHERE id=?;",
                {Cell(state), Cell(status), Cell(test_id)});
    return;
  }
  // The values fill the named query's marks by position: state, status, the message if there is
  // one, then the id.
  if (msg)
    general_call(d, "state-status-msg", {state, status, *msg, id}, area);
  else
    general_call(d, "state-status", {state, status, id}, area);
}

// The result is false on every path, so it does not tell whether anything was rolled up.
bool roll_up_pass_fail_counts(dbstruct& h, const zelvar::area& area, int run_id,
                              const std::string& test_name, const std::string& item_path,
                              const std::string& status) {
  static const std::vector<std::string> rolled{"PASS",    "WARN",  "FAIL", "WAIVED",
                                               "RUNNING", "CHECK", "SKIP", "LAUNCHED"};
  // Only items are rolled up: a row with an empty item_path is itself the top level. A status
  // outside the list, such as "ABORT", leaves the top-level row alone.
  if (item_path.empty() || std::find(rolled.begin(), rolled.end(), status) == rolled.end())
    return false;
  dbdat d = get_db(h, area, run_id);
  // The counts are brought up to date before the top-level row is set, whichever of the three
  // queries follows. RUNNING and LAUNCHED are looked for in the status argument here, not in a
  // state.
  general_call(d, "update-pass-fail-counts", {test_name, test_name, test_name}, area);
  if (status == "RUNNING")
    general_call(d, "top-test-set-running", {test_name}, area);
  else if (status == "LAUNCHED")
    general_call(d, "top-test-set", {"LAUNCHED", test_name}, area);
  else
    general_call(d, "top-test-set-per-pf-counts",
                 {test_name, Value(run_id), test_name, test_name, test_name}, area);
  return false;
}

// There is no condition on the run id, so every row in the file that run_id selects can count. If
// a top-level row with uname n/a and its two items are all RUNNING, the result is 2: the top-level
// row has items and is left out.
std::optional<std::int64_t> get_count_tests_running(dbstruct& h, const zelvar::area& area,
                                                    int run_id) {
  return count_of(h, area, run_id,
                  std::string("SELECT count(id) FROM tests WHERE state in "
                              "('RUNNING','LAUNCHED','REMOTEHOSTSTART')") +
                      not_parent + ";",
                  {}, "db:get-count-tests-running");
}

std::optional<std::int64_t> get_count_tests_running_for_run_id(dbstruct& h,
                                                               const zelvar::area& area,
                                                               int run_id) {
  // Read from tests_state_index alone: a seek per running state.
  return count_of(h, area, run_id,
                  std::string("SELECT count(id) FROM tests WHERE state in "
                              "('RUNNING','LAUNCHED','REMOTEHOSTSTART') AND run_id=?") +
                      not_parent + ";",
                  {Cell(std::int64_t{run_id})}, "db:get-count-tests-running-for-run-id");
}

std::optional<std::int64_t> get_count_tests_running_for_testname(dbstruct& h,
                                                                 const zelvar::area& area,
                                                                 int run_id,
                                                                 const std::string& testname) {
  // not_parent holds no question mark, so the run id and the test name remain the first and second
  // parameters although it stands between them.
  return count_of(h, area, run_id,
                  std::string("SELECT count(id) FROM tests WHERE state in "
                              "('RUNNING','LAUNCHED','REMOTEHOSTSTART') AND run_id=?") +
                      not_parent + " AND testname=?;",
                  {Cell(std::int64_t{run_id}), Cell(testname)},
                  "db:get-count-tests-running-for-testname");
}

// LAUNCHED is left out, as such a test has not started yet. not_parent is not applied, so a
// top-level row in state RUNNING counts along with its items.
std::optional<std::int64_t> get_count_tests_actually_running(dbstruct& h, const zelvar::area& area,
                                                             int run_id) {
  return count_of(h, area, run_id,
                  "SELECT count(id) FROM tests WHERE state in ('RUNNING','REMOTEHOSTSTART') AND "
                  "run_id=?;",
                  {Cell(std::int64_t{run_id})}, "db:get-count-tests-actually-running");
}

// Takes in tests not started and those asked to be killed besides the running ones. It filters
// neither by run id nor by not_parent, so top-level rows add to the estimate.
std::optional<std::int64_t> estimated_tests_remaining(dbstruct& h, const zelvar::area& area,
                                                      int run_id) {
  return count_of(h, area, run_id,
                  "SELECT count(id) FROM tests WHERE state in "
                  "('LAUNCHED','NOT_STARTED','REMOTEHOSTSTART','RUNNING','KILLREQ');",
                  {}, "db:estimated-tests-remaining");
}

// Works on two databases: the names of the group's tests come from test_meta in the main one,
// opened as run 0, and the count is then made in the run's own.
std::optional<std::int64_t> get_count_tests_running_in_jobgroup(
    dbstruct& h, const zelvar::area& area, int run_id, const std::optional<std::string>& jobgroup) {
  dbdat main = get_db(h, area, 0);
  // No group gives a count of 0, not nothing, so it does not look like a failed read.
  if (!jobgroup) return 0;
  ConnPtr c = delay_if_busy(main, area);
  if (!c) throw std::runtime_error("db:get-count-tests-running-in-jobgroup has no main database");
  Row names;
  {
    auto st = c->prepare("SELECT testname FROM test_meta WHERE jobgroup=?");
    st.bind(1, Cell(*jobgroup));
    while (st.step()) names.push_back(st.column(0));
  }
  // A group without tests needs no query on the run's database.
  if (names.empty()) return 0;
  // The run id goes first, then the names: two names make three parameters for "run_id=?" and "IN
  // (?,?)".
  Row params{Cell(std::int64_t{run_id})};
  params.insert(params.end(), names.begin(), names.end());
  return count_of(h, area, run_id,
                  std::string("SELECT count(id) FROM tests WHERE state in "
                              "('RUNNING','LAUNCHED','REMOTEHOSTSTART') AND run_id=?") +
                      not_parent + " AND testname IN (" + placeholders(names.size()) + ");",
                  params, "db:get-count-tests-running-in-jobgroup");
}

// The process id is kept in column attemptnum, so that column must not be read as a number of
// attempts after this call.
void test_set_top_process_pid(dbstruct& h, const zelvar::area& area, int run_id,
                              std::int64_t test_id, std::int64_t pid) {
  with_db(
      h, area, run_id, rw::mod,
      [&](Connection& c) {
        c.run("UPDATE tests SET attemptnum=? WHERE id=?;", {Cell(pid), Cell(test_id)});
      },
      "db:test-set-top-process-pid");
}

std::optional<std::int64_t> test_get_top_process_pid(dbstruct& h, const zelvar::area& area,
                                                     int run_id, std::int64_t test_id) {
  auto r = with_db(h, area, run_id, rw::read, [&](Connection& c) {
    return first_result_default(c, "SELECT attemptnum FROM tests WHERE id=?;", Cell(),
                                {Cell(test_id)});
  });
  // Nothing covers a failed call, a missing test and a NULL attemptnum alike; a stored 0 is
  // returned as 0.
  if (!r || zv::sqlite::is_null(*r)) return std::nullopt;
  return int_cell(*r);
}

// The row in tests is kept and only marked, so its id stays taken. get_tests_for_run passes over
// such rows, while get_tests_for_run_state_status still lists them.
void delete_test_records(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id) {
  dbdat d = get_db(h, area, run_id);
  const Value id(static_cast<long long>(test_id));
  general_call(d, "delete-test-step-records", {id}, area);
  general_call(d, "delete-test-data-records", {id}, area);
  // The mark is set last and no transaction spans the three steps: if one of the earlier calls
  // throws, the test keeps its state and the deletion can be repeated.
  d.db->run("UPDATE tests SET state='DELETED',status='n/a',comment='' WHERE id=?;",
            {Cell(test_id)});
}

}  // namespace db
