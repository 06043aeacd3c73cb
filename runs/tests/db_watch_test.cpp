#include "runs/db_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.hpp"
#include "platform/sqlite.hpp"
#include "testing/support.hpp"

namespace {

using zv::sqlite::Cell;

// Waits for the watch's count to reach n, for at most ten seconds.
bool posted_reaches(const runs::RunDbWatch& w, long n) {
  for (int i = 0; i < 1000 && w.posted() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return w.posted() >= n;
}

}  // namespace

// A test that leaves the running states wakes a waiting thread; a change
// that leaves the set of running tests as it was posts nothing. With the
// write-ahead log the change is seen though only the log has it.
TEST(RunDbWatch, ATestThatEndsWakesTheWaiter) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    zvtest::TempDir dir;
    const std::string path = dir / "7.db";
    auto db = zv::sqlite::Connection::open(path);
    db->busy_timeout(5000);
    if (wal) db->exec("PRAGMA journal_mode = WAL;");
    db->exec(
        "CREATE TABLE tests (id INTEGER PRIMARY KEY, run_id INTEGER, testname TEXT, state TEXT);"
        "INSERT INTO tests VALUES (1, 7, 'a', 'RUNNING'), (2, 7, 'b', 'RUNNING'),"
        " (3, 8, 'c', 'RUNNING');");
    runs::RunDbWatch watch(path, 7);
    ASSERT_TRUE(watch.watching());
    zv::clock::wait_for_event(0);  // what was posted before is no news

    db->run("INSERT INTO tests VALUES (4, 7, 'd', 'NOT_STARTED');");
    db->run("UPDATE tests SET state='COMPLETED' WHERE id=3;");  // another run's test
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(watch.posted(), 0);

    const std::int64_t wal_before = zvtest::read_file(path).size();
    db->run("UPDATE tests SET state='COMPLETED' WHERE id=1;");
    EXPECT_TRUE(zv::clock::wait_for_event(30));
    EXPECT_TRUE(posted_reaches(watch, 1));
    // The watch names the test that ended; one that starts is a change too.
    auto changes = watch.take_changes();
    EXPECT_EQ(changes.ended, std::vector<std::string>{"a"});
    EXPECT_EQ(changes.changed, std::vector<std::string>{"a"});
    db->run("UPDATE tests SET state='LAUNCHED' WHERE id=4;");
    EXPECT_TRUE(posted_reaches(watch, 2));
    changes = watch.take_changes();
    EXPECT_TRUE(changes.ended.empty());
    EXPECT_EQ(changes.changed, std::vector<std::string>{"d"});
    if (wal) {
      EXPECT_EQ(static_cast<std::int64_t>(zvtest::read_file(path).size()), wal_before)
          << "the main file changed: the log was checkpointed";
    }
  }
}

TEST(RunDbWatch, NoDirectoryNoWatch) {
  runs::RunDbWatch watch("/nonexistent/dir/1.db", 1);
  EXPECT_FALSE(watch.watching());
}

// Two tests end and two others start in one commit: the set {1,4} becomes
// {2,3}, of the same size and the same sum of ids, and still wakes the watch.
TEST(RunDbWatch, ASetOfTheSameSizeAndSumIsAChange) {
  zvtest::TempDir dir;
  const std::string path = dir / "7.db";
  auto db = zv::sqlite::Connection::open(path);
  db->busy_timeout(5000);
  db->exec(
      "CREATE TABLE tests (id INTEGER PRIMARY KEY, run_id INTEGER, testname TEXT, state TEXT);"
      "INSERT INTO tests VALUES (1, 7, 'a', 'RUNNING'), (2, 7, 'b', 'NOT_STARTED'),"
      " (3, 7, 'c', 'NOT_STARTED'), (4, 7, 'd', 'RUNNING');");
  runs::RunDbWatch watch(path, 7);
  ASSERT_TRUE(watch.watching());
  db->run(
      "UPDATE tests SET state=CASE id WHEN 1 THEN 'COMPLETED' WHEN 4 THEN 'COMPLETED' "
      "ELSE 'RUNNING' END;");
  EXPECT_TRUE(posted_reaches(watch, 1));
}
