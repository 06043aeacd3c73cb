#include "db/test_housekeeping.hpp"

#include "common/debug.hpp"
#include "db/files.hpp"

namespace db {

using zv::sqlite::Cell;
using zv::sqlite::Row;

void replace_test_records(dbstruct& h, const zelvar::area& area, int run_id,
                          const std::vector<test>& testrecs) {
  with_db(
      h, area, run_id, rw::mod,
      [&](Connection& c) {
        std::string qmarks;
        for (std::size_t i = 0; i < test_record_fields.size(); ++i) qmarks += i ? ",?" : "?";
        auto st = c.prepare("INSERT OR REPLACE INTO tests (" + test_record_qry_selector() +
                            ") VALUES (" + qmarks + ");");
        debug::print(0, "INFO: migrating test records for run with id ", run_id);
        if (testrecs.empty()) return;
        zv::sqlite::Transaction tx(c);
        for (const auto& t : testrecs) {
          const auto& f = t.to_value().items();
          Row cells;
          cells.reserve(f.size());
          for (const auto& v : f) cells.push_back(value_to_cell(v));
          st.reset();
          st.bind_all(cells);
          while (st.step()) {
          }
        }
        tx.commit();
      },
      "db:replace-test-records");
}

namespace {

bool has_table(Connection& c, const char* name) {
  auto st = c.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;");
  st.bind(1, Cell(std::string(name)));
  return st.step();
}

}  // namespace

std::int64_t adj_test_id(Connection& mtdb, std::int64_t min_test_id, std::int64_t test_id,
                         std::int64_t* next_free) {
  if (test_id >= min_test_id) return test_id;
  std::int64_t candidate = next_free && *next_free > min_test_id ? *next_free : min_test_id;
  {
    auto st = mtdb.prepare("SELECT id FROM tests WHERE id=?;");
    for (;; ++candidate) {
      st.reset();
      st.bind(1, Cell(candidate));
      if (!st.step()) break;
    }
  }
  debug::print_info(0, "New test id ", candidate, " selected for test with id ", test_id);
  // The test's other rows follow it, or they would stay with an id that is
  // no longer the test's.
  zv::sqlite::Transaction tx(mtdb);
  const Row ids{Cell(candidate), Cell(test_id)};
  mtdb.run("UPDATE tests SET id=? WHERE id=?;", ids);
  for (const char* table : {"test_steps", "test_data", "test_rundat", "archives"})
    if (has_table(mtdb, table))
      mtdb.run(std::string("UPDATE ") + table + " SET test_id=? WHERE test_id=?;", ids);
  tx.commit();
  if (next_free) *next_free = candidate + 1;
  return candidate;
}

void prep_zelvar_db_adj_test_ids(Connection& mtdb, int run_id, const std::vector<test>& testrecs) {
  debug::print_info(0, "Adjusting test ids in zelvar.db for run ", run_id);
  const std::int64_t min_id = static_cast<std::int64_t>(run_id) * 30000;
  std::int64_t next_free = min_id;
  for (const auto& t : testrecs) adj_test_id(mtdb, min_id, t.id, &next_free);
}

}  // namespace db
