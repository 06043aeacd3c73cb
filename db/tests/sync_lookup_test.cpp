// Table copies whose source holds few of the target's keys: the target's
// rows are looked up by key in chunks instead of read whole.
#include <gtest/gtest.h>

#include "db/sync.hpp"
#include "db/tests/fixture.hpp"

namespace {

using dbtest::sqlite3_cmd;

TEST(SyncLookup, FewSourceRowsAgainstALargeTarget) {
  dbtest::ScratchArea a;
  const std::string src = (a.dir / "src.db").string(), dst = (a.dir / "dst.db").string();
  const std::string fill =
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
      "CREATE TABLE n (k TEXT, v TEXT);"
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<%d) "
      "INSERT INTO t SELECT i, 'a' FROM s;";
  auto with = [&](int n) {
    std::string sql = fill;
    sql.replace(sql.find("%d"), 2, std::to_string(n));
    return sql;
  };
  sqlite3_cmd(dst, with(5000) + "INSERT INTO n VALUES (NULL,'x'),('k1','y');" +
                       "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<100) "
                       "INSERT INTO n SELECT 'f' || i, 'z' FROM s;");
  // 1100 source rows (more than two chunks of keys): one changed, 100 new.
  sqlite3_cmd(src, with(1000) +
                       "UPDATE t SET v='b' WHERE id=5;"
                       "WITH RECURSIVE s(i) AS (SELECT 6001 UNION ALL SELECT i+1 FROM s WHERE "
                       "i<6100) INSERT INTO t SELECT i, 'c' FROM s;"
                       "INSERT INTO n VALUES (NULL,'x'),('k1','w');");
  auto from = db::dbdat(zv::sqlite::Connection::open(src), src);
  auto to = db::dbdat(zv::sqlite::Connection::open(dst), dst);
  const db::TableList tables{{"t", {"id", "v"}}, {"n", {"k", "v"}}};
  // t: id 5 and the 100 new rows; n: k1 changed, the equal NULL-key row not.
  EXPECT_EQ(db::sync_tables(a.area, tables, from, to), 102);
  EXPECT_EQ(sqlite3_cmd(dst, "SELECT v FROM t WHERE id IN (4,5,6050) ORDER BY id;"), "a\nb\nc");
  EXPECT_EQ(sqlite3_cmd(dst, "SELECT count(*) FROM t;"), "5100");
  EXPECT_EQ(sqlite3_cmd(dst, "SELECT count(*) FROM n WHERE k IS NULL;"), "1");
  EXPECT_EQ(db::sync_tables(a.area, tables, from, to), 0);  // all equal now
}

}  // namespace
