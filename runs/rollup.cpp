/*
 * Registers a run, asks for the earlier test records that match it, and copies each of them into
 * the new run's database. Test data travels as positional rows: a read from the earlier run's
 * database fills a Copied, and the write binds the same cells in the same order behind the new
 * test id. The read for a record has returned before its write begins. A record whose database
 * cannot be read is left out, and the loop goes on with the next.
 */
#include "runs/rollup.hpp"

#include "common/debug.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "platform/sqlite.hpp"
#include "remote/rmt_db.hpp"

namespace runs {

namespace {

using zv::Value;
using zv::sqlite::Cell;
using zv::sqlite::Row;

// Cells stay in the column order of the SELECTs in read_earlier. The test id is not among them,
// because the copy gets the id of the new row.
struct Copied {
  std::vector<Row> steps;
  std::vector<Row> data;
};

// The steps and data rows of the earlier test, read from its run's database.
std::optional<Copied> read_earlier(db::dbstruct& h, const db::test& e, const zelvar::area& area) {
  // The earlier test's own run id picks the database here, not the id of the run being filled.
  return db::with_db(
      h, area, static_cast<int>(e.run_id), db::rw::read,
      [&](db::Connection& c) {
        Copied out;
        // This column order must match the INSERT into test_steps in rollup_run, which binds the
        // cells by position. The same holds for test_data below.
        out.steps = c.query(
            "SELECT stepname,state,status,event_time,comment FROM test_steps WHERE test_id=?;",
            {Cell(e.id)});
        out.data = c.query(
            "SELECT category,variable,value,expected,tol,units,comment FROM test_data WHERE "
            "test_id=?;",
            {Cell(e.id)});
        return out;
      },
      "runs:rollup-run");
}

// Gives fourteen cells for the fourteen placeholders of the INSERT into tests, in its order. The
// run id is the new run's, and e.id is left out, which is why the caller looks the new id up
// afterwards.
Row test_row_params(int run_id, const db::test& e) {
  return {Cell(std::int64_t{run_id}), Cell(e.testname),   Cell(e.state),
          Cell(e.status),             Cell(e.event_time), Cell(e.host),
          Cell(e.cpuload),            Cell(e.diskfree),   Cell(e.uname),
          Cell(e.rundir),             Cell(e.item_path),  Cell(e.run_duration),
          Cell(e.final_logf),         Cell(e.comment)};
}

// Compares the names exactly and takes the first row; no row, or an id that is not an integer,
// gives nothing.
std::optional<std::int64_t> exact_test_id(db::Connection& c, int run_id, const db::test& e) {
  const auto rows =
      c.query("SELECT id FROM tests WHERE run_id=? AND testname=? AND item_path=?;",
              {Cell(std::int64_t{run_id}), Cell(e.testname), Cell(e.item_path)});
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(&rows[0][0])) return *n;
  return std::nullopt;
}

}  // namespace

void rollup_run(const keys::KeyList& keys, const std::string& runname, const std::string& user,
                const keys::KeyValList& keyvals, const zelvar::area& area) {
  debug::print(4, "runs:rollup-run, keys: ", keys, " -runname ", runname, " user: ", user);
  // One pair per key of the area, in key order; a key the target gives no
  // value for is sent as false, which the registration refuses.
  zv::ValueList kv;
  for (const auto& key : keys) {
    Value value(false);
    // The search does not stop at a match, so the last value wins if a key occurs twice.
    for (const auto& [k, v] : keyvals)
      if (k == key) value = Value(v);
    kv.push_back(Value::list({Value(key), value}));
  }
  const Value id = rmt::register_run(Value::list(kv), runname, "new", "n/a", user, area);
  if (!id.is_integer()) return;  // the remote layer said why
  const int run_id = static_cast<int>(id.as_integer());
  const Value earlier = rmt::get_matching_previous_test_run_records(run_id, "%", "%", area);
  rmt::update_run_event_time(run_id, area);
  // An empty list passes this check and simply copies nothing.
  if (!(earlier.is_proper_list() || earlier.is_vector())) return;

  auto h = db::dbstruct_db_of(area);
  for (const Value& rec : earlier.items()) {
    const db::test e = db::test::from_value(rec);
    const auto copied = read_earlier(*h, e, area);
    if (!copied) continue;  // printed by the database layer
    db::with_db(
        *h, area, run_id, db::rw::mod,
        [&](db::Connection& c) {
          zv::sqlite::Transaction tx(c);
          // The row about to be replaced takes its steps and data with it.
          if (const auto old = exact_test_id(c, run_id, e)) {
            // The old id has to be found before the INSERT OR REPLACE: SQLite deletes the
            // conflicting row and inserts a new one, which may carry another id.
            c.run("DELETE FROM test_steps WHERE test_id=?;", {Cell(*old)});
            c.run("DELETE FROM test_data WHERE test_id=?;", {Cell(*old)});
          }
          c.run(
              "INSERT OR REPLACE INTO tests "
              "(run_id,testname,state,status,event_time,host,cpuload,diskfree,uname,rundir,"
              "item_path,run_duration,final_logf,comment) "
              "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
              test_row_params(run_id, e));
          const auto n = exact_test_id(c, run_id, e);
          if (!n) {
            debug::print(0, "WARNING: no roll-up record for ", e.testname, "/", e.item_path,
                         ", skipped");
            // Keeps the deletions and the insert made so far, though there is no id to copy steps
            // and data to.
            tx.commit();
            return;
          }
          debug::print(4, "Copying records in test_steps from test_id=", e.id, " to ", *n);
          for (const Row& s : copied->steps) {
            // The new id goes in front: five cells read from test_steps become the six values of
            // this INSERT.
            Row p{Cell(*n)};
            p.insert(p.end(), s.begin(), s.end());
            c.run(
                "INSERT OR REPLACE INTO test_steps "
                "(test_id,stepname,state,status,event_time,comment) VALUES (?,?,?,?,?,?);",
                p);
          }
          debug::print(4, "Copying records in test_data from test_id=", e.id, " to ", *n);
          for (const Row& d : copied->data) {
            // Likewise, seven cells read from test_data become eight values.
            Row p{Cell(*n)};
            p.insert(p.end(), d.begin(), d.end());
            c.run(
                "INSERT OR REPLACE INTO test_data "
                "(test_id,category,variable,value,expected,tol,units,comment) "
                "VALUES (?,?,?,?,?,?,?,?);",
                p);
          }
          tx.commit();
        },
        "runs:rollup-run");
  }
}

}  // namespace runs
