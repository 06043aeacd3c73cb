/*
 * Finds tests of one run whose rows still claim to be active although they look dead, and sets
 * them to INCOMPLETE. The search gathers candidates with SELECT statements into four lists: silent
 * tests, tests whose process is gone, tests launched long ago and stale parent records.
 * have_incompletes stops there and reports whether a list has entries. find_and_mark_incomplete
 * passes the ids of the first three to mark_tests_incomplete and then has the parents counted
 * again, an order that lets the counts see the new states.
 */
#include "db/incomplete.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "platform/clock.hpp"

namespace db {

using zv::sqlite::Cell;

namespace {

struct found_test {
  std::int64_t id = 0;
  std::string rundir, uname, testname, item_path;
  int run_id = 0;
  // Both parts are needed: a row with an empty item path but a real host in uname is handled as an
  // ordinary test and can be marked.
  bool toplevel() const { return uname == "n/a" && item_path.empty(); }
};

// A test found by its silence stays in dead_running and is not repeated in gone, so its id is
// collected once.
struct search_result {
  std::vector<found_test> dead_running, old_launched, toplevel;
  // Running tests of this host whose recorded process has ended.
  std::vector<std::pair<found_test, process::Record>> gone;
  bool any() const {
    return !dead_running.empty() || !old_launched.empty() || !toplevel.empty() || !gone.empty();
  }
};

// A numeric override wins even when it is 0. The callers' default, false, is not a number, so it
// leads on to the setting, and a setting that does not parse as a number leads on to 7200.
double dead_time(const zelvar::area& area, const zv::Value& ovr) {
  if (ovr.is_number()) return ovr.as_real();
  if (auto text = configf::lookup(area.configdat.get(), "setup", "deadtime"))
    if (auto n = common::text_to_number(*text)) return n->as_real();
  return 7200;
}

// Columns are read by position, so the SQL must select id, rundir, uname, testname and item_path
// in this order. The run id is copied from the argument instead of the row, so the statement has
// to restrict itself to that run.
std::vector<found_test> select_found(Connection& c, const std::string& sql,
                                     const zv::sqlite::Row& params, int run_id) {
  std::vector<found_test> out;
  auto st = c.prepare(sql);
  st.bind_all(params);
  while (st.step()) {
    found_test f;
    const Cell id = st.column(0);
    // An id that is not stored as an integer leaves the field at 0.
    if (auto* i = std::get_if<std::int64_t>(&id)) f.id = *i;
    f.rundir = zv::sqlite::to_text(st.column(1));
    f.uname = zv::sqlite::to_text(st.column(2));
    f.testname = zv::sqlite::to_text(st.column(3));
    f.item_path = zv::sqlite::to_text(st.column(4));
    f.run_id = run_id;
    out.push_back(std::move(f));
  }
  return out;
}

// The two searches.
search_result search(const dbdat& d, const zelvar::area& area, int run_id, const zv::Value& ovr) {
  const double dead = dead_time(area, ovr);
  // The clock is read here, not by SQLite, so that every clock read of the
  // system goes through one place.
  const Cell now(zv::clock::now_seconds());
  const Cell run(std::int64_t{run_id});
  search_result r;

  delay_if_busy(d, area);
  // With a run_duration of 600 and a dead time of 7200, a row counts as stale once its event_time
  // lies more than 7800 seconds back; at exactly 7800 it is still left alone.
  auto running = select_found(*d.db,
                              "SELECT id,rundir,uname,testname,item_path FROM tests WHERE run_id=? "
                              "AND ? - event_time > run_duration + ? AND state IN "
                              "('RUNNING','REMOTEHOSTSTART');",
                              {run, now, Cell(dead)}, run_id);
  for (auto& f : running) {
    if (f.toplevel()) {
      debug::print_info(0, "Found old toplevel test in RUNNING state, test-id=", f.id);
      r.toplevel.push_back(std::move(f));
    } else {
      r.dead_running.push_back(std::move(f));
    }
  }

  // A test of this host whose process has ended is dead now, whatever its
  // last heartbeat; one without a process record keeps the heartbeat rule.
  delay_if_busy(d, area);
  for (auto& f : select_found(*d.db,
                              "SELECT id,rundir,uname,testname,item_path FROM tests WHERE run_id=? "
                              "AND state IN ('RUNNING','REMOTEHOSTSTART');",
                              {run}, run_id)) {
    // Parent records are judged by the age rules alone, and without a run directory there is no
    // process record to read.
    if (f.toplevel() || f.rundir.empty()) continue;
    // The first search may have caught this test already; adding it here too would report it
    // twice.
    const bool found = std::any_of(r.dead_running.begin(), r.dead_running.end(),
                                   [&](const found_test& o) { return o.id == f.id; });
    if (found) continue;
    if (auto rec = process::read_test_process_file(f.rundir); rec && process::gone(*rec))
      r.gone.emplace_back(std::move(f), *rec);
  }

  delay_if_busy(d, area);
  // The limit is a fixed day, so neither the dead time nor its override changes what is found
  // here.
  auto launched = select_found(*d.db,
                               "SELECT id,rundir,uname,testname,item_path FROM tests WHERE "
                               "run_id=? AND ? - event_time > 86400 AND state='LAUNCHED';",
                               {run, now}, run_id);
  // Stale LAUNCHED parents join the RUNNING ones found above, since both get the same recount.
  for (auto& f : launched) (f.toplevel() ? r.toplevel : r.old_launched).push_back(std::move(f));
  // Each list holds its rows last found first.
  std::reverse(r.dead_running.begin(), r.dead_running.end());
  std::reverse(r.old_launched.begin(), r.old_launched.end());
  std::reverse(r.toplevel.begin(), r.toplevel.end());
  debug::print_info(18, "Found ", r.old_launched.size(), " old LAUNCHED items, ", r.toplevel.size(),
                    " old LAUNCHED toplevel tests and ", r.dead_running.size(),
                    " tests marked RUNNING but apparently dead.");
  return r;
}

}  // namespace

bool have_incompletes(dbstruct& h, const zelvar::area& area, int run_id,
                      const zv::Value& ovr_deadtime) {
  return search(get_db(h, area, run_id), area, run_id, ovr_deadtime).any();
}

// 1200 ids make three statements, with 500, 500 and 200 ids; an empty list runs none. The batches
// are separate statements, so a failure in a later one does not by itself undo the earlier ones.
void mark_tests_incomplete(Connection& db, const std::vector<std::int64_t>& ids) {
  // Bounded batches keep each statement under SQLite's limit of parameters.
  constexpr std::size_t batch = 500;
  for (std::size_t start = 0; start < ids.size(); start += batch) {
    const std::size_t n = std::min(batch, ids.size() - start);
    std::string sql = "UPDATE tests SET state='INCOMPLETE' WHERE id IN (";
    zv::sqlite::Row params;
    for (std::size_t i = 0; i < n; ++i) {
      // The first placeholder goes without a comma, so three ids give "?,?,?".
      sql += i ? ",?" : "?";
      params.emplace_back(ids[start + i]);
    }
    sql += ") AND state IN ('RUNNING','REMOTEHOSTSTART','LAUNCHED');";
    db.run(sql, params);
  }
}

std::vector<std::string> find_and_mark_incomplete(dbstruct& h, const zelvar::area& area, int run_id,
                                                  const zv::Value& ovr_deadtime) {
  const dbdat d = get_db(h, area, run_id);
  const search_result r = search(d, area, run_id, ovr_deadtime);
  std::vector<std::string> lines;
  std::vector<std::int64_t> ids;
  // These tests get a line of their own naming the process and host, and appear again in the
  // summary line with the other ids.
  for (const auto& [f, rec] : r.gone) {
    lines.push_back(debug::concat("WARNING: test ", f.testname, f.item_path.empty() ? "" : "/",
                                  f.item_path, " ended without recording its end (its process ",
                                  rec.pid, " on ", rec.host, " is gone), marking it INCOMPLETE"));
    debug::print(0, lines.back());
    ids.push_back(f.id);
  }
  for (const auto& f : r.dead_running) ids.push_back(f.id);
  for (const auto& f : r.old_launched) ids.push_back(f.id);
  delay_if_busy(d, area);
  // An empty list must not reach the summary, which would otherwise announce a marking of no
  // tests. Stale parents are still handled below.
  if (!ids.empty()) {
    std::string list;
    for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? ", " : "") + std::to_string(ids[i]);
    lines.push_back("WARNING: Marking test(s); " + list + " as INCOMPLETE");
    debug::print(0, lines.back());
    mark_tests_incomplete(*d.db, ids);
  }
  delay_if_busy(d, area);
  // The arguments are positional: the test name is repeated for each place where the named query
  // expects it, with the run id second.
  for (const auto& f : r.toplevel)
    general_call(d, "top-test-set-per-pf-counts",
                 {f.testname, zv::Value(run_id), f.testname, f.testname, f.testname}, area);
  return lines;
}

}  // namespace db
