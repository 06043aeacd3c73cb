/*
 * Records test steps and measured test data in a run's database and judges the data.
 * csv_to_test_data cuts the text into lines, turns each into a record, fills gaps from an earlier
 * tolerance, asks test_data_status for a verdict where none was given, and stores the records.
 * test_data_rollup then counts the stored verdicts and hands the sums to named queries, so it has
 * to run after the data is in.
 */
#include "db/steps.hpp"

#include <sys/stat.h>

#include "common/debug.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/prev_tol.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "platform/clock.hpp"
#include "platform/csv.hpp"
#include "platform/sqlite.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;

namespace {

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// A number is never absent, so an expected value or tolerance of 0 counts as given.
bool absent_or_empty(const Value& v) {
  return v.is_false() || (v.is_text() && v.as_text().empty());
}

csv_record to_record(std::vector<std::string> fields) {
  // Cutting to nine first keeps the copy loop inside f. A line of four fields leaves f[4] to f[8]
  // false; a line of eleven loses its last two.
  fields.resize(std::min<std::size_t>(fields.size(), 9));
  std::vector<Value> f(9, Value(false));
  for (std::size_t i = 0; i < fields.size(); ++i) f[i] = Value(std::move(fields[i]));
  csv_record r{f[0],
               f[1],
               common::any_to_number_if_possible(f[2]),
               common::any_to_number_if_possible(f[3]),
               common::any_to_number_if_possible(f[4]),
               f[5],
               f[6],
               f[7],
               f[8]};
  // False tells csv_to_test_data that it may work out a status of its own; blank and n/a count as
  // not given.
  if (r.status.is_text() && (blank(r.status.as_text()) || r.status.as_text() == "n/a"))
    r.status = Value(false);
  return r;
}

std::vector<step> read_steps(dbstruct& h, const zelvar::area& area, int run_id,
                             std::int64_t test_id, std::string_view proc) {
  std::vector<step> res;
  with_db(
      h, area, run_id, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(
            "SELECT id,test_id,stepname,state,status,event_time,logfile FROM test_steps WHERE "
            "status != 'DELETED' AND test_id=? ORDER BY id ASC;");
        st.bind(1, Cell(test_id));
        while (st.step()) {
          auto text = [&](int i) { return zv::sqlite::to_text(st.column(i)); };
          // SQLite columns can hold a value of another type than declared: a real is cut towards
          // zero (1.9 gives 1), while null or text gives 0.
          auto integer = [&](int i) {
            const Cell v = st.column(i);
            if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
            if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
            return std::int64_t{0};
          };
          const Cell logf = st.column(6);
          res.push_back(step{integer(0), integer(1), text(2), text(3), text(4), integer(5),
                             std::holds_alternative<std::string>(logf) ? std::get<std::string>(logf)
                                                                       : std::string()});
        }
      },
      proc);
  return res;
}

}  // namespace

void teststep_set_status(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id,
                         const std::string& teststep_name, const std::string& state_in,
                         const std::string& status_in, const std::optional<std::string>& comment,
                         const std::optional<std::string>& logfile) {
  with_db(
      h, area, run_id, rw::mod,
      [&](Connection& c) {
        // A row with the same test, step name and state is replaced, not merged: an omitted
        // comment or logfile wipes the earlier one. The replacement gets a new id, so read_steps,
        // which sorts by id, lists it last.
        c.run(
            "INSERT OR REPLACE INTO test_steps "
            "(test_id,stepname,state,status,event_time,comment,logfile) "
            "VALUES(?,?,?,?,?,?,?);",
            {Cell(test_id), Cell(teststep_name), Cell(state_in), Cell(status_in),
             Cell(zv::clock::now_seconds()), Cell(comment.value_or("")),
             Cell(logfile.value_or(""))});
      },
      "db:teststep-set-status!");
}

std::vector<step> get_steps_for_test(dbstruct& h, const zelvar::area& area, int run_id,
                                     std::int64_t test_id) {
  return read_steps(h, area, run_id, test_id, "db:get-steps-for-test");
}

std::vector<step> get_steps_data(dbstruct& h, const zelvar::area& area, int run_id,
                                 std::int64_t test_id) {
  return read_steps(h, area, run_id, test_id, "db:get-steps-data");
}

// value and expected have to be numbers; csv_to_test_data checks that before calling. A numeric
// tol gives a band with both ends included: expected 10 and tol 2 pass from 8 to 12, while a
// negative tol turns the band inside out and fails every value. A text tol is a comparator read as
// value against expected, so >= with value 5 and expected 5 passes.
std::string test_data_status(const Value& value, const Value& expected, const Value& tol) {
  const double v = value.as_real();
  const double e = expected.as_real();
  if (tol.is_number()) {
    const double t = tol.as_real();
    const bool ints = expected.is_integer() && tol.is_integer();
    const Value max_val = ints ? Value(expected.as_integer() + tol.as_integer()) : Value(e + t);
    const Value min_val = ints ? Value(expected.as_integer() - tol.as_integer()) : Value(e - t);
    const bool result = min_val.as_real() <= v && v <= max_val.as_real();
    debug::print(4, "max-val: ", max_val, " min-val: ", min_val, " result: ", result);
    return result ? "pass" : "fail";
  }
  // A missing tol becomes an empty comparator and so ends in the error text, which
  // csv_to_test_data stores as the status.
  const std::string comp = tol.is_text() ? tol.as_text() : std::string();
  bool pass = false;
  if (comp == ">")
    pass = v > e;
  else if (comp == "<")
    pass = v < e;
  else if (comp == ">=")
    pass = v >= e;
  else if (comp == "<=")
    pass = v <= e;
  else
    return "ERROR: bad tol comparator " + (tol.is_false() ? std::string() : tol.display());
  return pass ? "pass" : "fail";
}

void csv_to_test_data(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id,
                      const std::string& csvdata) {
  debug::print(4, "test-id ", test_id, ", csvdata: ", csvdata);
  dbdat d = get_db(h, area, run_id);
  // All lines are parsed into records before the transaction opens, so the tolerance look-ups do
  // not run inside it.
  std::vector<csv_record> records;
  std::size_t start = 0;
  // The step past the end is what stops the loop: for a text of 3 characters with its line break
  // at index 1, start goes 0, 2, 4. Lines are cut before quotes are read, so a quoted field cannot
  // hold a line break.
  while (start <= csvdata.size()) {
    std::size_t end = csvdata.find('\n', start);
    if (end == std::string::npos) end = csvdata.size();
    const std::string_view line(csvdata.data() + start, end - start);
    start = end + 1;
    if (blank(std::string(line))) continue;
    auto fields = zv::csv::parse_line(line);
    if (!fields) {
      debug::print(0, "ERROR: test data line with an unterminated quote skipped: ", line);
      continue;
    }
    csv_record r = to_record(std::move(*fields));
    debug::print(4, "BEFORE: category: ", r.category, " variable: ", r.variable,
                 " value: ", r.value, ", expected: ", r.expected, " tol: ", r.tol,
                 " units: ", r.units, " status: ", r.status, " comment: ", r.comment,
                 " type: ", r.type);
    // The earlier values come in only when all three are missing, and then all together; a line
    // that gives just units keeps its empty expected and tol.
    if (absent_or_empty(r.expected) && absent_or_empty(r.tol) && absent_or_empty(r.units)) {
      const auto prev = tdb::get_prev_tol_for_test(
          dbdat{}, test_id, r.category.is_text() ? r.category.as_text() : std::string(),
          r.variable.is_text() ? r.variable.as_text() : std::string());
      r.expected = prev.expected;
      r.tol = prev.tol;
      r.units = prev.units;
    }
    debug::print(4, "AFTER:  category: ", r.category, " variable: ", r.variable,
                 " value: ", r.value, ", expected: ", r.expected, " tol: ", r.tol,
                 " units: ", r.units, " status: ", r.status, " comment: ", r.comment);
    // A status given in the line wins over a computed one.
    if (r.status.is_false() && r.expected.is_number() && r.value.is_number())
      r.status = Value(test_data_status(r.value, r.expected, r.tol));
    debug::print(4, "AFTER2: category: ", r.category, " variable: ", r.variable,
                 " value: ", r.value, ", expected: ", r.expected, " tol: ", r.tol,
                 " units: ", r.units, " status: ", r.status, " comment: ", r.comment);
    records.push_back(std::move(r));
  }
  if (records.empty()) return;
  // One transaction for the whole text; a failing row still keeps the rows
  // stored before it.
  ConnPtr c = delay_if_busy(d, area);
  zv::sqlite::Transaction tx(*c);
  auto ins = c->prepare(
      "INSERT OR REPLACE INTO test_data "
      "(test_id,category,variable,value,expected,tol,units,comment,status,type) "
      "VALUES (?,?,?,?,?,?,?,?,?,?);");
  try {
    for (const auto& r : records) {
      ins.reset();
      ins.bind_all({Cell(test_id), value_to_cell(r.category), value_to_cell(r.variable),
                    value_to_cell(r.value), value_to_cell(r.expected), value_to_cell(r.tol),
                    value_to_cell(r.units),
                    r.comment.is_false() ? Cell(std::string()) : value_to_cell(r.comment),
                    value_to_cell(r.status), value_to_cell(r.type)});
      ins.step();
    }
  } catch (...) {
    // The reset comes before the commit, so that the failed insert is no longer in progress when
    // the transaction ends; the error then goes on to the caller.
    ins.reset();
    tx.commit();
    throw;
  }
  ins.reset();
  tx.commit();
}

bool test_data_rollup(dbstruct& h, const zelvar::area& area, int run_id, std::int64_t test_id,
                      const Value&) {
  dbdat d = get_db(h, area, run_id);
  std::int64_t fail_count = 0, pass_count = 0;
  ConnPtr c = delay_if_busy(d, area);
  {
    // LIKE without wildcards ignores the case of ASCII letters, so PASS counts as pass; n/a and
    // the error text of test_data_status count in neither sum.
    auto st = c->prepare(
        "SELECT (SELECT count(id) FROM test_data WHERE test_id=? AND status like 'fail') AS "
        "fail_count,(SELECT count(id) FROM test_data WHERE test_id=? AND status like 'pass') AS "
        "pass_count;");
    st.bind_all({Cell(test_id), Cell(test_id)});
    while (st.step()) {
      fail_count = std::get<std::int64_t>(st.column(0));
      pass_count = std::get<std::int64_t>(st.column(1));
    }
  }
  const Value id(static_cast<long long>(test_id));
  // The values are listed passes first, the reverse of the SELECT's columns.
  general_call(
      d, "pass-fail-counts",
      {Value(static_cast<long long>(pass_count)), Value(static_cast<long long>(fail_count)), id},
      area);
  general_call(d, "test_data-pf-rollup", {id, id, id, id}, area);
  return true;
}

std::optional<std::pair<std::string, std::string>> test_get_logfile_info(
    dbstruct& h, const zelvar::area& area, int run_id, const std::string& test_name) {
  std::optional<std::pair<std::string, std::string>> res;
  with_db(
      h, area, run_id, rw::read,
      [&](Connection& c) {
        // The empty item_path picks the test's own row, not those of its items. The directory
        // check below affects the log alone: the path is returned even when nothing exists there.
        auto st =
            c.prepare("SELECT rundir,final_logf FROM tests WHERE testname=? AND item_path='';");
        st.bind(1, Cell(test_name));
        while (st.step()) {
          std::string rundir = zv::sqlite::to_text(st.column(0));
          if (common::is_directory(rundir))
            debug::print(2, "Found path: ", rundir);
          else
            debug::print(2, "No such path: ", rundir);
          res.emplace(std::move(rundir), zv::sqlite::to_text(st.column(1)));
        }
      },
      "db:test-get-logfile-info");
  return res;
}

}  // namespace db
