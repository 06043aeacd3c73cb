// The SQLite layer's connection shared between threads.
#include "platform/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

// A statement prepared again from the same text is the kept one, and it
// behaves as a new one: its rows start from the first, its bindings are the
// new ones, a schema changed meanwhile is seen, and the same text held twice
// at once gives two statements. A closed connection lets go of its file.
TEST(SqliteConnection, StatementsKeptForTheirTextBehaveAsNewOnes) {
  zvtest::TempDir d;
  const std::string path = (d.path / "k.db").string();
  auto c = Connection::open(path);
  c->exec("CREATE TABLE t (id INTEGER, v TEXT); INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'b');");
  const std::string by_v = "SELECT id FROM t WHERE v=? ORDER BY id;";
  {
    auto st = c->prepare(by_v);
    st.bind(1, Cell(std::string("b")));
    ASSERT_TRUE(st.step());  // left after its first row
    EXPECT_EQ(st.column(0), Cell(std::int64_t{2}));
  }
  // Left unfinished, the kept statement holds no read lock: another
  // connection writes.
  auto other = Connection::open(path);
  other->run("INSERT INTO t VALUES (4,'b');");
  {
    auto st = c->prepare(by_v);
    EXPECT_FALSE(st.step());  // its binding went with its last use: v=NULL holds for no row
  }
  auto ids = [&](const std::string& v) {
    std::vector<std::int64_t> out;
    for (const auto& r : c->query(by_v, {Cell(v)})) out.push_back(std::get<std::int64_t>(r.at(0)));
    return out;
  };
  EXPECT_EQ(ids("b"), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(ids("a"), (std::vector<std::int64_t>{1}));
  // The same text twice at once.
  {
    auto a = c->prepare(by_v);
    auto b = c->prepare(by_v);
    a.bind(1, Cell(std::string("a")));
    b.bind(1, Cell(std::string("b")));
    ASSERT_TRUE(a.step());
    ASSERT_TRUE(b.step());
    EXPECT_EQ(a.column(0), Cell(std::int64_t{1}));
    EXPECT_EQ(b.column(0), Cell(std::int64_t{2}));
  }
  // The table made anew by another connection, with other columns.
  const std::string all = "SELECT * FROM t;";
  EXPECT_EQ(c->query(all).at(0).size(), 2u);
  other->exec("DROP TABLE t; CREATE TABLE t (id INTEGER, v TEXT, w TEXT);"
              "INSERT INTO t VALUES (9,'c','x');");
  const auto rows = c->query(all);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (zv::sqlite::Row{Cell(std::int64_t{9}), Cell(std::string("c")),
                                      Cell(std::string("x"))}));
  // Many texts: the oldest are dropped, the results stay right.
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(c->query("SELECT " + std::to_string(i) + " + id FROM t;").at(0).at(0),
              Cell(std::int64_t{9 + i}));
  // Closed with statements kept, the connection no longer holds the file
  // open: only the other connection's descriptor names it.
  auto open_on_file = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == path) ++n;
    }
    return n;
  };
  EXPECT_EQ(open_on_file(), 2);
  c->close();
  EXPECT_EQ(open_on_file(), 1);
  EXPECT_THROW(c->prepare(all), zv::sqlite::Error);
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

// A writer that meets another connection's write lock waits for it under
// its busy time-out: it gets the lock once the holder commits, and gives up
// with "busy" only when the time-out has passed.
TEST(SqliteConnection, BusyTimeoutWaitsForTheLockAndGivesUpAfterIt) {
  zvtest::TempDir d;
  const std::string path = (d.path / "t.db").string();
  auto holder = Connection::open(path);
  holder->exec("CREATE TABLE t (v INTEGER);");
  auto waiter = Connection::open(path);

  // Released while the writer waits: its insert goes through.
  waiter->busy_timeout(20000);
  holder->exec("BEGIN IMMEDIATE;");
  std::atomic<bool> tried{false};
  std::thread writer([&] {
    tried = true;
    waiter->run("INSERT INTO t VALUES (1);");
  });
  while (!tried) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  holder->exec("COMMIT;");
  writer.join();
  EXPECT_EQ(std::get<std::int64_t>(holder->query("SELECT count(*) FROM t;").at(0).at(0)), 1);

  // Never released: "busy" after the time-out, not before it.
  waiter->busy_timeout(150);
  holder->exec("BEGIN IMMEDIATE;");
  const auto start = std::chrono::steady_clock::now();
  try {
    waiter->run("INSERT INTO t VALUES (2);");
    ADD_FAILURE() << "the insert went through a held lock";
  } catch (const zv::sqlite::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY) << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  holder->exec("ROLLBACK;");

  // No time-out: "busy" at once.
  waiter->busy_timeout(0);
  holder->exec("BEGIN IMMEDIATE;");
  EXPECT_THROW(waiter->run("INSERT INTO t VALUES (3);"), zv::sqlite::Error);
  holder->exec("ROLLBACK;");
}
