#include "db/test_housekeeping.hpp"

#include "common/debug.hpp"
#include "db/files.hpp"
#include "db/runlist.hpp"
#include "db/test_queries.hpp"
#include "platform/clock.hpp"

namespace db {

using zv::sqlite::Cell;
using zv::sqlite::Row;

void replace_test_records(dbstruct& h, const zelvar::area& area, int run_id,
                          const std::vector<test>& testrecs) {
  with_db(
      h, area, run_id, rw::mod,
      [&](Connection& c) {
        std::string qmarks, sets;
        for (std::size_t i = 0; i < test_record_fields.size(); ++i) {
          qmarks += i ? ",?" : "?";
          if (i) sets += ",";
          sets += test_record_fields[i] + "=?" + std::to_string(i + 1);
        }
        // A row already there keeps the columns a test record does not carry
        // (its items' pass and fail counts, its log data): a replace would
        // set them back to their defaults.
        auto update = c.prepare("UPDATE OR REPLACE tests SET " + sets + " WHERE id=?1;");
        auto insert = c.prepare("INSERT OR REPLACE INTO tests (" + test_record_qry_selector() +
                                ") VALUES (" + qmarks + ");");
        debug::print(0, "INFO: migrating test records for run with id ", run_id);
        if (testrecs.empty()) return;
        zv::sqlite::Transaction tx(c);
        const auto run = [](zv::sqlite::Statement& st, const Row& cells) {
          st.reset();
          st.bind_all(cells);
          while (st.step()) {
          }
        };
        for (const auto& t : testrecs) {
          const zv::Value row = t.to_value();
          const auto& f = row.items();
          Row cells;
          cells.reserve(f.size());
          for (const auto& v : f) cells.push_back(value_to_cell(v));
          run(update, cells);
          if (c.changes() == 0) run(insert, cells);
        }
        tx.commit();
      },
      "db:replace-test-records");
}

void delete_old_deleted_test_records(dbstruct& h, const zelvar::area& area) {
  const auto ids = get_all_run_ids(h, area);
  if (!ids) return;
  const Cell limit(zv::clock::now_seconds() - 2592000);
  // Ids are given again as max + 1: rows left behind would belong to a later
  // test.
  const std::string purged =
      " WHERE test_id IN (SELECT id FROM tests WHERE state='DELETED' AND event_time<? AND id!=?);";
  for (std::int64_t id : *ids) {
    const int run_id = static_cast<int>(id);
    const Row params{limit, Cell(id * 30000)};
    with_db(
        run_handle_set(h, area, run_id), area, run_id, rw::mod,
        [&](Connection& c) {
          zv::sqlite::Transaction tx(c);
          for (const char* table : {"test_steps", "test_data", "test_rundat"})
            c.run(std::string("DELETE FROM ") + table + purged, params);
          c.run("DELETE FROM tests WHERE state='DELETED' AND event_time<? AND id!=?;", params);
          tx.commit();
        },
        "db:delete-old-deleted-test-records");
  }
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

void prep_zelvar_db_for_migration(const dbdat& mtdb, const zelvar::area& area) {
  // The run listing reads the main tables of a handle set; zelvar.db holds
  // them, so a set whose main database it is lists its runs.
  auto h = make_dbstruct(std::nullopt, true);
  h->fields.lock()->main = mtdb;
  const auto ids = get_all_run_ids(*h, area);
  if (!ids) return;
  for (std::int64_t id : *ids) {
    const int run_id = static_cast<int>(id);
    prep_zelvar_db_adj_test_ids(*mtdb.db, run_id, get_all_tests_info_by_run_id(mtdb, area, run_id));
  }
}

}  // namespace db
