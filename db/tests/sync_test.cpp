// Table synchronisation between real database files.
#include "db/sync.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "common/state.hpp"
#include "db/files.hpp"
#include "fixture.hpp"

using dbtest::ScratchArea;
using dbtest::sqlite3_cmd;

namespace {

// Keeps all database files of one test in a single scratch directory. open() returns the
// connection together with the path, so a test can write through the one and check the file
// through the other with sqlite3_cmd. The schema runs on each call, so opening the same name twice
// would fail on its CREATE TABLE.
struct Files {
  ScratchArea a;
  db::dbdat open(const std::string& name, const std::string& schema) {
    std::string p = (a.dir / name).string();
    auto c = db::Connection::open(p);
    c->exec(schema);
    return db::dbdat(c, p);
  }
};

// v has no declared type, so SQLite keeps each value in the storage class it was given;
// ComparisonIsTyped depends on that. id is the rowid itself, which is what the update hook
// reports.
const char* plain = "CREATE TABLE t (id INTEGER PRIMARY KEY, v, w TEXT);";
const db::TableList t_list{{"t", {"id", "v", "w"}}};

// Records each transaction's written ids on a connection.
struct WriteLog {
  // Begins with one empty slot, so back() is valid before the first commit. Each commit opens a
  // new slot, which leaves the last one for writes not yet committed.
  std::vector<std::vector<std::int64_t>> txs{{}};
  static void on_update(void* self, int, const char*, const char*, sqlite3_int64 rowid) {
    static_cast<WriteLog*>(self)->txs.back().push_back(rowid);
  }
  // A non-zero result would make SQLite turn the commit into a rollback.
  static int on_commit(void* self) {
    static_cast<WriteLog*>(self)->txs.emplace_back();
    return 0;
  }
  // SQLite keeps the bare pointer to this object, so the log must stay at its address for as long
  // as the connection writes.
  void attach(db::Connection& c) {
    sqlite3_update_hook(c.raw(), &WriteLog::on_update, this);
    sqlite3_commit_hook(c.raw(), &WriteLog::on_commit, this);
  }
};

}  // namespace

TEST(SyncTables, WritesOnlyMissingOrDifferentRowsAndDeletesNothing) {
  Files f;
  auto src = f.open("src.db", plain);
  auto dst = f.open("dst.db", plain);
  src.db->exec("INSERT INTO t VALUES (1,'a','x'),(2,'b','y');");
  dst.db->exec("INSERT INTO t VALUES (1,'a','x'),(2,'old','y'),(9,'only here','z');");
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, src, dst), 1);
  EXPECT_EQ(sqlite3_cmd(*dst.path, "SELECT id, v FROM t ORDER BY id;"), "1|a\n2|b\n9|only here");
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, src, dst), 0);  // identical now
}

TEST(SyncTables, ComparisonIsTyped) {
  Files f;
  auto src = f.open("src.db", plain);
  auto dst = f.open("dst.db", plain);
  src.db->exec("INSERT INTO t VALUES (1, 1, 'x'), (2, '7', 'y');");
  dst.db->exec("INSERT INTO t VALUES (1, 1.0, 'x'), (2, 7, 'y');");
  // Integer 1 against real 1.0 and text '7' against integer 7 both count as different, and the
  // target must end up with the source's storage classes.
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, src, dst), 2);
  EXPECT_EQ(sqlite3_cmd(*dst.path, "SELECT typeof(v) FROM t ORDER BY id;"), "integer\ntext");
}

// 14 of 25 rows differ: written in batches of 11 counted from the first, the
// last batch first and newest row first; no transaction without a row.
TEST(SyncTables, BatchesAreWrittenNewestFirst) {
  Files f;
  auto src = f.open("src.db", plain);
  auto dst = f.open("dst.db", plain);
  for (int i = 1; i <= 25; ++i)
    src.db->run("INSERT INTO t VALUES (?, 'v', 'w');", {zv::sqlite::Cell(std::int64_t{i})});
  dst.db->exec(
      "INSERT INTO t VALUES (1,'v','w'),(2,'v','w'),(3,'v','w'),(4,'v','w'),(5,'v','w'),"
      "(6,'v','w'),(7,'v','w'),(8,'v','w'),(9,'v','w'),(10,'v','w'),(11,'v','w');");
  WriteLog log;
  // Attached after the fill, so the eleven rows already in the target are not logged.
  log.attach(*dst.db);
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, src, dst), 14);
  // Ids 12 to 25 are missing. They fall into the batches 12 to 22 and 23 to 25, written as 3 rows
  // and then 11, each from the highest id down.
  std::vector<std::vector<std::int64_t>> expect{
      {25, 24, 23}, {22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12}, {}};
  EXPECT_EQ(log.txs, expect);  // the last entry is the still-open slot
}

TEST(SyncTables, SlavesGetExactlyTheRowsThatDifferFromTheFirstTarget) {
  Files f;
  auto src = f.open("src.db", plain);
  auto dst = f.open("dst.db", plain);
  auto slave = f.open("slave.db", plain);
  src.db->exec("INSERT INTO t VALUES (1,'new','x'),(2,'same','y');");
  dst.db->exec("INSERT INTO t VALUES (1,'old','x'),(2,'same','y');");
  slave.db->exec("INSERT INTO t VALUES (2,'slave differs','y');");
  // Row 1 differs from the first target and goes to both files, which counts as 2. Row 2 equals
  // the first target, so the slave's different value does not matter and stays.
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, src, dst, {slave}), 2);
  EXPECT_EQ(sqlite3_cmd(*slave.path, "SELECT id, v FROM t ORDER BY id;"), "1|new\n2|slave differs");
}

TEST(SyncTables, MetadatRowsAreMatchedByVar) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  auto z = db::open_zelvar_db(a.area);
  z.db->exec("UPDATE metadat SET val='0.9';");
  m.db->exec("INSERT INTO metadat (var, val) VALUES ('extra', 'e');");
  // Two writes: the version row, made different above, and 'extra', absent from the target. The
  // old version is overwritten under its var rather than joined by a second row.
  EXPECT_EQ(db::sync_tables(a.area, db::sync_main_list(m, a.area), m, z), 2);
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT var, val FROM metadat ORDER BY var;"),
            "ZELVAR_VERSION|" + common::zelvar_version_text() + "\nextra|e");
  // The main list names the key columns of the keys table.
  auto list = db::sync_main_list(m, a.area);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].columns.at(1), "release");
  EXPECT_EQ(list[2].columns.at(2), "platform");
}

TEST(SyncTables, MissingArgumentsAndFailures) {
  Files f;
  auto src = f.open("src.db", plain);
  auto bare = f.open("bare.db", "CREATE TABLE other (x);");
  testing::internal::CaptureStderr();
  // Both sides are missing, yet the answer is -1: the source is checked before the target.
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, db::dbdat{}, db::dbdat{}), -1);
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, src, db::dbdat{}), -2);
  // A closed connection is still a present handle, so it gets other codes than an absent one: -3
  // as source, -4 as target.
  db::dbdat closed(db::Connection::open(":memory:"), std::nullopt);
  closed.db->close();
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, closed, src), -3);
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, src, closed), -4);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: db:sync-tables called with fromdb not a database"), std::string::npos);

  // A table missing from the target: reported; outside a server the result
  // is sync_tables_failed (not 0, "nothing to write"), in a server the caller
  // gets sync_failed; the lock is free after.
  src.db->exec("INSERT INTO t VALUES (1,'a','b');");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  common::server_run = false;
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, src, bare), db::sync_tables_failed);
  common::server_run = true;
  EXPECT_THROW(db::sync_tables(f.a.area, t_list, src, bare), db::sync_failed);
  testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("EXCEPTION: database probably overloaded or unreadable in db:sync-tables."),
            std::string::npos);
  EXPECT_NE(err.find(" dbpath:  " + *bare.path), std::string::npos);
  auto dst = f.open("dst.db", plain);
  EXPECT_EQ(db::sync_tables(f.a.area, t_list, src, dst), 1);
}
