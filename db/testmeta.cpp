/*
 * Reads and writes the rows of test_meta under run id 0, and reads the item rows of one test under
 * the id of its run. Each access goes through with_db, whose callback works on the connection it
 * is handed and fills a result owned by the enclosing function. The select text and
 * row_to_testmeta depend on one column order, so they have to change together. The two functions
 * that return lists gather rows in read order and reverse them at the end.
 */
#include "db/testmeta.hpp"

#include <algorithm>

#include "db/files.hpp"
#include "platform/sqlite.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;

namespace {

// The position of a name here is the index row_to_testmeta reads, counted from 0: testname is 1
// and jobgroup is 10.
constexpr const char* testmeta_select =
    "SELECT id,testname,author,owner,description,reviewed,iterated,avg_runtime,avg_disk,tags,"
    "jobgroup FROM test_meta";

// Columns 0, 5, 7 and 8 (id, reviewed, avg_runtime, avg_disk) go through cell_to_value; the others
// are turned into text.
testmeta row_to_testmeta(const zv::sqlite::Statement& st) {
  auto text = [&](int i) { return zv::sqlite::to_text(st.column(i)); };
  auto value = [&](int i) { return cell_to_value(st.column(i)); };
  return testmeta{value(0), text(1),  text(2),  text(3), text(4), value(5),
                  text(6),  value(7), value(8), text(9), text(10)};
}

}  // namespace

const std::vector<std::string>& testmeta_columns() {
  static const std::vector<std::string> cols{"id",          "testname", "author",   "owner",
                                             "description", "reviewed", "iterated", "avg_runtime",
                                             "avg_disk",    "tags",     "jobgroup"};
  return cols;
}

std::optional<testmeta> testmeta_get_record(dbstruct& h, const zelvar::area& area,
                                            const std::string& testname) {
  std::optional<testmeta> res;
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        // Should several rows match, the loop keeps the last one read; with no match the result
        // stays empty.
        auto st = c.prepare(std::string(testmeta_select) + " WHERE testname=?;");
        st.bind(1, Cell(testname));
        while (st.step()) res = row_to_testmeta(st);
      },
      "db:testmeta-get-record");
  return res;
}

void testmeta_add_record(dbstruct& h, const zelvar::area& area, const std::string& testname) {
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        // The insert leaves out jobgroup, so a new row takes the table's own default for it. OR
        // IGNORE skips a name only where a uniqueness rule of the table rejects it.
        c.run(
            "INSERT OR IGNORE INTO test_meta "
            "(testname,author,owner,description,reviewed,iterated,avg_runtime,avg_disk,tags) "
            "VALUES (?,'','','','','','','','');",
            {Cell(testname)});
      },
      "db:testmeta-add-record");
}

void testmeta_add_records(dbstruct& h, const zelvar::area& area,
                          const std::vector<std::string>& testnames) {
  if (testnames.empty()) return;
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        zv::sqlite::Transaction t(c);
        auto st = c.prepare(
            "INSERT OR IGNORE INTO test_meta "
            "(testname,author,owner,description,reviewed,iterated,avg_runtime,avg_disk,tags) "
            "VALUES (?,'','','','','','','','');");
        for (const auto& name : testnames) {
          // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
          // reset comes before each bind.
          st.reset();
          st.bind_all({Cell(name)});
          while (st.step()) {
          }
        }
        // Reached only when each insert went through; an exception in the loop skips the commit.
        t.commit();
      },
      "db:testmeta-add-records");
}

void testmeta_update_field(dbstruct& h, const zelvar::area& area, const std::string& testname,
                           const std::string& field, const Value& value) {
  const auto& cols = testmeta_columns();
  // A column name cannot be a bound parameter and has to be put into the SQL text, so it must
  // match the list exactly. "owner" passes; an unlisted name returns before the database is asked
  // for.
  if (std::find(cols.begin(), cols.end(), field) == cols.end()) return;
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        c.run(
            "UPDATE test_meta SET " + zv::sqlite::quote_identifier(field) + "=? WHERE testname=?;",
            {value_to_cell(value), Cell(testname)});
      },
      "db:testmeta-update-field");
}

std::vector<testmeta> testmeta_get_all(dbstruct& h, const zelvar::area& area) {
  std::vector<testmeta> res;
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(std::string(testmeta_select) + ";");
        while (st.step()) res.push_back(row_to_testmeta(st));
      },
      "db:testmeta-get-all");
  std::reverse(res.begin(), res.end());
  return res;
}

Value index_record::to_value() const {
  return Value::vector({id, item_path, state, status, run_duration, final_logf, comment});
}

// The query has no run_id condition: the run is chosen only by the id given to with_db. A row
// whose item_path is NULL is left out too, since comparing NULL with '' is not true in SQL.
std::vector<index_record> test_get_records_for_index_file(dbstruct& h, const zelvar::area& area,
                                                          int run_id,
                                                          const std::string& test_name) {
  std::vector<index_record> res;
  with_db(
      h, area, run_id, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(
            "SELECT id,item_path,state,status,run_duration,final_logf,comment FROM tests WHERE "
            "testname=? AND item_path != '';");
        st.bind(1, Cell(test_name));
        while (st.step()) {
          auto v = [&](int i) { return cell_to_value(st.column(i)); };
          res.push_back(index_record{v(0), v(1), v(2), v(3), v(4), v(5), v(6)});
        }
      },
      "db:test-get-records-for-index-file");
  std::reverse(res.begin(), res.end());
  return res;
}

}  // namespace db
