/*
 * Maps names to fixed SQL updates on test, step and data rows and runs one on request.
 * general_call finds the text in the table, waits while the database looks busy, binds the wire
 * values as cells and executes the statement; after adding a test row it also checks the new id
 * against the run's range. The table is built on first use and not changed afterwards, so threads
 * can read it together.
 */
#include "db/queries.hpp"

#include <stdexcept>

#include "common/debug.hpp"
#include "db/rundb.hpp"

namespace db {

// The caller supplies one parameter per question mark in textual order, so a value used twice is
// passed twice: test_data-pf-rollup takes the same test id four times. top-test-set-per-pf-counts
// reads the pass_count and fail_count already stored in the parent row, so update-pass-fail-counts
// has to run first for the result to reflect the items.
const std::vector<std::pair<std::string, std::string>>& queries() {
  // update-test-state and update-test-status skip the parent row (empty item path) of a test that
  // has item rows; a test without items is still updated. The status form compares with LIKE, so
  // its second parameter may hold wildcards such as %.
  static const std::vector<std::pair<std::string, std::string>> q{
      {"update-run-duration", "UPDATE tests SET run_duration=? WHERE id=?;"},
      {"register-test",
       "INSERT OR IGNORE INTO tests (run_id,testname,event_time,item_path,state,status) VALUES "
       "(?,?,strftime('%s','now'),?,'NOT_STARTED','n/a');"},
      {"set-test-state", "UPDATE tests SET state=?   WHERE id=?;"},
      {"set-test-status", "UPDATE tests SET status=? WHERE id=?;"},
      {"state-status", "UPDATE tests SET state=?,status=? WHERE id=?;"},
      {"state-status-msg", "UPDATE tests SET state=?,status=?,comment=? WHERE id=?;"},
      {"set-test-comment", "UPDATE tests SET comment=? WHERE id=?;"},
      {"set-test-start-time", "UPDATE tests SET event_time=strftime('%s','now') WHERE id=?;"},
      {"pass-fail-counts", "UPDATE tests SET pass_count=?,fail_count=? WHERE id=?;"},
      {"test_data-pf-rollup",
       "UPDATE tests\n"
       "   SET status=CASE\n"
       "     WHEN (SELECT fail_count FROM tests WHERE id=?) > 0 THEN 'FAIL'\n"
       "     WHEN (SELECT pass_count FROM tests WHERE id=?) > 0\n"
       "          AND (SELECT status FROM tests WHERE id=?) NOT IN ('WARN','FAIL') THEN 'PASS'\n"
       "     ELSE status END\n"
       " WHERE id=?;"},
      {"test-set-log", "UPDATE tests SET final_logf=? WHERE id=?;"},
      {"test-set-rundir-shortdir",
       "UPDATE tests SET rundir=?,shortdir=? WHERE testname=? AND item_path=?;"},
      {"delete-tests-in-state", "UPDATE tests SET state='DELETED' WHERE state=?"},
      {"tests:test-set-toplog",
       "UPDATE tests SET final_logf=? WHERE run_id=? AND testname=? AND item_path='';"},
      {"update-cpuload-diskfree", "UPDATE tests SET cpuload=?,diskfree=? WHERE id=?;"},
      {"update-uname-host", "UPDATE tests SET uname=?,host=? WHERE id=?;"},
      // A heartbeat's figures, and the full meta information, each written
      // by one statement.
      {"update-cpuload-diskfree-duration",
       "UPDATE tests SET cpuload=?,diskfree=?,run_duration=? WHERE id=?;"},
      {"update-meta-info",
       "UPDATE tests SET cpuload=?,diskfree=?,run_duration=?,uname=?,host=? WHERE id=?;"},
      {"update-test-state",
       "UPDATE tests SET state=? WHERE state=? AND run_id=? AND testname=? AND NOT (item_path='' "
       "AND testname IN (SELECT DISTINCT testname FROM tests WHERE testname=? AND item_path != "
       "''));"},
      {"update-test-status",
       "UPDATE tests SET status=? WHERE status like ? AND run_id=? AND testname=? AND NOT "
       "(item_path='' AND testname IN (SELECT DISTINCT testname FROM tests WHERE testname=? AND "
       "item_path != ''));"},
      {"update-pass-fail-counts",
       "UPDATE tests\n"
       "   SET fail_count=(SELECT count(id) FROM tests WHERE testname=? AND item_path != ''\n"
       "                      AND status IN ('FAIL','CHECK')),\n"
       "       pass_count=(SELECT count(id) FROM tests WHERE testname=? AND item_path != ''\n"
       "                      AND status IN ('PASS','WARN','WAIVED'))\n"
       " WHERE testname=? AND item_path='';"},
      {"top-test-set", "UPDATE tests SET state=? WHERE testname=? AND item_path='';"},
      {"top-test-set-running",
       "UPDATE tests SET state='RUNNING' WHERE testname=? AND item_path='';"},
      {"top-test-set-per-pf-counts",
       "UPDATE tests\n"
       "   SET state=CASE\n"
       "     WHEN (SELECT count(id) FROM tests WHERE testname=? AND item_path != ''\n"
       "             AND status NOT IN ('TEN_STRIKES','BLOCKED')\n"
       "             AND state IN ('RUNNING','NOT_STARTED','LAUNCHED','REMOTEHOSTSTART')) > 0\n"
       "       THEN 'RUNNING' ELSE 'COMPLETED' END,\n"
       "       status=CASE\n"
       "     WHEN (SELECT count(id) FROM tests WHERE run_id=? AND testname=? AND item_path != ''\n"
       "             AND state IN ('NOT_STARTED','BLOCKED')) > 0 THEN 'FAIL'\n"
       "     WHEN fail_count > 0 THEN 'FAIL'\n"
       "     WHEN pass_count > 0 AND fail_count=0 THEN 'PASS'\n"
       "     WHEN (SELECT count(id) FROM tests WHERE testname=? AND item_path != ''\n"
       "             AND status='SKIP') > 0 THEN 'SKIP'\n"
       "     ELSE 'UNKNOWN' END\n"
       " WHERE testname=? AND item_path='';"},
      {"launched-test-not-started",
       "UPDATE tests SET state='NOT_STARTED',status='n/a' WHERE id=? AND state='LAUNCHED';"},
      {"delete-test-step-records", "UPDATE test_steps SET status='DELETED' WHERE test_id=?;"},
      {"delete-test-data-records", "UPDATE test_data  SET status='DELETED' WHERE test_id=?;"},
  };
  return q;
}

// Kept apart from queries(), so lookup_query finds nothing for these names and general_call throws
// on them.
const std::vector<std::string>& special_queries() {
  static const std::vector<std::string> s{
      "rollup-tests-pass-fail", "login",     "immediate", "flush", "sync",
      "set-verbosity",          "killserver"};
  return s;
}

// Compares whole names, case included, and returns a copy of the text.
std::optional<std::string> lookup_query(std::string_view name) {
  for (const auto& [n, sql] : queries())
    if (n == name) return sql;
  return std::nullopt;
}

// Only the upper bound is tested, and only for positive run ids. For run 3 the limit is (3 + 1) *
// 30000 = 120000, so 119999 passes in silence and 120000 is reported. The row stays in place
// either way.
void check_test_id_range(std::int64_t run_id, std::int64_t test_id) {
  if (run_id > 0 && test_id >= (run_id + 1) * 30000)
    debug::print(0, "ERROR: test id ", test_id, " of run ", run_id, " lies in the id range of run ",
                 run_id + 1, "; test ids of the two runs may collide");
}

bool general_call(const dbdat& d, std::string_view name, const zv::ValueList& params,
                  const zelvar::area& area) {
  auto sql = lookup_query(name);
  // Thrown before the busy wait, so an unknown name costs no delay.
  if (!sql) throw std::invalid_argument("no named statement " + std::string(name));
  delay_if_busy(d, area);
  // The back-off accepts an empty pair, so this test is what prevents a null dereference below.
  if (!d) throw std::invalid_argument("db:general-call given no database");
  zv::sqlite::Row cells;
  cells.reserve(params.size());
  for (const auto& p : params) cells.push_back(value_to_cell(p));
  d.db->run(*sql, cells);
  // An INSERT OR IGNORE that meets an existing row changes nothing, and last_insert_rowid would
  // then still give an earlier insert's id; the change count rules that out. The first parameter
  // of register-test is the run id.
  if (name == "register-test" && d.db->changes() > 0 && !params.empty() && params[0].is_integer())
    check_test_id_range(params[0].as_integer(), d.db->last_insert_rowid());
  return true;
}

}  // namespace db
