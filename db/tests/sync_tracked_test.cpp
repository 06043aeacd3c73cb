// The write-back of a server's working copy compares only the rows it
// touched. Checked against the full comparison it replaced, kept here as the
// reference: on random runs and random changes both must leave the same
// files behind.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "common/debug.hpp"
#include "db/rundb.hpp"
#include "db/sync.hpp"
#include "fixture.hpp"

using dbtest::ScratchArea;
using dbtest::sqlite3_cmd;
using zv::sqlite::Cell;
using zv::sqlite::Row;

namespace {

// The former write-back: every source row is read and compared with the
// first target's row of the same key; batches of 11 source rows, the last
// batch first and each newest row first, written to the slaves and then to
// the first target.
void reference_sync(const db::TableList& tbls, db::Connection& from, db::Connection& to,
                    const std::vector<db::Connection*>& slaves) {
  std::vector<db::Connection*> targets(slaves);
  targets.push_back(&to);
  for (const auto& tbl : tbls) {
    std::string names;
    std::string marks;
    for (std::size_t i = 0; i < tbl.columns.size(); ++i) {
      names += (i ? "," : "") + tbl.columns[i];
      marks += i ? ",?" : "?";
    }
    const std::string select = "SELECT " + names + " FROM " + tbl.name + ";";
    std::vector<std::vector<Row>> batches{{}};
    for (auto& r : from.query(select)) {
      batches.back().push_back(std::move(r));
      if (batches.back().size() > 10) batches.emplace_back();
    }
    std::unordered_map<Cell, Row, zv::sqlite::CellHash> index;
    for (auto& r : to.query(select)) index[r[0]] = r;
    for (db::Connection* t : targets) {
      for (auto b = batches.rbegin(); b != batches.rend(); ++b) {
        zv::sqlite::Transaction tx(*t);
        for (auto r = b->rbegin(); r != b->rend(); ++r) {
          auto hit = index.find((*r)[0]);
          if (hit != index.end() && hit->second == *r) continue;
          t->run("INSERT OR REPLACE INTO " + tbl.name + " (" + names + ") VALUES (" + marks + ");",
                 *r);
        }
        tx.commit();
      }
    }
  }
}

// A server's handle set on a run filled from one seed.
struct World {
  ScratchArea a;
  std::shared_ptr<db::dbstruct> h;
  db::dbstruct_fields f;

  explicit World(unsigned seed) {
    {
      auto local = db::make_dbstruct(std::nullopt, true);
      auto d = db::open_rundb(*local, a.area, 1);
      std::mt19937 gen(seed);
      zv::sqlite::Transaction tx(*d.db);
      const int ntests = 200 + static_cast<int>(gen() % 200);
      // Times fixed, so that both worlds agree whenever they were made.
      d.db->exec("UPDATE tests SET event_time=1;");
      for (int i = 1; i <= ntests; ++i) {
        const Cell id(std::int64_t{30000 + i});
        d.db->run(
            "INSERT INTO tests (id, run_id, testname, item_path, state, event_time) "
            "VALUES (?,1,?,?,?,2);",
            {id, Cell("t" + std::to_string(i % 37)), Cell("i" + std::to_string(i)),
             Cell(gen() % 2 ? "COMPLETED" : "RUNNING")});
        for (unsigned k = 0; k < gen() % 4; ++k)
          d.db->run(
              "INSERT INTO test_steps (test_id, stepname, state, event_time) VALUES (?,?,?,?);",
              {id, Cell("s" + std::to_string(k)), Cell("end"), Cell(std::int64_t{1700})});
        for (unsigned k = 0; k < gen() % 3; ++k)
          d.db->run("INSERT INTO test_data (test_id, variable, value) VALUES (?,?,?);",
                    {id, Cell("v" + std::to_string(k)), Cell(1.5 * k)});
      }
      tx.commit();
      db::close_all(*local, a.area);
    }
    h = db::setup(std::nullopt, a.area);
    db::open_rundb(*h, a.area, 1);
    f = *h->fields.lock();
  }
  std::string dump(const std::string& file) { return sqlite3_cmd(file, ".dump"); }
  std::vector<Row> ref_rows(const std::string& table) {
    return f.refdb.db->query("SELECT * FROM " + table + " ORDER BY rowid;");
  }
};

// Values of several storage classes, 1 and 1.0 among them.
Cell random_value(std::mt19937& gen) {
  switch (gen() % 6) {
    case 0:
      return Cell();
    case 1:
      return Cell(std::int64_t{1});
    case 2:
      return Cell(1.0);
    case 3:
      return Cell(std::int64_t(gen() % 1000));
    case 4:
      return Cell(std::string("x") + std::to_string(gen() % 5));
    default:
      return Cell(std::string());
  }
}

// One random change set, the same in both worlds: updates, inserts
// (some replacing a row through a unique constraint), deletions, rows changed
// and changed back, and rows written into the run file and zelvar.db by
// another connection.
void change(std::mt19937& gen, std::vector<World*> worlds) {
  struct Op {
    std::string sql;
    Row params;
    int where;  // 0 working copy, 1 run file, 2 zelvar.db
  };
  std::vector<Op> ops;
  const char* cols[] = {"comment", "status", "cpuload", "diskfree", "logdat"};
  const int n = static_cast<int>(gen() % 40);
  for (int i = 0; i < n; ++i) {
    const Cell id(std::int64_t{30000 + static_cast<int>(gen() % 420)});
    const std::string col = cols[gen() % 5];
    switch (gen() % 8) {
      case 0:
      case 1:
        ops.push_back({"UPDATE tests SET " + col + "=? WHERE id=?;", {random_value(gen), id}, 0});
        break;
      case 2:
        ops.push_back(
            {"UPDATE test_steps SET comment=? WHERE test_id=?;", {random_value(gen), id}, 0});
        break;
      case 3:
        ops.push_back({"UPDATE test_data SET value=? WHERE id % 7 = ?;",
                       {random_value(gen), Cell(std::int64_t(gen() % 7))},
                       0});
        break;
      case 4:
        ops.push_back(
            {"INSERT OR REPLACE INTO tests (id, run_id, testname, item_path, event_time) "
             "VALUES (?, 1, ?, ?, 3);",
             {Cell(std::int64_t{30500 + static_cast<int>(gen() % 50)}),
              Cell("t" + std::to_string(gen() % 37)), Cell("i" + std::to_string(gen() % 450))},
             0});
        break;
      case 5: {
        // Changed and changed back.
        ops.push_back({"UPDATE tests SET state='MOVED' || state WHERE id=?;", {id}, 0});
        ops.push_back({"UPDATE tests SET state=substr(state, 6) WHERE id=?;", {id}, 0});
        break;
      }
      case 6:
        ops.push_back({"DELETE FROM test_steps WHERE test_id=?;", {id}, 0});
        break;
      default:
        ops.push_back({"UPDATE tests SET comment='from elsewhere' WHERE id=?;",
                       {id},
                       1 + static_cast<int>(gen() % 2)});
    }
  }
  for (World* w : worlds) {
    auto other_file = db::Connection::open(*w->f.rundb.path);
    auto other_zelvar = db::Connection::open(*w->f.olddb.path);
    for (const Op& op : ops) {
      auto& c = op.where == 0 ? *w->f.inmem.db : op.where == 1 ? *other_file : *other_zelvar;
      try {
        c.run(op.sql, op.params);
      } catch (const zv::sqlite::Error&) {
        // A unique constraint: the same in both worlds.
      }
    }
  }
}

// The first line where two dumps differ, or nothing.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "";
  auto line = [&](const std::string& s) {
    std::size_t from = s.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return s.substr(from, s.find('\n', at) - from);
  };
  return line(a) + "\n  against\n" + line(b);
}

}  // namespace

TEST(SyncTracked, LeavesTheSameFilesAsTheFullComparison) {
  debug::set_verbosity(0);
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    World now(seed);
    World before(seed);
    std::mt19937 gen(seed * 7919);
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      change(gen, {&now, &before});
      db::sync_touched(*now.h, now.a.area, 1, true);
      reference_sync(db::sync_tests_only(), *before.f.inmem.db, *before.f.refdb.db,
                     {before.f.rundb.db.get(), before.f.olddb.db.get()});
      ASSERT_EQ(first_difference(now.dump(*now.f.rundb.path), before.dump(*before.f.rundb.path)),
                "");
      ASSERT_EQ(first_difference(now.dump(*now.f.olddb.path), before.dump(*before.f.olddb.path)),
                "");
      for (const auto& t : db::sync_tests_only())
        ASSERT_EQ(now.ref_rows(t.name), before.ref_rows(t.name));
    }
  }
}

// A failed write-back forgets nothing: the rows it had taken are compared
// again by the next one.
TEST(SyncTracked, FailedWriteBackLooksAtItsRowsAgain) {
  debug::set_verbosity(0);
  World w(4);
  w.f.inmem.db->run("UPDATE tests SET comment='new' WHERE id=30001;");
  auto bare = db::Connection::open((w.a.dir / "bare.db").string());
  bare->exec("CREATE TABLE other (x);");
  const bool saved = common::server_run;
  common::server_run = false;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(db::sync_tables(w.a.area, db::sync_tests_only(), w.f.inmem, w.f.refdb,
                            {db::dbdat(bare, (w.a.dir / "bare.db").string())}),
            db::sync_tables_failed);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  common::server_run = saved;
  EXPECT_EQ(db::sync_touched(*w.h, w.a.area, 1, true), 3);
  EXPECT_EQ(sqlite3_cmd(*w.f.rundb.path, "SELECT comment FROM tests WHERE id=30001;"), "new");
  // Nothing touched since: nothing compared, nothing written.
  EXPECT_EQ(db::sync_touched(*w.h, w.a.area, 1, true), 0);
}
