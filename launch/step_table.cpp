/*
 * Gathers a test's step rows from a local handle or from the run's server, and hands them on as
 * tdb::step_record values, so one merge serves both sources. The count of test_rundat rows stands
 * apart from that path.
 */
#include "launch/step_table.hpp"

#include "db/steps.hpp"
#include "remote/rmt_db.hpp"

namespace tests {

tdb::steps_table process_steps_table(const std::vector<db::step>& steps) {
  std::vector<tdb::step_record> records(steps.begin(), steps.end());
  return tdb::get_steps_table(records);
}

tdb::steps_table process_steps_table(const std::vector<tdb::step_record>& steps) {
  return tdb::get_steps_table(steps);
}

std::vector<tdb::step_row> get_compressed_steps(db::dbstruct* dbstruct, int run_id,
                                                std::int64_t test_id,
                                                const zelvar::area& area_dat) {
  std::vector<tdb::step_record> records;
  if (dbstruct) {
    for (const auto& s : db::get_steps_for_test(*dbstruct, area_dat, run_id, test_id))
      records.emplace_back(s);
  } else {
    const zv::Value rows = rmt::get_steps_for_test(run_id, static_cast<int>(test_id), area_dat);
    // A reply that is not a list leaves the records empty, so the caller gets the table of no
    // steps.
    if (rows.is_list())
      for (const auto& r : rows.items()) records.push_back(tdb::step_record::from_value(r));
  }
  return tdb::get_compressed_steps(tdb::get_steps_table(records));
}

}  // namespace tests

namespace test {

std::int64_t tdb_get_rundat_count(const tdb::handle& tdb) {
  if (!tdb) return 0;
  const auto rows = tdb.db->query("SELECT count(id) FROM test_rundat;");
  if (rows.empty() || rows[0].empty()) return 0;
  // The column is a variant; a result of another type counts as 0 rather than throwing.
  const auto* n = std::get_if<std::int64_t>(&rows[0][0]);
  return n ? *n : 0;
}

}  // namespace test
