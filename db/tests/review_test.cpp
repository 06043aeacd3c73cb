// Write-back and opening cases around failures: nothing a server wrote may
// be lost when one of the files refuses a write-back.
#include <gtest/gtest.h>

#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "db/sync.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"

using dbtest::ScratchArea;
using dbtest::sqlite3_cmd;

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
    // zelvar.db is opened once per process; each case here has its own area.
    db::zelvar_db.with([](db::dbdat& z) { z = {}; });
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
