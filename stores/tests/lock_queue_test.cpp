/*
 * Drives the lock database on real files, with waits run on a replaced clock so that hours pass at
 * once. The table runlocks names the holder and queue lists the waiting tests with their start
 * times. The tests cover taking the lock, looking for later-queued tests, waiting and stealing,
 * then releasing and deleting the files, and end with two processes competing for one lock.
 * Several keep their own connection open beside the one that the tested call opens, to set up rows
 * and read the outcome.
 */
#include "stores/lock_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/tests/debug_lines.hpp"
#include "platform/clock.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;
using zv::sqlite::to_text;

namespace {

struct Lock {
  zvtest::TempDir tmp;
  std::string fname = tmp / "res";
  std::string file() const { return fname + ".lockdb"; }
  lock_queue::db_dat open() { return lock_queue::open_db(fname); }
  void queue(lock_queue::db_dat& d, std::int64_t test, std::int64_t start) {
    // REPLACE makes a second call for the same test overwrite its row, which the younger-test
    // check below relies on.
    d.db->run("INSERT OR REPLACE INTO queue (test_id,start_time,state) VALUES (?,?,'waiting');",
              {test, start});
  }
};

// A clock whose first one-second pause jumps to `jump` seconds after start.
struct JumpingClock {
  double t = 1.0e9;
  std::vector<double> sleeps;
  bool jumped = false;
  explicit JumpingClock(double jump) {
    // The hooks capture this, so the object must stay where it was built until its destructor
    // resets the clock.
    zv::clock::set_hooks({[this] { return t; },
                          [this, jump](double s) {
                            sleeps.push_back(s);
                            // The ten-second pause before queueing takes the other branch and
                            // merely advances the time; the jump waits for the first poll of
                            // exactly one second.
                            if (s == 1 && !jumped) {
                              jumped = true;
                              t = 1.0e9 + jump;
                            } else {
                              t += s;
                            }
                          }});
  }
  ~JumpingClock() { zv::clock::reset(); }
};

}  // namespace

TEST(LockQueue, GetLockTakesAFreeLockAndOnlyReadsAHeldOne) {
  Lock l;
  auto d = l.open();
  EXPECT_TRUE(lock_queue::get_lock(d, 7));
  const std::string before = zvtest::read_file(l.file());
  EXPECT_TRUE(lock_queue::get_lock(d, 7));
  EXPECT_FALSE(lock_queue::get_lock(d, 8));
  // The bytes are unchanged, so neither the holder's repeated request nor the refused one wrote to
  // the file.
  EXPECT_EQ(zvtest::read_file(l.file()), before);
  EXPECT_EQ(to_text(d.db->query("SELECT count(*) FROM runlocks;")[0][0]), "1");
  d.db->close();
}

TEST(LockQueue, AnyYoungerIgnoresItselfAndEqualStarts) {
  Lock l;
  auto d = l.open();
  l.queue(d, 1, 100);
  l.queue(d, 2, 100);
  l.queue(d, 3, 101);
  // Tests 1 and 2 start at exactly 100, which is not later, and 3 is the asking test itself, so
  // nobody counts.
  EXPECT_FALSE(lock_queue::any_younger(d, 100, 3));
  l.queue(d, 4, 150);
  l.queue(d, 5, 120);
  // Both 4 (start 150) and 5 (start 120) are later than 100; the answer is 5, the nearer start,
  // though 4 was queued first.
  EXPECT_EQ(lock_queue::any_younger(d, 100, 3), 5);
  EXPECT_FALSE(lock_queue::any_younger(d, 200, 3));
  l.queue(d, 1, 300);  // queued again: its row is replaced
  EXPECT_EQ(
      to_text(d.db->query("SELECT count(*), max(start_time) FROM queue WHERE test_id=1;")[0][1]),
      "300");
  // Five rows for five tests: queueing test 1 again added none.
  EXPECT_EQ(to_text(d.db->query("SELECT count(*) FROM queue;")[0][0]), "5");
  EXPECT_TRUE(lock_queue::set_state(d, 1, "done"));
  EXPECT_EQ(to_text(d.db->query("SELECT state FROM queue WHERE test_id=1;")[0][0]), "done");
}

TEST(LockQueue, WaitTurnTakesTheLockOrStepsAsideForALaterTest) {
  Lock l;
  {
    zv::clock::ScopedFake clock;
    EXPECT_TRUE(lock_queue::wait_turn(l.fname, 1));
    // Even a free lock costs one ten-second pause first. The row checked below shows that the
    // winner stays in the queue as "waiting".
    EXPECT_EQ(clock.sleeps(), std::vector<double>{10});
  }
  auto d = l.open();
  EXPECT_EQ(to_text(d.db->query("SELECT test_id||state FROM queue;")[0][0]), "1waiting");
  // A later test is queued already: step aside at once, without queueing.
  l.queue(d, 9, 2000000000);
  zv::clock::ScopedFake clock;
  EXPECT_FALSE(lock_queue::wait_turn(l.fname, 2));
  EXPECT_EQ(to_text(d.db->query("SELECT count(*) FROM queue WHERE test_id=2;")[0][0]), "0");
  d.db->close();
}

TEST(LockQueue, WaitTurnStealsOnlyAfterMoreThan36000Seconds) {
  Lock l;
  auto d = l.open();
  EXPECT_TRUE(lock_queue::get_lock(d, 1));
  for (auto [jump, stolen_after] : {std::pair(36000.0, 2u), {35999.0, 3u}}) {
    // Each round must start over, since the round before leaves test 2 both holding the lock and
    // queued.
    d.db->run("DELETE FROM runlocks; DELETE FROM queue;");
    d.db->run("INSERT INTO runlocks (test_id,run_lock) VALUES (1,'locked');");
    JumpingClock clock(jump);
    DebugLines log(0);
    EXPECT_TRUE(lock_queue::wait_turn(l.fname, 2));
    // 10 s before queueing, then one-second polls until the steal.
    EXPECT_EQ(clock.sleeps.size(), 1 + stolen_after) << jump;
    EXPECT_TRUE(log.has("INFO: (0) Attempting to steal lock at " + l.file())) << log.all();
    EXPECT_EQ(to_text(d.db->query("SELECT test_id FROM runlocks;")[0][0]), "2");
  }
  d.db->close();
}

TEST(LockQueue, ReleaseRetriesWithShrinkingPausesThenRemovesTheFiles) {
  Lock l;
  {
    auto d = l.open();
    lock_queue::get_lock(d, 4);
    d.db->close();
  }
  EXPECT_TRUE(lock_queue::release_lock(l.fname, 4));
  // SQLite opens an empty file as a database without tables, so the failure comes from the
  // statements, not from opening.
  zvtest::write_file(l.file(), "");  // a lock database without its tables
  zv::clock::ScopedFake clock;
  DebugLines log(0);
  EXPECT_FALSE(lock_queue::release_lock(l.fname, 4));
  std::vector<double> expect;
  // Eleven pauses, 1.0, 0.9 and so on down to 0.0; dividing by 10.0 gives the very doubles that
  // the exact comparison needs.
  for (int c = 10; c >= 0; --c) expect.push_back(c / 10.0);
  EXPECT_EQ(clock.sleeps(), expect);
  EXPECT_FALSE(fs::exists(l.file()));
}

TEST(LockQueue, MissingTablesMakeAnyYoungerRemoveTheFilesBeforeEachRetry) {
  Lock l;
  zvtest::write_file(l.file(), "");
  auto d = l.open();
  zv::clock::ScopedFake clock;
  DebugLines log(0);
  EXPECT_FALSE(lock_queue::any_younger(d, 0, 1));
  // d still has the removed file open, so all ten retries fail alike. A new open_db at the freed
  // path makes the tables again, as the calls on fresh show.
  EXPECT_EQ(clock.sleeps(), std::vector<double>(10, 5.0));
  EXPECT_TRUE(log.has("ERROR:  Failed to find younger locks for test with id 1, error: "));
  EXPECT_FALSE(fs::exists(l.file()));
  d.db->close();
  auto fresh = l.open();
  EXPECT_FALSE(lock_queue::any_younger(fresh, 0, 1));
  EXPECT_TRUE(lock_queue::get_lock(fresh, 1));
  fresh.db->close();
}

TEST(LockQueue, DeleteRemovesOnlyTheDatabasesOwnFiles) {
  Lock l;
  auto d = l.open();
  zvtest::write_file(l.file() + "-journal", "j");
  zvtest::write_file(l.file() + ".keep", "mine");
  fs::create_directory(l.file() + ".d");
  // It bears the name of one of the database's own files but is a directory, so deletion must pass
  // it by.
  fs::create_directory(l.file() + "-wal");
  lock_queue::delete_lock_db(d);
  EXPECT_FALSE(fs::exists(l.file()));
  EXPECT_FALSE(fs::exists(l.file() + "-journal"));
  EXPECT_EQ(zvtest::read_file(l.file() + ".keep"), "mine");
  EXPECT_TRUE(fs::is_directory(l.file() + ".d"));
  EXPECT_TRUE(fs::is_directory(l.file() + "-wal"));
  d.db->close();
}

TEST(LockQueue, GetLockWaitsOnAPlantedJournalAndLeavesIt) {
  Lock l;
  auto d = l.open();
  // The lock is taken before the journal is planted, so that only the second call has to wait.
  lock_queue::get_lock(d, 1);
  // First byte zero: SQLite itself takes it for no hot journal.
  zvtest::write_file(l.file() + "-journal", std::string(8, '\0'));
  zv::clock::ScopedFake clock;
  DebugLines log(0);
  // The holder still gets true after the full 1200 seconds: a journal that stays delays the answer
  // but does not change it.
  EXPECT_TRUE(lock_queue::get_lock(d, 1));
  EXPECT_NEAR(clock.slept(), 1200, 1e-3);
  EXPECT_TRUE(log.has("lock-queue:get-lock, waiting on journal"));
  EXPECT_TRUE(fs::exists(l.file() + "-journal"));
  d.db->close();
}

TEST(LockQueue, OfTwoRacingProcessesExactlyOneGetsTheLock) {
  Lock l;
  // Creating the tables beforehand leaves the two processes to race for the lock alone, not for
  // the set-up.
  l.open().db->close();
  auto statuses = zvtest::run_together(2, [&](int i) {
    zv::clock::ScopedFake clock;
    auto d = lock_queue::open_db(l.fname);
    bool got = lock_queue::get_lock(d, 100 + i);
    d.db->close();
    return got ? 10 : 20;
  });
  // Which process wins is open, so the exit codes are sorted; two 10s would mean that both got the
  // lock.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{10, 20}));
}
