/*
 * Registers archive disks and blocks and finds them again for a test. Registering looks a row up
 * by its key, refreshes its size and time or inserts it, and returns the id the next step needs: a
 * disk's id goes into its blocks, a block's id into the test. The allocation lookup runs the other
 * way, from a test through its blocks to their disks. Registration and that lookup use the
 * connection from get_db directly, while the last two functions go through with_db and state
 * whether they read or modify.
 */
#include "db/archive.hpp"

#include <algorithm>

#include "common/debug.hpp"
#include "db/files.hpp"
#include "platform/clock.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;
using zv::sqlite::Row;

namespace {

// The id of the last row a query delivers.
std::optional<std::int64_t> last_id(Connection& c, const std::string& sql, const Row& params) {
  // Later rows overwrite earlier ones: ids 3 and then 7 give 7. A value that is not an integer is
  // passed over, and no rows give nothing.
  std::optional<std::int64_t> id;
  auto st = c.prepare(sql);
  st.bind_all(params);
  while (st.step()) {
    const Cell v = st.column(0);
    if (auto* i = std::get_if<std::int64_t>(&v)) id = *i;
  }
  return id;
}

// An insert that gives the new row's id from the statement itself, so that
// no other insert on the shared connection can come between.
std::int64_t insert_id(Connection& c, const std::string& sql, const Row& params) {
  // The RETURNING clause is appended here, so the sql passed in must not end with a semicolon.
  auto id = last_id(c, sql + " RETURNING id;", params);
  if (!id) throw std::runtime_error("insert gave no id: " + sql);
  return *id;
}

// The result is true every time, so that the call can stand behind && in a guard: it runs, and
// reports, only when the argument is missing.
bool refused(const char* proc, const char* what) {
  debug::print(0, "ERROR: ", proc, " called without ", what, "; nothing registered");
  return true;
}

// One form of time stamp for all the _time columns written here, in seconds.
Cell now() { return Cell(zv::clock::now_seconds()); }

}  // namespace

std::optional<std::int64_t> archive_register_disk(dbstruct& h, const zelvar::area& area,
                                                  const std::optional<std::string>& bdisk_name,
                                                  const std::optional<std::string>& bdisk_path,
                                                  std::int64_t df) {
  // A NULL name or path never equals itself: the row could never be found.
  if (!bdisk_name && refused("db:archive-register-disk", "an archive area name")) return {};
  if (!bdisk_path && refused("db:archive-register-disk", "a disk path")) return {};
  Connection& c = *get_db(h, area, 0).db;
  // Past both guards the optionals hold values. The order, name and then path, must match the
  // placeholders of each statement that uses the key.
  const Row key{Cell(*bdisk_name), Cell(*bdisk_path)};
  if (auto id = last_id(
          c, "SELECT id FROM archive_disks WHERE archive_area_name=? AND disk_path=?;", key)) {
    // The update goes by key and not by id, so if several rows match, all of them get the new free
    // space although only the last one's id is returned.
    c.run(
        "UPDATE archive_disks SET last_df=?,last_df_time=? WHERE archive_area_name=? AND "
        "disk_path=?;",
        {Cell(df), now(), key[0], key[1]});
    return id;
  }
  const std::int64_t id = insert_id(
      c,
      "INSERT OR REPLACE INTO archive_disks (archive_area_name,disk_path,last_df) VALUES (?,?,?)",
      {key[0], key[1], Cell(df)});
  // The insert does not set last_df_time, so a second statement stamps the new row.
  c.run("UPDATE archive_disks SET last_df=?,last_df_time=? WHERE id=?;",
        {Cell(df), now(), Cell(id)});
  return id;
}

std::optional<std::int64_t> archive_register_block_name(
    dbstruct& h, const zelvar::area& area, const std::optional<std::int64_t>& bdisk_id,
    const std::optional<std::string>& archive_path, const std::optional<std::int64_t>& du) {
  if (!bdisk_id && refused("db:archive-register-block-name", "a disk id")) return {};
  if (!archive_path && refused("db:archive-register-block-name", "a block path")) return {};
  Connection& c = *get_db(h, area, 0).db;
  const Row key{Cell(*bdisk_id), Cell(*archive_path)};
  if (auto id = last_id(c, "SELECT id FROM archive_blocks WHERE archive_disk_id=? AND disk_path=?;",
                        key)) {
    // Without a size the known row stays untouched: a last_du of 500 remains 500 with its old
    // time.
    if (du)
      c.run(
          "UPDATE archive_blocks SET last_du=?,last_du_time=? WHERE archive_disk_id=? AND "
          "disk_path=?;",
          {Cell(*du), now(), key[0], key[1]});
    return id;
  }
  // A new block without a size is stored as 0 and still gets a time stamp below.
  const Cell stored(du.value_or(0));
  const std::int64_t id = insert_id(
      c, "INSERT OR REPLACE INTO archive_blocks (archive_disk_id,disk_path,last_du) VALUES (?,?,?)",
      {key[0], key[1], stored});
  c.run("UPDATE archive_blocks SET last_du=?,last_du_time=? WHERE id=?;",
        {stored, now(), Cell(id)});
  return id;
}

zv::ValueList archive_get_allocations(dbstruct& h, const zelvar::area& area,
                                      const std::string& testname, const std::string& itempath,
                                      std::int64_t dneeded) {
  Connection& c = *get_db(h, area, 0).db;
  // Kept without a closing semicolon, because the text is used twice: with a LIMIT as a first
  // check, and as the subquery of the disk query.
  const std::string blocks =
      "SELECT b.id FROM archive_blocks b JOIN archive_allocations a ON a.archive_block_id=b.id "
      "WHERE a.testname=? AND a.item_path=?";
  const Row test{Cell(testname), Cell(itempath)};
  if (c.query(blocks + " LIMIT 1;", test).empty()) return {};
  zv::ValueList out;
  auto st = c.prepare(
      "SELECT d.id,d.archive_area_name,d.disk_path,d.last_df,d.last_df_time FROM archive_disks d "
      "JOIN archive_blocks b ON b.archive_disk_id=d.id WHERE b.id IN (" +
      blocks + ") AND d.last_df > ?;");
  // The values follow the placeholders in the text: the subquery's test name and item path come
  // before the free space limit. The comparison is strict, so a disk with exactly dneeded free is
  // left out.
  st.bind_all({test[0], test[1], Cell(dneeded)});
  while (st.step()) {
    zv::ValueList row;
    for (int i = 0; i < 5; ++i) row.push_back(cell_to_value(st.column(i)));
    out.push_back(Value::vector(std::move(row)));
  }
  // The row delivered last comes first in the result.
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<Value> test_get_archive_block_info(dbstruct& h, const zelvar::area& area,
                                                 std::int64_t archive_block_id) {
  // Filled by the callback through its reference capture, and still empty after with_db when no
  // row has the id.
  std::optional<Value> out;
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(
            "SELECT id,archive_disk_id,disk_path,last_du,last_du_time,creation_time FROM "
            "archive_blocks WHERE id=?;");
        st.bind(1, Cell(archive_block_id));
        while (st.step()) {
          zv::ValueList row;
          for (int i = 0; i < 6; ++i) row.push_back(cell_to_value(st.column(i)));
          out = Value::vector(std::move(row));
        }
      },
      "db:test-get-archive-block-info");
  return out;
}

void test_set_archive_block_id(dbstruct& h, const zelvar::area& area, int run_id,
                               std::int64_t test_id, std::int64_t archive_block_id) {
  // Recorded as a write, so that a server's copy is written back.
  with_db(
      h, area, run_id, rw::mod,
      [&](Connection& c) {
        c.run("UPDATE tests SET archived=? WHERE id=?;", {Cell(archive_block_id), Cell(test_id)});
      },
      "db:test-set-archive-block-id");
}

}  // namespace db
