// The SQLite layer's connection shared between threads.
#include "platform/sqlite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/support.hpp"

using zv::sqlite::Cell;
using zv::sqlite::Connection;

// One thread closes a connection while four others run statements and
// transactions on it: the close waits for the statement in progress, and
// every later use is a clear error, never a use of a closed handle.
TEST(SqliteConnection, ACloseWhileOtherThreadsRunStatementsIsSafe) {
  zvtest::TempDir d;
  auto c = Connection::open((d.path / "t.db").string());
  c->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
  std::atomic<int> done{0}, errors{0}, started{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u) {
    users.emplace_back([&, u] {
      ++started;
      for (int i = 0; i < 2000; ++i) {
        try {
          if (i % 2) {
            zv::sqlite::Transaction tx(*c);
            c->run("INSERT INTO t (v) VALUES (?);", {Cell(std::string("u") + std::to_string(u))});
            tx.commit();
          } else {
            auto st = c->prepare("SELECT count(*), max(id) FROM t;");
            while (st.step()) (void)st.row();
          }
          ++done;
        } catch (const zv::sqlite::Error& e) {
          ++errors;
          EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
        }
      }
    });
  }
  while (started < 4 || done < 40) std::this_thread::yield();
  c->close();
  for (auto& t : users) t.join();
  EXPECT_FALSE(c->is_open());
  EXPECT_GT(errors.load(), 0);
  EXPECT_EQ(done + errors, 4 * 2000);
  // What was committed before the close is in the file, whole.
  auto again = Connection::open((d.path / "t.db").string());
  EXPECT_EQ(zv::sqlite::to_text(again->query("PRAGMA integrity_check;").at(0).at(0)), "ok");
}

// One thread may hold several statements of one connection at once.
TEST(SqliteConnection, OneThreadHoldsSeveralStatements) {
  auto c = Connection::open(":memory:");
  c->exec("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1), (2); CREATE TABLE u (id);");
  auto read = c->prepare("SELECT id FROM t ORDER BY id;");
  zv::sqlite::Transaction tx(*c);
  while (read.step()) c->run("INSERT INTO u VALUES (?);", {read.column(0)});
  tx.commit();
  EXPECT_EQ(c->query("SELECT count(*) FROM u;").at(0).at(0), Cell(std::int64_t{2}));
}

// Change tracking records the rows written in the main database, deletions
// and other databases aside, and hands each row out once unless given back.
TEST(SqliteConnection, TracksTheRowsItWrites) {
  auto c = Connection::open(":memory:");
  c->exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v); ATTACH ':memory:' AS other;"
      "CREATE TABLE other.t (id INTEGER PRIMARY KEY, v);");
  c->exec("INSERT INTO t VALUES (1, 'before');");
  int tag = 0;
  c->track_changes(&tag);
  EXPECT_EQ(c->change_reference(), &tag);
  c->exec(
      "INSERT INTO t VALUES (7, 'a'), (3, 'b'); UPDATE t SET v = 'c' WHERE id = 1;"
      "UPDATE t SET v = 'd' WHERE id = 7; DELETE FROM t WHERE id = 3;"
      "INSERT INTO other.t VALUES (5, 'x');");
  EXPECT_EQ(c->take_changes("t"), (std::vector<std::int64_t>{1, 3, 7}));
  EXPECT_TRUE(c->take_changes("t").empty());
  c->restore_changes("t", {2, 9});
  c->exec("INSERT OR REPLACE INTO t VALUES (4, 'e');");
  EXPECT_EQ(c->take_changes("t"), (std::vector<std::int64_t>{2, 4, 9}));
  c->track_changes(nullptr);
  c->exec("UPDATE t SET v = 'f';");
  EXPECT_TRUE(c->take_changes("t").empty());
}

// A stored row gives back every value with its storage class, and the typed
// comparison tells 1 from 1.0 and '' from an empty blob and from NULL.
TEST(SqliteConnection, RowStoreKeepsValuesAndTypes) {
  auto c = Connection::open(":memory:");
  c->exec(
      "CREATE TABLE t (a, b, c, d, e, f, g);"
      "INSERT INTO t VALUES (1, 1.5, 'text', x'00ff', NULL, '', x'');"
      "INSERT INTO t VALUES (1.0, 1.5, 'text', x'00ff', NULL, x'', '');");
  zv::sqlite::RowStore store;
  {
    auto st = c->prepare("SELECT * FROM t ORDER BY rowid;");
    auto other = c->prepare("SELECT * FROM t ORDER BY rowid;");
    ASSERT_TRUE(st.step());
    ASSERT_TRUE(other.step());
    EXPECT_TRUE(st.same_row(other));
    store.append(st);
    ASSERT_TRUE(other.step());
    EXPECT_FALSE(st.same_row(other));
    for (int i : {1, 2, 3, 4}) EXPECT_TRUE(st.same_column(i, other, i));
    for (int i : {0, 5, 6}) EXPECT_FALSE(st.same_column(i, other, i));
    store.append(other);
  }
  ASSERT_EQ(store.size(), 2u);
  c->exec("CREATE TABLE copy (a, b, c, d, e, f, g);");
  {
    auto ins = c->prepare("INSERT INTO copy VALUES (?,?,?,?,?,?,?);");
    for (std::size_t i = 0; i < store.size(); ++i) {
      ins.reset();
      store.bind(ins, i);
      ins.step();
    }
  }
  EXPECT_EQ(c->query("SELECT * FROM copy ORDER BY rowid;"),
            c->query("SELECT * FROM t ORDER BY rowid;"));
  EXPECT_EQ(c->query("SELECT typeof(f), typeof(g) FROM copy ORDER BY rowid;"),
            c->query("SELECT typeof(f), typeof(g) FROM t ORDER BY rowid;"));
  EXPECT_EQ(store.row(0).at(0), Cell(std::int64_t{1}));
  EXPECT_EQ(store.row(1).at(0), Cell(1.0));
}
