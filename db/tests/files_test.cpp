// Database files and handles: paths, creation under the dot-lock with
// concurrent processes, the use stamps of a handle set, closing.
#include "db/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/state.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "platform/dotlock.hpp"

using dbtest::ScratchArea;
using dbtest::sqlite3_cmd;
namespace fs = std::filesystem;

TEST(DbFiles, PathsFollowDbdirOrLinktree) {
  ScratchArea a;
  EXPECT_EQ(db::dbfile_path(std::nullopt, a.area), a.dbdir());
  EXPECT_TRUE(fs::is_directory(a.dbdir()));
  EXPECT_EQ(db::dbfile_path(0, a.area), a.dbdir() + "/main.db");
  EXPECT_EQ(db::dbfile_path(7, a.area), a.dbdir() + "/7.db");

  const std::string deep = (a.dir / "x" / "y" / "dbs").string();
  a.area.configdat->set("setup", "dbdir", deep);
  EXPECT_EQ(db::dbfile_path(12, a.area), deep + "/12.db");
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST(DbFiles, UncreatableDirectoryEndsTheProcess) {
  ScratchArea a;
  std::ofstream(a.dir / "plainfile") << "x";
  a.area.configdat->set("setup", "dbdir", (a.dir / "plainfile" / "db").string());
  auto r = zvtest::catch_fatal([&] { db::dbfile_path(0, a.area); });
  EXPECT_TRUE(r.thrown);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: Couldn't create path to "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("plainfile/db"), std::string::npos) << r.err;
}

TEST(DbFiles, SynchronousSettingIsCheckedBeforeUse) {
  ScratchArea a;
  auto c = db::Connection::open((a.dir / "s.db").string());
  auto sync_value = [&] {
    return zv::sqlite::to_text(c->query("PRAGMA synchronous;").at(0).at(0));
  };
  db::set_sync(*c, &a.area);
  EXPECT_EQ(sync_value(), "1");
  a.area.configdat->set("setup", "synchronous", "3");  // not the key that is read
  db::set_sync(*c, &a.area);
  EXPECT_EQ(sync_value(), "1");
  a.area.configdat->set("setup", "sychronous", "2");
  db::set_sync(*c, &a.area);
  EXPECT_EQ(sync_value(), "2");
  a.area.configdat->set("setup", "sychronous", "off");
  db::set_sync(*c, &a.area);
  EXPECT_EQ(sync_value(), "0");
  a.area.configdat->set("setup", "sychronous", "2; DROP TABLE x");
  db::set_sync(*c, &a.area);
  EXPECT_EQ(sync_value(), "1");
}

// Several processes open the same new area at once: one of them creates and
// initialises main.db, and every one of them finds the tables at once.
TEST(DbFiles, ConcurrentProcessesMakeOneInitialisedMainDb) {
  ScratchArea a;
  db::dbfile_path(std::nullopt, a.area);
  std::vector<int> statuses = zvtest::run_together(6, [&](int) {
    try {
      auto h = db::make_dbstruct(std::nullopt, true);
      auto m = db::open_main(*h, a.area);
      m.db->query("SELECT count(*) FROM runs;");
      auto r = db::open_rundb(*h, a.area, 1);
      r.db->query("SELECT count(*) FROM tests;");
    } catch (const std::exception&) {
      return 2;
    }
    return 0;
  });
  for (int st : statuses) EXPECT_EQ(st, 0);
  // A second initialisation would have given the keys new ids.
  EXPECT_EQ(sqlite3_cmd(a.file("main.db"), "SELECT id, fieldname FROM keys ORDER BY id;"),
            "1|release\n2|platform");
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT id FROM keys ORDER BY id;"), "1\n2");
  EXPECT_EQ(sqlite3_cmd(a.file("1.db"), "SELECT count(*) FROM tests;"), "1");
  for (const auto& e : fs::directory_iterator(a.dbdir())) {
    auto n = e.path().filename().string();
    EXPECT_TRUE(n == "main.db" || n == "1.db") << n;
  }
}

// An opener that finds the file missing but gets the lock only after another
// has created it opens the file without initialising it again.
TEST(DbFiles, WaiterForTheLockDoesNotInitialiseAgain) {
  ScratchArea a;
  const std::string path = (a.dir / "w.db").string();
  ASSERT_TRUE(zv::dotlock::obtain(path));
  std::atomic<int> inits{0};
  std::atomic<bool> done{false};
  bool created = true;
  std::thread t([&] {
    db::lock_create_open(
        path, [&](db::Connection&) { ++inits; }, &a.area, &created);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  sqlite3_cmd(path, "CREATE TABLE made_by_other (x);");
  zv::dotlock::release(path);
  t.join();
  EXPECT_EQ(inits, 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(sqlite3_cmd(path, "SELECT name FROM sqlite_master;"), "made_by_other");
}

TEST(DbFiles, FailingInitialiserLeavesNoFile) {
  ScratchArea a;
  const std::string path = (a.dir / "f.db").string();
  EXPECT_THROW(db::lock_create_open(
                   path,
                   [](db::Connection& c) {
                     c.exec("CREATE TABLE t (x);");
                     throw std::runtime_error("disk full");
                   },
                   &a.area),
               std::runtime_error);
  EXPECT_TRUE(fs::is_empty(a.dir));
  // The next opener creates and initialises it.
  bool created = false;
  db::lock_create_open(
      path, [](db::Connection& c) { c.exec("CREATE TABLE t (x);"); }, &a.area, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(sqlite3_cmd(path, "SELECT name FROM sqlite_master;"), "t");
}

TEST(DbFiles, WithDbStampsTheHandleSet) {
  zv::clock::ScopedFake clock(1000.0);
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto n = db::with_db(*h, a.area, 0, db::rw::read, [](db::Connection& c) {
    return c.query("SELECT count(*) FROM keys;").size();
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  {
    auto f = h->fields.lock();
    EXPECT_EQ(f->rtime, 1000000);
    EXPECT_FALSE(f->mtime);
    EXPECT_FALSE(f->inuse);
  }
  clock.advance(1);
  EXPECT_TRUE(db::with_db(*h, a.area, 2, db::rw::mod, [](db::Connection& c) {
    c.run("INSERT INTO tests (run_id, testname) VALUES (2, 'x');");
  }));
  {
    auto f = h->fields.lock();
    EXPECT_EQ(f->mtime, 1001000);
    EXPECT_EQ(f->rtime, 1000000);
  }
  EXPECT_EQ(sqlite3_cmd(a.file("2.db"), "SELECT id FROM tests WHERE testname='x';"), "60001");

  // An error inside the procedure is printed, gives no result, stamps nothing.
  clock.advance(1);
  testing::internal::CaptureStderr();
  auto bad = db::with_db(
      *h, a.area, 2, db::rw::mod,
      [](db::Connection& c) { return c.query("SELECT nosuchcolumn FROM tests;").size(); },
      "count-it");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(bad);
  EXPECT_NE(err.find("ERROR: sqlite3 issue in db:with-db, dbstruct="), std::string::npos) << err;
  EXPECT_NE(err.find(", run-id=2, proc=count-it"), std::string::npos) << err;
  EXPECT_EQ(h->fields.lock()->mtime, 1001000);

  // A connection given directly is used as it is and nothing is stamped.
  auto other = db::make_dbstruct(std::nullopt, true);
  auto direct = db::get_db(*h, a.area, 0);
  EXPECT_EQ(db::get_db(direct, a.area, 5).db, direct.db);
  EXPECT_TRUE(db::with_db(direct, a.area, 5, db::rw::mod, [](db::Connection&) {}));
  EXPECT_FALSE(other->fields.lock()->mtime);
}

TEST(DbFiles, CloseAllWritesBackAndClosesEverything) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  m.db->exec("INSERT INTO runs (runname, release, platform) VALUES ('r1','1','x');");
  auto r = db::open_rundb(*h, a.area, 1);
  db::close_all(*h, a.area);
  EXPECT_FALSE(m.db->is_open());
  EXPECT_FALSE(r.db->is_open());
  EXPECT_FALSE(h->main());
  EXPECT_TRUE(h->fields.lock()->localdb.empty());
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT runname FROM runs;"), "r1");
}

TEST(DbFiles, OpenRunCloseNeedsADatabaseAndWriteAccess) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  int calls = 0;
  db::DbProc count{"count-keys", [&](db::Connection& c, const zv::ValueList&) {
                     ++calls;
                     return db::cell_to_value(c.query("SELECT count(*) FROM keys;").at(0).at(0));
                   }};
  EXPECT_EQ(db::open_run_close_no_exception_handling(count, m, {}), zv::Value(2));
  EXPECT_EQ(db::open_run_close_no_exception_handling(
                count, db::DbSource(std::function<db::dbdat()>([&] { return m; })), {}),
            zv::Value(2));
  testing::internal::CaptureStderr();
  EXPECT_EQ(db::open_run_close_no_exception_handling(count, db::dbdat{}, {}), zv::Value(false));
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("ERROR: cannot open-run-close with #f anymore"),
      std::string::npos);
  EXPECT_EQ(calls, 2);

  db::all_write_procs.with([](auto& s) { s.insert("count-keys"); });
  common::db_write_access = false;
  EXPECT_EQ(db::open_run_close_no_exception_handling(count, m, {}), zv::Value(false));
  EXPECT_EQ(calls, 2);
  common::db_write_access = true;

  // An area whose files may not be written refuses writes through it; the
  // next area is not touched by that.
  ScratchArea other;
  common::db_write_denied(a.area);
  EXPECT_EQ(db::open_run_close_no_exception_handling(count, db::DbSource(m, a.area), {}),
            zv::Value(false));
  EXPECT_EQ(db::open_run_close_no_exception_handling(count, db::DbSource(m, other.area), {}),
            zv::Value(2));
  db::all_write_procs.with([](auto& s) { s.erase("count-keys"); });
}

// One process holds two areas: what it writes into each reaches only that
// area's files.
TEST(DbFiles, TwoAreasInOneProcessKeepTheirOwnRows) {
  ScratchArea one, two;
  struct Opened {
    ScratchArea* a;
    std::string name;
    std::shared_ptr<db::dbstruct> main, served;
    db::dbdat m, work;
  };
  std::vector<Opened> areas{{&one, "one", {}, {}, {}, {}}, {&two, "two", {}, {}, {}, {}}};
  for (auto& o : areas) {
    o.main = db::setup(std::nullopt, o.a->area, true);
    o.m = db::open_main(*o.main, o.a->area);
    o.served = db::setup(std::nullopt, o.a->area);
    o.work = db::open_rundb(*o.served, o.a->area, 1);
  }
  for (auto& o : areas) {
    o.m.db->run("INSERT INTO runs (runname, release, platform) VALUES (?, '1', 'x');",
                {zv::sqlite::Cell("run-" + o.name)});
    ASSERT_TRUE(db::with_db(*o.served, o.a->area, 1, db::rw::mod, [&](db::Connection&) {
      db::general_call(o.work, "register-test", {1, "test-" + o.name, ""}, o.a->area);
    }));
  }
  for (auto& o : areas) ASSERT_TRUE(db::sync_touched(*o.served, o.a->area, 1, true));
  for (auto& o : areas) {
    db::close_all(*o.served, o.a->area);
    db::close_all(*o.main, o.a->area);
  }
  for (auto& o : areas) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(sqlite3_cmd(o.a->file("main.db"), "SELECT runname FROM runs;"), "run-" + o.name);
    EXPECT_EQ(sqlite3_cmd(o.a->zelvar_db(), "SELECT runname FROM runs;"), "run-" + o.name);
    EXPECT_EQ(
        sqlite3_cmd(o.a->file("1.db"), "SELECT testname FROM tests WHERE testname != 'bogustest';"),
        "test-" + o.name);
    EXPECT_EQ(sqlite3_cmd(o.a->zelvar_db(), "SELECT testname FROM tests;"), "test-" + o.name);
  }
  // The in-process handle set is the area's own as well.
  auto in_one = db::dbstruct_db_of(one.area);
  EXPECT_EQ(db::dbstruct_db_of(one.area), in_one);
  EXPECT_NE(db::dbstruct_db_of(two.area), in_one);
  EXPECT_EQ(in_one->path(), one.dbdir());
  db::dbstruct_db.set({});
}

TEST(DbFiles, FullTestName) {
  EXPECT_EQ(db::test_make_full_name("compile", "x86/opt"), "compile/x86/opt");
  EXPECT_EQ(db::test_make_full_name("compile", ""), "compile");
}

// The rollback journal unless the area asks for the write-ahead log; with
// the log, a change seen only in it still moves the database's change time.
TEST(DbFiles, JournalModeFollowsTheSetting) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "journal wal" : "no journal setting");
    ScratchArea a;
    if (wal) a.area.configdat->set("setup", "journal", "wal");
    auto main = db::setup(std::nullopt, a.area, true);
    auto m = db::open_main(*main, a.area);
    auto r = db::open_rundb(*main, a.area, 3);
    const std::string want = wal ? "wal" : "delete";
    for (const auto& c : {m.db, r.db})
      EXPECT_EQ(zv::sqlite::to_text(c->query("PRAGMA journal_mode;").at(0).at(0)), want);
    EXPECT_EQ(sqlite3_cmd(a.file("main.db"), "PRAGMA journal_mode;"), want);
    EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "PRAGMA journal_mode;"), want);

    const std::string path = a.file("3.db");
    const std::int64_t before = db::change_time_ns(path);
    ASSERT_GT(before, 0);
    struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    r.db->run("INSERT INTO tests (run_id, testname, item_path) VALUES (3, 'x', '');");
    const std::int64_t after = db::change_time_ns(path);
    if (wal) {
      EXPECT_TRUE(fs::exists(path + "-wal"));
      EXPECT_GT(after, std::int64_t(1000000000) * 1000000000);
    }
    db::close_all(*main, a.area);
  }
  ScratchArea a;
  EXPECT_EQ(db::change_time_ns(a.file("none.db")), -1);
}

TEST(DbFiles, ReadsBesideOthersTakeTheirOwnConnectionToTheFile) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  m.db->exec("INSERT INTO runs (runname, release, platform) VALUES ('r1','1','x');");
  const auto runs_read = [&](const db::Connection** used) {
    return db::with_db(*h, a.area, 0, db::rw::read, [&](db::Connection& c) {
      *used = &c;
      return c.query("SELECT runname FROM runs;").size();
    });
  };
  const db::Connection* used = nullptr;

  // Without side reads, and for a write with them, the handle set's own.
  EXPECT_EQ(runs_read(&used), std::optional<std::size_t>(1));
  EXPECT_EQ(used, m.db.get());
  {
    db::SideReads side;
    EXPECT_TRUE(db::with_db(*h, a.area, 0, db::rw::mod, [&](db::Connection& c) {
      used = &c;
      c.run("INSERT INTO runs (runname, release, platform) VALUES ('r2','1','x');");
    }));
    EXPECT_EQ(used, m.db.get());
  }

  // With them, a read runs while another thread's read holds a statement
  // open (and with it the connection it reads through), and sees what the
  // handle set's connection committed.
  std::atomic<bool> stepping{false}, read_beside{false};
  std::thread first([&] {
    db::SideReads side;
    db::with_db(*h, a.area, 0, db::rw::read, [&](db::Connection& c) {
      auto st = c.prepare("SELECT runname FROM runs;");
      st.step();
      stepping = true;
      const double until = zv::clock::now() + 30;
      while (!read_beside && zv::clock::now() < until) std::this_thread::yield();
    });
  });
  while (!stepping) std::this_thread::yield();
  {
    db::SideReads side;
    EXPECT_EQ(runs_read(&used), std::optional<std::size_t>(2));
    read_beside = true;
    EXPECT_NE(used, m.db.get());
  }
  first.join();
  {
    db::SideReads side;
    const db::Connection* again = nullptr;
    EXPECT_EQ(runs_read(&again), std::optional<std::size_t>(2));
    EXPECT_NE(again, m.db.get()) << "the side connections are kept for the next reads";
  }

  // A read inside another's body never falls back on the handle set's
  // connection, however many are in use (it might wait there for a writer
  // that waits for the outer read): past the kept ones it opens its own.
  {
    db::SideReads side;
    std::vector<const db::Connection*> nested;
    std::function<void(int)> read_in = [&](int depth) {
      db::with_db(*h, a.area, 0, db::rw::read, [&](db::Connection& c) {
        nested.push_back(&c);
        auto st = c.prepare("SELECT runname FROM runs;");
        st.step();
        if (depth > 1) read_in(depth - 1);
      });
    };
    read_in(10);
    ASSERT_EQ(nested.size(), 10u);
    EXPECT_EQ(std::count(nested.begin(), nested.end(), m.db.get()), 0);
    std::sort(nested.begin(), nested.end());
    EXPECT_EQ(std::unique(nested.begin(), nested.end()), nested.end());
  }

  // An in-memory database has no file to read beside it.
  {
    db::SideReads side;
    auto mem = db::open_inmem_db();
    EXPECT_TRUE(db::with_db(mem, a.area, 1, db::rw::read, [&](db::Connection& c) { used = &c; }));
    EXPECT_EQ(used, mem.db.get());
  }

  // Once the handle set closes its connection, its side connections go too;
  // the next read beside others opens afresh and sees the file as it is.
  const std::string file = m.db->path();
  db::close_all(*h, a.area);
  sqlite3_cmd(file, "INSERT INTO runs (runname, release, platform) VALUES ('r3','1','x');");
  {
    db::SideReads side;
    EXPECT_EQ(runs_read(&used), std::optional<std::size_t>(3));
    EXPECT_NE(used, h->main().db.get());
  }
}

TEST(DbFiles, ReadsBesideOthersKeepABoundedNumberOfFilesOpen) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  };
  constexpr int runs = 40;
  for (int id = 1; id <= runs; ++id) ASSERT_TRUE(db::open_rundb(*h, a.area, id));
  const std::size_t before = open_descriptors();
  {
    db::SideReads side;
    for (int id = 1; id <= runs; ++id)
      EXPECT_TRUE(db::with_db(*h, a.area, id, db::rw::read,
                              [](db::Connection& c) { c.query("SELECT count(*) FROM tests;"); }));
  }
  // A kept connection per file at most, and no more than a few dozen in all.
  const std::size_t kept = open_descriptors() - before;
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 32u);
  db::close_all(*h, a.area);
}
