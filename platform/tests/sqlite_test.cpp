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
