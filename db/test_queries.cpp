/*
 * Reads rows of table tests from run databases and gives them back as value vectors, widened short
 * rows or test records. The list reads put SQL text together from fixed fragments and checked
 * column names, while ids, states, names and paging numbers travel as bound parameters in the
 * order of their marks. Most reads pass through read_rows, whose false result means that the read
 * failed, which is kept apart from a read that found no row. Rows are collected in statement
 * order, and the list functions reverse them just before returning.
 */
#include "db/test_queries.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/debug.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/runlist.hpp"
#include "db/tests_match.hpp"
#include "platform/text.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;
using zv::sqlite::Row;

// The list is built on the first call and shared by later ones. Column lists and sort columns
// given by callers are checked against it, so a column missing here can be neither selected by
// name nor sorted by.
const std::vector<std::string>& tests_columns() {
  static const std::vector<std::string> cols{
      "id",     "run_id",       "testname",  "host",       "cpuload",    "diskfree",   "uname",
      "rundir", "shortdir",     "item_path", "state",      "status",     "attemptnum", "final_logf",
      "logdat", "run_duration", "comment",   "event_time", "fail_count", "pass_count", "archived"};
  return cols;
}

namespace {

// The comparison is exact: "state" passes, while "State" and "tests.state" do not.
bool is_tests_column(const std::string& name) {
  const auto& cols = tests_columns();
  return std::find(cols.begin(), cols.end(), name) != cols.end();
}

// A column list given by a caller, checked name by name; nothing when one
// part is not a column of tests.
std::optional<std::string> checked_columns(const std::string& qryvals) {
  // The list is rebuilt from its trimmed parts, so "id, state" comes out as "id,state". An empty
  // text, a doubled comma or a comma at the end yields an empty part, which is no column, and the
  // whole list is refused. A repeated name passes.
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = qryvals.find(',', start);
    std::string part = zv::trim(
        qryvals.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!is_tests_column(part)) return std::nullopt;
    if (!out.empty()) out += ',';
    out += part;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Three gives "?,?,?" and zero gives an empty text, so callers leave the condition out when they
// have no values.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// The cast to unsigned char matters: toupper is undefined for the negative values that a plain
// char may hold.
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// This only prints; the caller must itself return the empty list.
void refuse(const std::string& what, const Value& v) {
  debug::print(0, "ERROR: db:get-tests-for-run refused ", what, " ", v.write(),
               "; no query was run");
}

// Runs a query through with_db on the handle set or the given connection,
// calling row_fn for each row in statement order.
template <class F>
bool read_rows(HandleOrDb& db, const zelvar::area& area, int run_id, const std::string& sql,
               const Row& params, std::string_view proc, F&& row_fn) {
  return with_db_call(
      db.h, db.d, area, run_id, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(sql);
        // Binding goes by position, so params must follow the order of the question marks in sql.
        st.bind_all(params);
        while (st.step()) row_fn(st);
      },
      proc, "()");
}

// Cells keep the order of the SELECT list, so callers find a column by the position they asked for
// it in.
Value row_vector(const zv::sqlite::Statement& st) {
  const int n = st.column_count();
  zv::ValueList cells;
  cells.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) cells.push_back(cell_to_value(st.column(i)));
  return Value::vector(std::move(cells));
}

// A real is cut toward zero, 3.9 giving 3, and NULL, text or blob gives 0. Where NULL has a
// meaning of its own, as in get_test_id, it must be tested before this call.
std::int64_t int_cell(const Cell& c) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return *i;
  if (auto* d = std::get_if<double>(&c)) return static_cast<std::int64_t>(*d);
  return 0;
}

// A state/status row: the five stored fields in the places of a widened
// short row.
Value state_status_row(std::int64_t id, std::int64_t run_id, const Cell& testname,
                       const Cell& item_path, const Cell& state, const Cell& status) {
  // The callers' SELECT lists differ in whether they fetch the id and run id, so cells are handed
  // over one by one in this fixed order instead of as a whole row.
  return test_short_record_to_norm(
      short_test{id, run_id, zv::sqlite::to_text(testname), zv::sqlite::to_text(item_path),
                 zv::sqlite::to_text(state), zv::sqlite::to_text(status)});
}

// A read that failed (its ERROR line is printed) is no row that is missing:
// the caller is told.
[[noreturn]] void failed_read(std::string_view proc, int run_id, const zelvar::area& area) {
  throw std::runtime_error(std::string(proc) + " could not read run " + std::to_string(run_id) +
                           " in " + dbfile_path(run_id, area));
}

std::optional<test> one_test(dbstruct& h, const zelvar::area& area, int run_id,
                             const std::string& sql, const Row& params, std::string_view proc) {
  // Each row overwrites the last, so with several matches the final one in statement order is
  // returned. The statement has to select the columns of test_record_qry_selector, as its callers
  // do, because from_row gets the bare row.
  std::optional<test> out;
  HandleOrDb db(h);
  if (!read_rows(db, area, run_id, sql, params, proc,
                 [&](const zv::sqlite::Statement& st) { out = test::from_row(st.row()); }))
    failed_read(proc, run_id, area);
  return out;
}

}  // namespace

// The statement grows from left to right: columns, run and state conditions, test pattern, ORDER
// BY, LIMIT, OFFSET. Parameters are appended in the same sequence, so a new condition needs its
// text and its values added at matching places. Column names and sort directions cannot be bound
// in SQL, which is why they are checked before they enter the text.
zv::ValueList get_tests_for_run(HandleOrDb db, const zelvar::area& area, const Value& run_id,
                                const Value& testpatt, const std::vector<std::string>& states,
                                const std::vector<std::string>& statuses, const Value& offset,
                                const Value& limit, bool not_in, const Value& sort_by,
                                const Value& sort_order, const Value& qryvals) {
  if (!run_id.is_integer()) {
    debug::print(4, "WARNING: call to db:get-tests-for-run with bad run-id=", run_id);
    return {};
  }
  // Only the symbol selects short rows. The text "shortlist" would be taken as a column list and
  // refused, as no column has that name.
  const bool shortlist = qryvals.is_symbol() && qryvals.symbol_name() == "shortlist";
  std::string cols;
  if (shortlist) {
    // The row callback below reads these columns by position, 0 to 5, so the selector and the
    // callback must change together.
    cols = short_test_selector;
  } else if (qryvals.is_text()) {
    auto checked = checked_columns(qryvals.as_text());
    if (!checked) {
      refuse("the column list", qryvals);
      return {};
    }
    cols = *checked;
  } else {
    // Whatever is neither a text nor the symbol shortlist, another symbol included, ends here with
    // full rows.
    cols = test_record_qry_selector();
  }

  std::string direction;
  if (!sort_order.is_false()) {
    if (sort_order.is_text() || sort_order.is_symbol()) direction = upper(sort_order.as_string());
    // A sort order that is neither text nor symbol leaves direction empty, so this one test
    // refuses it too. Lower case is accepted, since the text was raised to upper case first.
    if (direction != "ASC" && direction != "DESC") {
      refuse("the sort order", sort_order);
      return {};
    }
    // The leading space lets direction be appended straight to a column name; without a sort order
    // it stays empty and SQLite sorts ascending.
    direction = " " + direction;
  }
  std::string sort;
  // SQL applies a direction to a single sort term, so it is repeated for each: statestatus with
  // "desc" becomes "state DESC,status DESC". A symbol outside these four leaves sort empty and the
  // rows unordered, whereas an unknown text is refused.
  if (sort_by.is_symbol()) {
    const std::string& s = sort_by.symbol_name();
    if (s == "rundir")
      sort = "length(rundir)" + direction;
    else if (s == "testname")
      sort = "testname" + direction + ",item_path" + direction;
    else if (s == "statestatus")
      sort = "state" + direction + ",status" + direction;
    else if (s == "event_time")
      sort = "event_time" + direction;
  } else if (sort_by.is_text()) {
    if (!is_tests_column(sort_by.as_text())) {
      refuse("the sort column", sort_by);
      return {};
    }
    sort = sort_by.as_text() + direction;
  }

  Row params{Cell(run_id.as_integer())};
  // Rows in state DELETED stay out even when states names DELETED. A row whose state is NULL drops
  // out as well, because comparing NULL with != is not true in SQL.
  std::string sql = "SELECT " + cols + " FROM tests WHERE run_id=? AND state != 'DELETED' ";
  // Two states with not_in set give "state NOT IN (?,?)". The one flag governs both lists.
  const char* in = not_in ? " NOT IN (" : " IN (";
  std::string state_cond, status_cond;
  if (!states.empty()) state_cond = std::string("state") + in + placeholders(states.size()) + ")";
  if (!statuses.empty())
    status_cond = std::string("status") + in + placeholders(statuses.size()) + ")";
  // The two conditions are joined by AND under not_in too, so a row must then avoid both lists to
  // be kept. In the second branch one of the two texts is empty, and joining them yields just the
  // other.
  if (!state_cond.empty() && !status_cond.empty())
    sql += "AND (" + state_cond + " AND " + status_cond + ") ";
  else if (!state_cond.empty() || !status_cond.empty())
    sql += "AND " + state_cond + status_cond + " ";
  // States come before statuses here because their marks do in the text.
  for (const auto& s : states) params.emplace_back(s);
  for (const auto& s : statuses) params.emplace_back(s);

  // The parentheses keep an OR inside the pattern's condition from reaching past the run and state
  // filters. A pattern that yields no condition adds nothing.
  if (auto cond = tests::match_to_sqlqry_params(tests::pattern_of(testpatt))) {
    sql += "AND (" + cond->sql + ") ";
    params.insert(params.end(), cond->params.begin(), cond->params.end());
  }
  if (!sort.empty()) sql += "ORDER BY " + sort + " ";
  if (limit.is_integer()) {
    sql += "LIMIT ? ";
    params.emplace_back(limit.as_integer());
  } else if (offset.is_integer()) {
    sql += "LIMIT -1 ";  // SQLite takes no OFFSET without a LIMIT
  }
  if (offset.is_integer()) {
    sql += "OFFSET ? ";
    params.emplace_back(offset.as_integer());
  }
  sql += ";";
  // The logged text shows question marks, not the bound values.
  debug::print_info(8, "db:get-tests-for-run run-id=", run_id, ", qry=", sql);

  zv::ValueList rows;
  const int rid = static_cast<int>(run_id.as_integer());
  if (!read_rows(db, area, rid, sql, params, "db:get-tests-for-run",
                 [&](const zv::sqlite::Statement& st) {
                   if (shortlist)
                     rows.push_back(state_status_row(int_cell(st.column(0)),
                                                     int_cell(st.column(1)), st.column(2),
                                                     st.column(3), st.column(4), st.column(5)));
                   else
                     rows.push_back(row_vector(st));
                 }))
    failed_read("db:get-tests-for-run", rid, area);
  // The limit works on the statement's order, before this reversal: event times 1, 2, 3 sorted
  // ascending with a limit of 2 are read as 1, 2 and returned as 2, 1.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

zv::ValueList get_tests_for_run_mindata(HandleOrDb db, const zelvar::area& area,
                                        const Value& run_id, const Value& testpatt,
                                        const std::vector<std::string>& states,
                                        const std::vector<std::string>& statuses, bool not_in) {
  // The selector goes in as a text and so passes through checked_columns: a name in it that
  // tests_columns lacks would make the whole call return an empty list.
  return get_tests_for_run(db, area, run_id, testpatt, states, statuses, false, false, not_in,
                           false, false, Value(mintest_selector));
}

zv::ValueList get_tests_for_runs(dbstruct& h, const zelvar::area& area,
                                 const std::optional<std::vector<std::int64_t>>& run_ids,
                                 const Value& testpatt, const std::vector<std::string>& states,
                                 const std::vector<std::string>& statuses, bool not_in,
                                 const Value& qryvals) {
  // An empty list of ids is not the same as nothing: it reads no run, while nothing asks for all
  // run ids.
  const auto ids = run_ids ? run_ids : get_all_run_ids(h, area);
  zv::ValueList out;
  if (!ids) return out;
  for (std::int64_t id : *ids) {
    // A run that cannot be read throws out of this loop, and the rows gathered from earlier runs
    // are lost with it.
    auto rows = get_tests_for_run(run_handle_set(h, area, static_cast<int>(id)), area,
                                  Value(static_cast<long long>(id)), testpatt, states, statuses,
                                  false, false, not_in, false, false, qryvals);
    // Only the rows within a run are reversed; the runs themselves keep the order of ids.
    out.insert(out.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  }
  return out;
}

void get_tests_for_runs_mindata(dbstruct&, const zelvar::area&,
                                const std::optional<std::vector<int>>&, const Value&,
                                const std::vector<std::string>&, const std::vector<std::string>&,
                                bool) {
  debug::print(0, "ERROR: BROKN!");
}

zv::ValueList get_tests_for_run_state_status(dbstruct& h, const zelvar::area& area, int run_id,
                                             const Value& testpatt) {
  // The run id is not selected, as the condition fixes it; the callback fills it in from the
  // argument, and the cells therefore start with the name at position 1.
  std::string sql = "SELECT id,testname,item_path,state,status FROM tests WHERE run_id=? ";
  Row params{Cell(std::int64_t{run_id})};
  if (auto cond = tests::match_to_sqlqry_params(tests::pattern_of(testpatt))) {
    sql += "AND (" + cond->sql + ")";
    params.insert(params.end(), cond->params.begin(), cond->params.end());
  }
  debug::print_info(8, "db:get-tests-for-run qry=", sql);
  zv::ValueList rows;
  HandleOrDb db(h);
  read_rows(db, area, run_id, sql, params, "db:get-tests-for-run-state-status",
            [&](const zv::sqlite::Statement& st) {
              rows.push_back(state_status_row(int_cell(st.column(0)), run_id, st.column(1),
                                              st.column(2), st.column(3), st.column(4)));
            });
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::optional<Value> get_testinfo_state_status(dbstruct& h, const zelvar::area& area, int run_id,
                                               std::int64_t test_id) {
  std::optional<Value> out;
  HandleOrDb db(h);
  if (!read_rows(db, area, run_id,
                 "SELECT run_id,testname,item_path,state,status FROM tests WHERE id=?;",
                 {Cell(test_id)}, "db:get-testinfo-state-status",
                 [&](const zv::sqlite::Statement& st) {
                   // The id is copied from the argument, while the run id is taken from the stored
                   // row.
                   out = state_status_row(test_id, int_cell(st.column(0)), st.column(1),
                                          st.column(2), st.column(3), st.column(4));
                 }))
    failed_read("db:get-testinfo-state-status", run_id, area);
  return out;
}

// The run id chooses the database and is not part of the condition; the row is found by its id
// alone.
std::optional<test> get_test_info_by_id(dbstruct& h, const zelvar::area& area, int run_id,
                                        std::int64_t test_id) {
  return one_test(h, area, run_id,
                  "SELECT " + test_record_qry_selector() + " FROM tests WHERE id=?;",
                  {Cell(test_id)}, "db:get-test-info-by-id");
}

// An item without a path is looked up with an empty item_path, which must match the stored text
// exactly. As in the look-up by id, run_id is not in the condition.
std::optional<test> get_test_info(dbstruct& h, const zelvar::area& area, int run_id,
                                  const std::string& testname, const std::string& item_path) {
  return one_test(
      h, area, run_id,
      "SELECT " + test_record_qry_selector() + " FROM tests WHERE testname=? AND item_path=?;",
      {Cell(testname), Cell(item_path)}, "db:get-test-info");
}

// The result does not follow the order of test_ids, and ids without a row are simply absent. An id
// repeated within one batch gives one row, but repeated in two batches it gives two.
std::vector<test> get_test_info_by_ids(HandleOrDb db, const zelvar::area& area, int run_id,
                                       const std::vector<std::int64_t>& test_ids) {
  std::vector<test> out;
  // Bounded batches keep each statement under SQLite's limit of parameters.
  constexpr std::size_t batch = 500;
  // With 1200 ids the batches hold 500, 500 and 200. An empty list runs no statement.
  for (std::size_t start = 0; start < test_ids.size(); start += batch) {
    const std::size_t n = std::min(batch, test_ids.size() - start);
    Row params;
    params.reserve(n);
    for (std::size_t i = 0; i < n; ++i) params.emplace_back(test_ids[start + i]);
    const std::string sql = "SELECT " + test_record_qry_selector() + " FROM tests WHERE id IN (" +
                            placeholders(n) + ");";
    read_rows(db, area, run_id, sql, params, "db:get-test-info-by-ids",
              [&](const zv::sqlite::Statement& st) { out.push_back(test::from_row(st.row())); });
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<test> get_all_tests_info_by_run_id(HandleOrDb db, const zelvar::area& area,
                                               int run_id) {
  // A handle set is resolved to the run's connection pair, while a pair that was passed in is used
  // as it is.
  dbdat d = db.h ? get_db(*db.h, area, run_id) : db.d;
  ConnPtr c = delay_if_busy(d, area);
  if (!c) throw std::runtime_error("db:get-all-tests-info-by-run-id given no database");
  std::vector<test> out;
  auto st = c->prepare("SELECT " + test_record_qry_selector() +
                       " FROM tests WHERE state != 'DELETED' AND run_id=?;");
  st.bind(1, Cell(std::int64_t{run_id}));
  while (st.step()) out.push_back(test::from_row(st.row()));
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::string> test_get_rundir_from_test_id(dbstruct& h, const zelvar::area& area,
                                                        int run_id, std::int64_t test_id) {
  auto r = with_db(h, area, run_id, rw::read, [&](Connection& c) {
    // The default is a NULL cell, so a missing row and a NULL rundir look alike.
    return first_result_default(c, "SELECT rundir FROM tests WHERE id=?;", Cell(), {Cell(test_id)});
  });
  // Nothing therefore stands for three cases: the call failed, there is no such test, or its
  // rundir is NULL.
  if (!r || zv::sqlite::is_null(*r)) return std::nullopt;
  return zv::sqlite::to_text(*r);
}

namespace {

// The id of "SELECT id FROM tests WHERE testname=? AND item_path=?;". That
// statement walks the whole of tests_index, whose first column is the run id;
// the same first row is found by stepping through the run ids the file holds
// in the index's order (NULL first), one seek each, and looking the name up
// under each; a run's file holds one or two. The row without a run id and the
// row under the lowest run id are looked up first, with seeks alone: the
// stepping, which needs temporary tables, runs only when neither is there.
// Any failure leaves it to the statement itself, which reports its own.
Cell first_test_id(Connection& c, const std::string& testname, const std::string& item_path) {
  const Cell name(testname), path(item_path);
  try {
    // coalesce stops at its first value that is not NULL, so the recursive part is reached only
    // when the two cheap look-ups find nothing. With run ids NULL, 3 and 7 in the file, the first
    // tries NULL, the second 3, and r then walks 3, 7 and a closing NULL that joins no row. Column
    // k sorts the row without a run id ahead of the others, and rid then puts the lowest run
    // first.
    auto st = c.prepare(
        "SELECT coalesce("
        "(SELECT id FROM tests WHERE run_id IS NULL AND testname=?1 AND item_path=?2 LIMIT 1),"
        " (SELECT id FROM tests WHERE run_id=(SELECT min(run_id) FROM tests)"
        " AND testname=?1 AND item_path=?2),"
        " (WITH RECURSIVE r(rid) AS ("
        " SELECT (SELECT min(run_id) FROM tests)"
        " UNION ALL"
        " SELECT (SELECT min(run_id) FROM tests WHERE run_id > r.rid) FROM r WHERE r.rid IS NOT "
        "NULL)"
        " SELECT id FROM ("
        " SELECT 0 AS k, NULL AS rid, id FROM tests"
        "  WHERE run_id IS NULL AND testname=?1 AND item_path=?2"
        " UNION ALL"
        " SELECT 1, r.rid, t.id FROM r JOIN tests AS t ON t.run_id = r.rid"
        "  WHERE t.testname=?1 AND t.item_path=?2)"
        " ORDER BY k, rid LIMIT 1));");
    // The numbered marks ?1 and ?2 are reused throughout the statement, so two values serve all
    // the look-ups.
    st.bind_all({name, path});
    // This statement yields one row even when no test matches, its cell then being NULL; the plain
    // look-up yields no row instead. Both reach the caller as a NULL cell.
    return st.step() ? st.column(0) : Cell();
  } catch (const std::exception&) {
    // The plain look-up; its failure is the caller's (no test id is none).
    auto st = c.prepare("SELECT id FROM tests WHERE testname=? AND item_path=?;");
    st.bind_all({name, path});
    return st.step() ? st.column(0) : Cell();
  }
}

}  // namespace

std::optional<std::int64_t> get_test_id(dbstruct& h, const zelvar::area& area, int run_id,
                                        const std::string& testname, const std::string& item_path) {
  auto r = with_db(h, area, run_id, rw::read,
                   [&](Connection& c) { return first_test_id(c, testname, item_path); });
  // An empty r means that the read failed, and a NULL cell inside it means that there is no such
  // test. Only the second may become nothing, or a caller could take an unreadable run for an
  // unregistered test.
  if (!r) failed_read("db:get-test-id", run_id, area);
  if (zv::sqlite::is_null(*r)) return std::nullopt;
  return int_cell(*r);
}

}  // namespace db
