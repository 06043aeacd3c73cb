/*
 * Keeps the rows of the runs table: a run is inserted or found by its name and key values, and
 * later read, marked or updated by its id. The functions work on database 0 of the area, and
 * delete_run also on the run's own database. Key names become column names and go into the SQL
 * text once checked_key_columns has accepted them, while values are bound as parameters. A deleted
 * run keeps its row with state 'deleted', which get_run_info hides and register_run revives under
 * the same id.
 */
#include "db/runs.hpp"

#include "common/debug.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/runlist.hpp"
#include "platform/sqlite.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;
using zv::sqlite::Row;

namespace {

Cell id_cell(std::int64_t id) { return Cell(id); }

using common::join;

Value keyvals_value(const keyval_list& kvs) {
  zv::ValueList l;
  for (const auto& [k, v] : kvs) l.push_back(Value::list({k, v ? Value(*v) : Value(false)}));
  return Value::list(std::move(l));
}

}  // namespace

// Inserts first and looks up afterwards, so a new and an existing run take the same path: INSERT
// OR IGNORE does nothing when the UNIQUE constraint on runname and keys already has the row, and
// the SELECT then finds the id either way.
std::optional<std::int64_t> register_run(dbstruct& h, const zelvar::area& area,
                                         const keyval_list& keyvals,
                                         const std::optional<std::string>& runname,
                                         const std::string& state, const std::string& status,
                                         const std::string& user) {
  dbdat d = get_db(h, area, 0);
  std::vector<std::string> keys;
  std::vector<std::string> vals;
  for (const auto& [k, v] : keyvals) {
    keys.push_back(k);
    vals.push_back(v.value_or("#f"));
  }
  // Without keys both separators must vanish, or the SQL would hold a stray comma or AND. Keys a
  // and b give the columns runname,state,status,owner,event_time,a,b with six question marks, one
  // for each cell of allvals.
  const std::string comma = keys.empty() ? "" : ",";
  const std::string andstr = keys.empty() ? "" : " AND ";
  Row allvals{Cell(runname.value_or("#f")), Cell(state), Cell(status), Cell(user)};
  Row lookup{Cell(runname.value_or("#f"))};
  for (const auto& [k, v] : keyvals) {
    allvals.push_back(v ? Cell(*v) : Cell());
    lookup.push_back(v ? Cell(*v) : Cell());
  }
  std::vector<std::string> conds;
  for (const auto& k : keys) conds.push_back(k + "=?");
  debug::print(3, "keys: ", keys, " allvals: ", vals, " keyvals: ", keyvals_value(keyvals),
               " key=?str is ", join(conds, " AND "));
  debug::print(2, "NOTE: using target ", join(vals, "/"), " for this run");
  // A null must not get past this check: in SQLite it matches no =? test and counts as distinct in
  // a UNIQUE constraint, so each call would add another row.
  bool complete = runname.has_value();
  for (const auto& kv : keyvals) complete = complete && kv.second.has_value();
  if (!complete) {
    debug::print(0, "ERROR: Called without all necessary keys");
    return std::nullopt;
  }
  // The columns have to come back in the order of keyvals, since allvals and lookup were filled in
  // that order and are bound by position.
  auto cols = checked_key_columns(keys, get_keys(h, area));
  if (!cols) return std::nullopt;
  std::vector<std::string> qconds;
  std::vector<std::string> marks;
  for (const auto& c : *cols) {
    qconds.push_back(c + "=?");
    marks.push_back("?");
  }
  ConnPtr c = delay_if_busy(d, area);
  c->run("INSERT OR IGNORE INTO runs (runname,state,status,owner,event_time" + comma +
             join(*cols, ",") + ") VALUES (?,?,?,?,strftime('%s','now')" + comma +
             join(marks, ",") + ");",
         allvals);
  c = delay_if_busy(d, area);
  std::optional<std::int64_t> id;
  {
    auto st =
        c->prepare("SELECT id FROM runs WHERE (runname=? " + andstr + join(qconds, " AND ") + ");");
    st.bind_all(lookup);
    while (st.step()) {
      const Cell v = st.column(0);
      if (auto* i = std::get_if<std::int64_t>(&v)) id = *i;
    }
  }
  if (!id) return std::nullopt;
  c = delay_if_busy(d, area);
  // Touches only a row still marked 'deleted'. A live run therefore keeps its state, status and
  // event_time, and a row just inserted already has the new values; owner stays that of the first
  // registration.
  c->run(
      "UPDATE runs SET state=?,status=?,event_time=strftime('%s','now') WHERE id=? AND "
      "state='deleted';",
      {Cell(state), Cell(status), id_cell(*id)});
  return id;
}

run_record get_run_info(dbstruct& h, const zelvar::area& area, int run_id) {
  dbdat d = get_db(h, area, 0);
  const auto keys = get_keys(h, area);
  auto [keystr, header] = runs::get_std_run_fields(keys, std_run_fields);
  run_record res{header, std::nullopt};
  auto cols = checked_key_columns(keys, keys);
  if (!cols) return res;
  std::vector<std::string> qcols = *cols;
  // Same order as header, so cell i of the row belongs to header[i]: with keys a and b, id is at
  // index 2 and event_time at 7.
  qcols.insert(qcols.end(), std_run_fields.begin(), std_run_fields.end());
  const std::string coltext = join(qcols, ",");
  debug::print_info(11, "db:get-run-info run-id: ", run_id, " header: ", header,
                    " keystr: ", keystr);
  ConnPtr c = delay_if_busy(d, area);
  auto st = c->prepare("SELECT " + coltext + " FROM runs WHERE id=? AND state != 'deleted';");
  st.bind(1, id_cell(run_id));
  while (st.step()) {
    zv::ValueList row;
    for (int i = 0; i < st.column_count(); ++i) row.push_back(cell_to_value(st.column(i)));
    res.row = std::move(row);
  }
  debug::print_info(11, "db:get-run-info run-id: ", run_id, " header: ", header,
                    " keystr: ", keystr);
  return res;
}

void set_comment_for_run(dbstruct& h, const zelvar::area& area, int run_id,
                         const std::string& comment) {
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        c.run("UPDATE runs SET comment=? WHERE id=?;", {Cell(comment), id_cell(run_id)});
      },
      "db:set-comment-for-run");
}

void delete_run(dbstruct& h, const zelvar::area& area, int run_id) {
  // A server's working copy holds only the run it serves; any other run is
  // changed in its own file.
  dbdat rundb = get_run_db(h, area, run_id);
  dbdat maindb = get_db(h, area, 0);
  // The run's own tables are changed before the main row is marked. If this part throws, the run
  // is still listed as live and the deletion can be repeated.
  ConnPtr c = delay_if_busy(rundb, area);
  c->exec(
      "UPDATE tests SET state='DELETED',comment='';"
      "DELETE FROM test_steps;"
      "DELETE FROM test_data;");
  c = delay_if_busy(maindb, area);
  c->run("UPDATE runs SET state='deleted',comment='' WHERE id=?;", {id_cell(run_id)});
}

void update_run_event_time(dbstruct& h, const zelvar::area& area, int run_id) {
  with_db(
      h, area, 0, rw::mod,
      [&](Connection& c) {
        c.run("UPDATE runs SET event_time=strftime('%s','now') WHERE id=?;", {id_cell(run_id)});
      },
      "db:update-run-event_time");
}

void lock_unlock_run(dbstruct& h, const zelvar::area& area, int run_id, bool lock, bool unlock,
                     const std::string& user) {
  // lock wins when both flags are set.
  const std::string newlockval = lock ? "locked" : (unlock ? "unlocked" : "locked");
  with_db(
      h, area, 0, rw::mod,
      [&](Connection& c) {
        c.run("UPDATE runs SET state=? WHERE id=?;", {Cell(newlockval), id_cell(run_id)});
        c.run("INSERT INTO access_log (user,accessed,args) VALUES(?,strftime('%s','now'),?);",
              {Cell(user), Cell(newlockval + " " + std::to_string(run_id))});
        debug::print_info(1, newlockval, " run number ", run_id);
      },
      "db:lock/unlock-run");
}

void set_run_status(dbstruct& h, const zelvar::area& area, int run_id, const std::string& status,
                    const std::optional<std::string>& msg) {
  dbdat d = get_db(h, area, 0);
  ConnPtr c = delay_if_busy(d, area);
  // Without a message the stored comment stays; an empty message is still a message and clears it.
  if (msg)
    c->run("UPDATE runs SET status=?,comment=? WHERE id=?;",
           {Cell(status), Cell(*msg), id_cell(run_id)});
  else
    c->run("UPDATE runs SET status=? WHERE id=?;", {Cell(status), id_cell(run_id)});
}

std::string get_run_status(dbstruct& h, const zelvar::area& area, int run_id) {
  std::string res = "n/a";
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        auto st = c.prepare("SELECT status FROM runs WHERE id=?;");
        st.bind(1, id_cell(run_id));
        while (st.step()) res = zv::sqlite::to_text(st.column(0));
      },
      "db:get-run-status");
  return res;
}

// Empty both for an unknown id and for a null name, so a caller cannot tell the two apart. A
// deleted run still gives its name, as the state is not tested.
std::optional<std::string> get_run_name_from_id(dbstruct& h, const zelvar::area& area, int run_id) {
  std::optional<std::string> res;
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        auto st = c.prepare("SELECT runname FROM runs WHERE id=?;");
        st.bind(1, id_cell(run_id));
        while (st.step()) {
          const Cell v = st.column(0);
          res = zv::sqlite::is_null(v) ? std::nullopt
                                       : std::optional<std::string>(zv::sqlite::to_text(v));
        }
      },
      "db:get-run-name-from-id");
  return res;
}

}  // namespace db

namespace runs {

// Joins the names as they are, without quoting or checking; get_run_info uses the text for its log
// lines and builds its query from checked columns. Keys a and b with the further column id give
// a,b,id.
std::pair<std::string, std::vector<std::string>> get_std_run_fields(
    const std::vector<std::string>& keys, const std::vector<std::string>& remfields) {
  std::vector<std::string> header = keys;
  header.insert(header.end(), remfields.begin(), remfields.end());
  std::string text;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i) text += ',';
    text += header[i];
  }
  return {text, header};
}

}  // namespace runs
