// Opening runs into local and server-style handle sets, the write-back of
// in-memory copies, the busy back-off and the retrying wrapper.
#include "db/rundb.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/state.hpp"
#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/state.hpp"
#include "db/sync.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "platform/dotlock.hpp"

using dbtest::ScratchArea;
using dbtest::sqlite3_cmd;
namespace fs = std::filesystem;
using zv::Value;

namespace {
std::string count(const std::string& file, const std::string& table) {
  return sqlite3_cmd(file, "SELECT count(*) FROM " + table + ";");
}
}  // namespace

TEST(RunDb, LocalSetWritesTheRunFileDirectly) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto d = db::open_rundb(*h, a.area, 3);
  ASSERT_TRUE(d.path);
  EXPECT_EQ(*d.path, a.file("3.db"));
  db::general_call(d, "register-test", {3, "t1", ""}, a.area);
  EXPECT_EQ(sqlite3_cmd(a.file("3.db"), "SELECT id FROM tests WHERE testname='t1';"), "90001");
  // Every run id gets its own connection, kept until closed.
  auto d4 = db::open_rundb(*h, a.area, 4);
  EXPECT_NE(d4.db, d.db);
  EXPECT_EQ(db::open_rundb(*h, a.area, 3).db, d.db);
  db::close_run_db(*h, a.area, 3);
  EXPECT_FALSE(db::dbstruct_get_localdb(*h, 3));
  EXPECT_TRUE(db::dbstruct_get_localdb(*h, 4));
}

TEST(RunDb, DoNotOpenOpensNothing) {
  ScratchArea a;
  for (bool local : {true, false}) {
    auto h = db::make_dbstruct(std::nullopt, local);
    EXPECT_FALSE(db::open_rundb(*h, a.area, 5, 0, true));
  }
  EXPECT_FALSE(fs::exists(a.file("5.db")));
}

// A server-style set works on the in-memory copy; only a write-back changes
// the run's file and zelvar.db.
TEST(RunDb, ServerSetWritesBackOnlyChangedRows) {
  zv::clock::ScopedFake clock(2000.0);
  ScratchArea a;
  {
    // The run already holds tests, steps and data.
    auto local = db::make_dbstruct(std::nullopt, true);
    auto f = db::open_rundb(*local, a.area, 2);
    f.db->exec(
        "INSERT INTO tests (id, run_id, testname) VALUES (60001, 2, 'a'), (60002, 2, 'b');"
        "INSERT INTO test_steps (test_id, stepname) VALUES (60001, 's1');"
        "INSERT INTO test_data (test_id, variable, value) VALUES (60001, 'v', 1.5);");
  }
  const std::string file = a.file("2.db");
  auto h = db::setup(std::nullopt, a.area);
  auto work = db::open_rundb(*h, a.area, 2);
  EXPECT_FALSE(work.path);
  EXPECT_EQ(db::open_rundb(*h, a.area, 9).db, work.db);  // one run per server
  EXPECT_FALSE(fs::exists(a.file("9.db")));
  EXPECT_EQ(work.db->query("SELECT id FROM tests ORDER BY id;").size(), 3u);

  EXPECT_TRUE(db::with_db(*h, a.area, 2, db::rw::mod, [&](db::Connection& c) {
    db::general_call(db::dbdat(work.db), "state-status", {"RUNNING", "PASS", 60001}, a.area);
    c.run("INSERT INTO test_steps (test_id, stepname) VALUES (60002, 's1');");
  }));
  EXPECT_EQ(sqlite3_cmd(file, "SELECT state FROM tests WHERE id=60001;"), "NOT_STARTED");

  clock.advance(1);
  auto n = db::sync_touched(*h, a.area, 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6);  // two rows, each to the reference copy, the file and zelvar.db
  EXPECT_EQ(sqlite3_cmd(file, "SELECT state, status FROM tests WHERE id=60001;"), "RUNNING|PASS");
  EXPECT_EQ(count(file, "test_steps"), "2");
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT id, state FROM tests;"), "60001|RUNNING");
  EXPECT_EQ(count(a.zelvar_db(), "test_steps"), "1");

  // No write since: nothing is due. Forced: it runs, and nothing differs.
  clock.advance(1);
  EXPECT_FALSE(db::sync_touched(*h, a.area, 2));
  EXPECT_EQ(db::sync_touched(*h, a.area, 2, true), 0);

  // A change that no call stamped is written only by a forced sync.
  work.db->exec("UPDATE tests SET comment='late' WHERE id=60002;");
  EXPECT_FALSE(db::sync_touched(*h, a.area, 2));
  EXPECT_EQ(sqlite3_cmd(file, "SELECT comment FROM tests WHERE id=60002;"), "");
  EXPECT_EQ(db::sync_touched(*h, a.area, 2, true), 3);
  EXPECT_EQ(sqlite3_cmd(file, "SELECT comment FROM tests WHERE id=60002;"), "late");

  // Stopping without a sync leaves the file as it was.
  work.db->exec("UPDATE tests SET comment='lost' WHERE id=60002;");
  h.reset();
  work = {};
  EXPECT_EQ(sqlite3_cmd(file, "SELECT comment FROM tests WHERE id=60002;"), "late");
}

TEST(RunDb, WriteBackOfTheMainTables) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(db::sync_touched(*h, a.area, 0), 0);  // main never opened: a warning only
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(a.file("main.db")));

  auto m = db::open_main(*h, a.area);
  m.db->exec(
      "INSERT INTO runs (runname, release, platform, state) VALUES ('r1', '2.0', 'x86', 'new');"
      "INSERT INTO test_meta (testname, author, owner) VALUES ('t', 'someone', 'me');");
  EXPECT_EQ(db::sync_touched(*h, a.area, 0), 2);
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT runname, release, platform, state FROM runs;"),
            "r1|2.0|x86|new");
  // The author column is never copied.
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT testname, author, owner FROM test_meta;"), "t||me");
}

// A process that never writes back (a launched test) does not open the
// area's zelvar.db when it is there; the first write-back opens it.
TEST(RunDb, ALocalSetOpensAnExistingZelvarDbForItsFirstWriteBack) {
  ScratchArea a;
  db::open_zelvar_db(a.area).db->close();
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  ASSERT_TRUE(db::open_rundb(*h, a.area, 3));
  EXPECT_FALSE(h->olddb());
  m.db->exec(
      "INSERT INTO runs (runname, release, platform, state) VALUES ('r1', '2.0', 'x86', 'new');");
  EXPECT_EQ(db::sync_touched(*h, a.area, 0), 1);
  EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "SELECT runname, state FROM runs;"), "r1|new");
  EXPECT_EQ(h->olddb().db, db::zelvar_db_of(a.area).db) << "the process's one connection";
}

TEST(RunDb, DelayIfBusyWaitsOnlyWhenConfigured) {
  zv::clock::ScopedFake clock;
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  std::ofstream(*m.path + "-journal") << "x";

  EXPECT_EQ(db::delay_if_busy(m, a.area), m.db);
  EXPECT_TRUE(clock.sleeps().empty());

  a.area.configdat->set("server", "delay-on-busy", "yes");
  EXPECT_EQ(db::delay_if_busy(db::dbdat{}, a.area), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(db::delay_if_busy(m, a.area), m.db);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8}));
  const std::string msg = "delaying db access due to high database load.";
  ASSERT_NE(err.find(msg), std::string::npos);
  EXPECT_EQ(err.find(msg, err.find(msg) + 1), std::string::npos);

  fs::remove(*m.path + "-journal");
  const auto before = clock.sleeps().size();
  EXPECT_EQ(db::delay_if_busy(m, a.area), m.db);
  EXPECT_EQ(clock.sleeps().size(), before);
}

// Errors that can pass are retried after the random pause (busy silently,
// the others reported); an error that would come again every time is
// reported once and raised after one attempt.
TEST(RunDb, OpenRunCloseRetriesOnlyWhatCanPass) {
  zv::clock::ScopedFake clock;
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  int pauses = 0;
  db::set_random_pause([&] { return 7 + pauses++; });
  int attempts = 0;
  db::DbProc flaky{"flaky", [&](db::Connection&, const zv::ValueList& params) {
                     ++attempts;
                     if (attempts == 1) throw zv::sqlite::Error(5, "database is locked");
                     if (attempts == 2) throw zv::sqlite::Error(10, "disk I/O error");
                     return Value::list({params.at(0), Value("done")});
                   }};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Value r = db::open_run_close(flaky, m, {Value(42)});
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, Value::list({42, "done"}));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{7, 8}));
  const std::string exc = "EXCEPTION: database probably overloaded or unreadable.";
  ASSERT_NE(err.find(exc), std::string::npos);
  EXPECT_EQ(err.find(exc, err.find(exc) + 1), std::string::npos) << err;
  EXPECT_NE(err.find("disk I/O error"), std::string::npos);
  EXPECT_NE(err.find("trying db call one more time"), std::string::npos);
  EXPECT_NE(out.find("exn="), std::string::npos);

  attempts = 0;
  db::DbProc broken{"broken", [&](db::Connection& c, const zv::ValueList&) {
                      ++attempts;
                      c.query("SELECT * FROM no_such_table;");
                      return Value(true);
                    }};
  testing::internal::CaptureStderr();
  EXPECT_THROW(db::open_run_close(broken, m, {}), zv::sqlite::Error);
  err = testing::internal::GetCapturedStderr();
  db::set_random_pause(nullptr);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(clock.sleeps().size(), 2u);
  EXPECT_NE(err.find("ERROR: database call broken failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("no such table: no_such_table"), std::string::npos) << err;
  EXPECT_EQ(err.find("EXCEPTION"), std::string::npos) << err;

  // A file that cannot be opened: three more tries, then raised.
  db::set_random_pause([] { return 1; });
  attempts = 0;
  db::DbProc unopenable{"unopenable", [&](db::Connection&, const zv::ValueList&) -> Value {
                          ++attempts;
                          throw zv::sqlite::Error(14, "unable to open database file");
                        }};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_THROW(db::open_run_close(unopenable, m, {}), zv::sqlite::Error);
  testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  db::set_random_pause(nullptr);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(clock.sleeps().size(), 5u);
  EXPECT_NE(err.find("ERROR: database call unopenable failed: "), std::string::npos) << err;
}

// Another process holds the file in an exclusive transaction for 2 s: the
// call is retried until it gets through.
TEST(RunDb, OpenRunCloseWaitsOutAnotherProcesssTransaction) {
  zv::clock::ScopedFake clock;
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  const std::string path = *m.path;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto c = zv::sqlite::Connection::open(path);
    c->exec("BEGIN EXCLUSIVE; INSERT INTO metadat (var, val) VALUES ('holder', 'yes');");
    ssize_t n = ::write(ready[1], "x", 1);
    (void)n;
    ::usleep(2000 * 1000);
    c->exec("COMMIT;");
    ::_exit(0);
  }
  char ch;
  ASSERT_EQ(::read(ready[0], &ch, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  auto c = zv::sqlite::Connection::open(path);
  c->busy_timeout(100);
  int attempts = 0;
  db::DbProc write{"write", [&](db::Connection& db, const zv::ValueList&) {
                     ++attempts;
                     db.run("INSERT INTO metadat (var, val) VALUES ('caller', 'yes');");
                     return Value(true);
                   }};
  db::set_random_pause([] { return 0; });
  Value r = db::open_run_close(write, db::dbdat(c, path), {});
  db::set_random_pause(nullptr);
  int st = 0;
  ::waitpid(holder, &st, 0);
  EXPECT_EQ(r, Value(true));
  EXPECT_GT(attempts, 1);
  EXPECT_EQ(sqlite3_cmd(path, "SELECT var FROM metadat WHERE val='yes' ORDER BY var;"),
            "caller\nholder");
}

TEST(RunDb, FirstResultDefault) {
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  auto m = db::open_main(*h, a.area);
  using zv::sqlite::Cell;
  testing::internal::CaptureStderr();
  EXPECT_EQ(db::first_result_default(*m.db, "SELECT val FROM metadat WHERE var=?;", Cell("none"),
                                     {Cell("nope")}),
            Cell("none"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(db::first_result_default(*m.db, "SELECT val FROM metadat WHERE var=?;", Cell("none"),
                                     {Cell("ZELVAR_VERSION")}),
            Cell(common::zelvar_version_text()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(db::first_result_default(*m.db, "SELECT nothing FROM nowhere;", Cell(std::int64_t{-1})),
            Cell(std::int64_t{-1}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "ERROR:  query SELECT nothing FROM nowhere; failed"),
            std::string::npos);
}

// A run file that cannot be created is tried again after a pause, then
// reported; the next opening works once it can.
TEST(RunDb, FailedCreationIsRetriedThenReported) {
  zv::clock::ScopedFake clock;
  ScratchArea a;
  auto h = db::make_dbstruct(std::nullopt, true);
  db::dbfile_path(std::nullopt, a.area);
  const std::string blocker = a.file("6.db") + ".new-" + std::to_string(::getpid());
  fs::create_directory(blocker);  // the private name of the new file is taken
  testing::internal::CaptureStderr();
  EXPECT_THROW(db::open_rundb(*h, a.area, 6), std::exception);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string msg = "ERROR: tried twice, cannot create/initialize db for run-id 6, at path ";
  ASSERT_NE(err.find(msg), std::string::npos) << err;
  EXPECT_EQ(err.find(msg, err.find(msg) + 1), std::string::npos);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_FALSE(fs::exists(a.file("6.db")));
  fs::remove(blocker);
  auto d = db::open_rundb(*h, a.area, 6);
  EXPECT_EQ(sqlite3_cmd(a.file("6.db"), "SELECT id FROM tests;"), "180000");
}

// Threads of a server that ask for the run at once share one working copy,
// filled before any of them sees it.
TEST(RunDb, ConcurrentFirstUseInAServerOpensOneCopy) {
  ScratchArea a;
  {
    auto local = db::make_dbstruct(std::nullopt, true);
    db::open_rundb(*local, a.area, 2)
        .db->exec("INSERT INTO tests (id, run_id, testname) VALUES (60001, 2, 'a');");
  }
  auto h = db::make_dbstruct(std::nullopt, false);
  std::vector<db::ConnPtr> seen(8);
  std::vector<std::size_t> rows(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto d = db::get_db(*h, a.area, i % 2 ? 2 : 0);
      if (i % 2) {
        seen[i] = d.db;
        rows[i] = d.db->query("SELECT id FROM tests;").size();
      }
    });
  for (auto& t : ts) t.join();
  for (int i = 1; i < 8; i += 2) {
    EXPECT_EQ(seen[i], seen[1]);
    EXPECT_EQ(rows[i], 2u);
  }
}

// Write-back and opening cases around failures: nothing a server wrote may
// be lost when one of the files refuses a write-back.

namespace {

// A trigger that makes every write of a test row into the file fail.
const char* refuse_tests =
    "CREATE TRIGGER refuse BEFORE INSERT ON tests BEGIN SELECT RAISE(ABORT, 'refused'); END;";

// A server-style handle set on run 2 with one test, its file and zelvar.db
// in step with the working copy.
struct ServedRun {
  ScratchArea a;
  std::shared_ptr<db::dbstruct> h;
  db::dbdat work;
  ServedRun() {
    {
      auto local = db::make_dbstruct(std::nullopt, true);
      db::open_rundb(*local, a.area, 2)
          .db->exec("INSERT INTO tests (id, run_id, testname) VALUES (60001, 2, 'a');");
    }
    h = db::setup(std::nullopt, a.area);
    work = db::open_rundb(*h, a.area, 2);
    db::sync_touched(*h, a.area, 2, true);
  }
  void write_state(const std::string& state) {
    ASSERT_TRUE(db::with_db(*h, a.area, 2, db::rw::mod, [&](db::Connection&) {
      db::general_call(work, "set-test-state", {state, 60001}, a.area);
    }));
  }
  // Runs a write-back that one of the files refuses.
  void failing_sync(bool force) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_THROW(db::sync_touched(*h, a.area, 2, force), db::sync_failed);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
  }
};

}  // namespace

// The run's file refuses the write-back once (a lock held too long, a full
// disk): the next write-back still brings it, and zelvar.db, up to the
// working copy.
TEST(WriteBack, ARefusedFileGetsTheRowsOnTheNextWriteBack) {
  for (const std::string which : {"run file", "zelvar.db"}) {
    SCOPED_TRACE(which);
    ServedRun s;
    const std::string file = which == "run file" ? s.a.file("2.db") : s.a.zelvar_db();
    ASSERT_EQ(sqlite3_cmd(file, refuse_tests), "");
    s.write_state("RUNNING");
    s.failing_sync(true);
    ASSERT_EQ(sqlite3_cmd(file, "DROP TRIGGER refuse;"), "");
    auto n = db::sync_touched(*s.h, s.a.area, 2, true);
    ASSERT_TRUE(n);
    EXPECT_GT(*n, 0);
    EXPECT_EQ(sqlite3_cmd(s.a.file("2.db"), "SELECT state FROM tests WHERE id=60001;"), "RUNNING");
    EXPECT_EQ(sqlite3_cmd(s.a.zelvar_db(), "SELECT state FROM tests WHERE id=60001;"), "RUNNING");
  }
}

// A failed write-back does not count as done: the next unforced call, with
// no new write in between, is still due.
TEST(WriteBack, AFailedWriteBackStaysDue) {
  zv::clock::ScopedFake clock(5000.0);
  ServedRun s;
  clock.advance(1);
  ASSERT_EQ(sqlite3_cmd(s.a.file("2.db"), refuse_tests), "");
  s.write_state("KILLED");
  clock.advance(1);
  s.failing_sync(false);
  ASSERT_EQ(sqlite3_cmd(s.a.file("2.db"), "DROP TRIGGER refuse;"), "");
  clock.advance(1);
  auto n = db::sync_touched(*s.h, s.a.area, 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(sqlite3_cmd(s.a.file("2.db"), "SELECT state FROM tests WHERE id=60001;"), "KILLED");
}

// The exit's close-all still closes everything when the write-back of the
// main tables fails (here zelvar.db lost its runs table), and does not end
// the program with an uncaught error.
TEST(WriteBack, CloseAllClosesEvenWhenTheMainWriteBackFails) {
  struct Case {
    std::string file, sql, message;
  };
  for (const Case& c :
       {Case{"zelvar.db", "DROP TABLE runs;",
             "EXCEPTION: database probably overloaded or unreadable in db:sync-tables."},
        Case{"main.db", "DROP TABLE keys;", "ERROR: write-back of the main tables failed: "}}) {
    SCOPED_TRACE(c.file);
    ScratchArea a;
    auto h = db::make_dbstruct(std::nullopt, true);
    auto m = db::open_main(*h, a.area);
    auto r = db::open_rundb(*h, a.area, 4);
    const std::string file = c.file == "main.db" ? a.file("main.db") : a.zelvar_db();
    ASSERT_EQ(sqlite3_cmd(file, c.sql), "");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    bool threw = false;
    try {
      db::close_all(*h, a.area);
    } catch (...) {
      threw = true;
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(threw);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_FALSE(h->main());
    EXPECT_FALSE(m.db->is_open());
    EXPECT_FALSE(r.db->is_open());
    EXPECT_FALSE(db::dbstruct_get_localdb(*h, 4));
  }
}

// While one thread waits for the lock file of a run database that another
// process is creating, threads opening other new run databases of the same
// process go on at once, and every file comes out whole.
TEST(RunDb, OpeningsDoNotWaitForAnotherDatabasesLockFile) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local set" : "server-style sets");
    ScratchArea a;
    auto shared = db::setup(std::nullopt, a.area, true);
    auto set_for = [&] { return local ? shared : db::setup(std::nullopt, a.area, false); };
    const std::string held = a.file("99.db");
    // The holder keeps the lock file until it is told to let go (or 30 s
    // have passed): the eight openings must all end while it holds it.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::fflush(nullptr);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(go[1]);
      zv::dotlock::Guard g(held);
      ssize_t n = ::write(ready[1], g.held() ? "y" : "n", 1);
      (void)n;
      pollfd p{go[0], POLLIN, 0};
      const int told = ::poll(&p, 1, 30000);
      g.release();
      ::_exit(told == 1 ? 0 : 3);  // 3: nobody told it in 30 s
    }
    char ch = 0;
    ASSERT_EQ(::read(ready[0], &ch, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(go[0]);
    ASSERT_EQ(ch, 'y');

    std::atomic<bool> released{false}, ninth_done{false}, ninth_after_release{false};
    std::thread ninth([&] {
      auto h = set_for();
      db::open_rundb(*h, a.area, 99);
      ninth_after_release = released.load();
      ninth_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the ninth is waiting now
    std::vector<std::thread> eight;
    std::vector<int> opened(8, 0);
    for (int i = 0; i < 8; ++i) {
      eight.emplace_back([&, i] {
        auto h = set_for();
        if (db::open_rundb(*h, a.area, i + 1)) opened[i] = 1;
      });
    }
    for (auto& t : eight) t.join();
    released = true;
    ::close(go[1]);
    EXPECT_EQ(opened, std::vector<int>(8, 1));
    ninth.join();
    int ws = 0;
    ::waitpid(holder, &ws, 0);
    // Had the eight waited for the other lock file, the holder would have
    // let it go at its own 30 s bound, before it was told.
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "the eight waited for the other lock file";
    EXPECT_TRUE(ninth_done && ninth_after_release) << "the ninth did not wait for its lock file";
    for (int run = 1; run <= 8; ++run)
      EXPECT_EQ(sqlite3_cmd(a.file(std::to_string(run) + ".db"), "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(sqlite3_cmd(held, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(sqlite3_cmd(a.zelvar_db(), "PRAGMA integrity_check;"), "ok");
  }
}
