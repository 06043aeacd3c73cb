/*
 * Exercises a store that gives texts numeric ids and turns ids back into texts, all through one
 * query function that takes a command name and a value. A test first sends "setup" to open the
 * database, and can then fetch the connection with "getdb" to count statements or change rows
 * behind the store's back. Replies are variants holding either a value or a connection, so each
 * check picks the kind it expects.
 */
#include "stores/strings.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "testing/support.hpp"

namespace fs = std::filesystem;
using common::SdbDatum;

namespace {

// Throws if the reply holds a connection instead of a value, which fails the test.
zv::Value value(const SdbDatum& d) { return std::get<zv::Value>(d); }

// SQLite calls this when a traced statement starts; the second argument is the counter handed over
// at registration.
int count_statements(unsigned, void* n, void*, void*) {
  ++*static_cast<int*>(n);
  return 0;
}

}  // namespace

TEST(StringStore, GetIdRegistersOnceAndThenAnswersFromTheCache) {
  zvtest::TempDir t;
  auto qry = sdb::make_qry(t / "s.db");
  qry("setup", zv::Value(false));
  auto c = std::get<db::ConnPtr>(qry("getdb", zv::Value(false)));
  EXPECT_EQ(value(qry("getid", zv::Value("hello"))), zv::Value(1));
  EXPECT_EQ(value(qry("getid", zv::Value("world"))), zv::Value(2));
  int statements = 0;
  // Tracing starts after both texts are registered, so the count leaves out the inserts and the
  // repeated "getid" must add nothing to it.
  sqlite3_trace_v2(c->raw(), SQLITE_TRACE_STMT, count_statements, &statements);
  EXPECT_EQ(value(qry("getid", zv::Value("hello"))), zv::Value(1));
  EXPECT_EQ(value(qry("getstr", zv::Value(1))), zv::Value("hello"));
  EXPECT_EQ(statements, 1);  // only the look-up of id 1
  EXPECT_EQ(value(qry("getstr", zv::Value(1))), zv::Value("hello"));
  EXPECT_EQ(statements, 1);
  sqlite3_trace_v2(c->raw(), 0, nullptr, nullptr);
}

TEST(StringStore, NumbersAndOtherValuesPassThrough) {
  zvtest::TempDir t;
  auto qry = sdb::make_qry(t / "s.db");
  qry("setup", zv::Value(false));
  EXPECT_EQ(value(qry("getid", zv::Value(42))), zv::Value(42));
  // Text that reads as a number is treated as an id already and comes back unchanged; the empty
  // table checked below shows that nothing was registered.
  EXPECT_EQ(value(qry("getid", zv::Value("42"))), zv::Value("42"));
  auto c = std::get<db::ConnPtr>(qry("getdb", zv::Value(false)));
  EXPECT_EQ(zv::sqlite::to_text(c->query("SELECT count(*) FROM strs;")[0][0]), "0");
  EXPECT_EQ(value(qry("getstr", zv::Value(7))), zv::Value(false));
  // Adds the row directly, after a look-up of id 7 has already failed.
  c->run("INSERT INTO strs (id,str) VALUES (7,'late');");
  EXPECT_EQ(value(qry("getstr", zv::Value("7"))), zv::Value("late"));  // the miss was not cached
  EXPECT_EQ(value(qry("getstr", zv::Value(7))), zv::Value("late"));
  EXPECT_EQ(value(qry("getstr", zv::Value("abc"))), zv::Value("abc"));
  EXPECT_EQ(value(qry("getid", zv::Value::symbol("sym"))), zv::Value::symbol("sym"));
  EXPECT_EQ(value(qry("passid", zv::Value("x"))), zv::Value("x"));
  EXPECT_EQ(value(qry("passstr", zv::Value(3))), zv::Value(3));
  EXPECT_EQ(value(qry("nonsense", zv::Value("x"))), zv::Value(false));
}

TEST(StringStore, SetupOpensOnceAndFinalizeCloses) {
  zvtest::TempDir t;
  auto qry = sdb::make_qry(t / "default.db");
  EXPECT_EQ(value(qry("finalize", zv::Value(false))), zv::Value(false));  // none open
  EXPECT_EQ(value(qry("getdb", zv::Value(false))), zv::Value(false));
  // The path given here wins over the one from make_qry, and its directories are created. A second
  // setup returns false and keeps the open connection.
  auto first = std::get<db::ConnPtr>(qry("setup", zv::Value(t / "deep/er/given.db")));
  EXPECT_EQ(value(qry("setup", zv::Value(false))), zv::Value(false));
  EXPECT_EQ(std::get<db::ConnPtr>(qry("getdb", zv::Value(false))), first);
  EXPECT_TRUE(fs::exists(t / "deep/er/given.db"));
  EXPECT_FALSE(fs::exists(t / "default.db"));
  EXPECT_EQ(
      zv::sqlite::to_text(first->query(
          "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name);")[0][0]),
      "sqlite_autoindex_strs_1,strindx,strs");
  qry("finalize", zv::Value(false));
  // The test still holds a pointer to this connection, so finalize must close it outright and not
  // merely drop its own reference.
  EXPECT_FALSE(first->is_open());
  qry("setup", zv::Value(false));
  EXPECT_TRUE(fs::exists(t / "default.db"));

  auto other = sdb::open(t / "other.db");
  EXPECT_EQ(std::get<db::ConnPtr>(qry("setdb", other)), other);
  EXPECT_EQ(std::get<db::ConnPtr>(qry("getdb", zv::Value(false))), other);
}
