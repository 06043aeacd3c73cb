#include "runs/db_watch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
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

// The database's files as they are, but for the last step of each commit to
// a file below a given directory (the log's sync in the write-ahead log's
// mode, the journal's deletion in the rollback journal's), which waits until
// it is released: a commit that a loaded disk makes slow. Made the default
// while it lives, for the connections opened meanwhile.
class HeldCommits {
 public:
  explicit HeldCommits(std::string dir) : dir_(std::move(dir)) {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "zvtest-held-commits";
    vfs_.xOpen = &HeldCommits::open;
    vfs_.xDelete = &HeldCommits::remove;
    current_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~HeldCommits() {
    release();
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
    current_ = nullptr;
  }
  HeldCommits(const HeldCommits&) = delete;
  HeldCommits& operator=(const HeldCommits&) = delete;

  void hold() {
    std::lock_guard lock(m_);
    holding_ = true;
    reached_ = false;
  }
  // Waits at most `seconds` for a commit to reach its held step.
  bool reached(double seconds) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return reached_; });
  }
  void release() {
    {
      std::lock_guard lock(m_);
      holding_ = false;
    }
    cv_.notify_all();
  }

 private:
  static bool ends_with(const char* name, const char* end) {
    const std::size_t n = std::strlen(name), e = std::strlen(end);
    return n >= e && std::strcmp(name + n - e, end) == 0;
  }
  void wait_if_held(const char* name) {
    std::unique_lock lock(m_);
    if (!holding_ || std::strncmp(name, dir_.c_str(), dir_.size()) != 0) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !holding_; });
  }
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
    HeldCommits& h = *current_;
    const int rc = h.real_->xOpen(h.real_, name, file, flags, out);
    if (rc == SQLITE_OK && name && file->pMethods && ends_with(name, "-wal")) {
      std::lock_guard lock(h.m_);
      h.log_methods_ = *file->pMethods;
      h.real_sync_ = file->pMethods->xSync;
      h.log_names_[file] = name;
      h.log_methods_.xSync = &HeldCommits::sync;
      file->pMethods = &h.log_methods_;
    }
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    HeldCommits& h = *current_;
    std::string name;
    {
      std::lock_guard lock(h.m_);
      name = h.log_names_[file];
    }
    h.wait_if_held(name.c_str());
    return h.real_sync_(file, flags);
  }
  static int remove(sqlite3_vfs*, const char* name, int sync_dir) {
    HeldCommits& h = *current_;
    if (ends_with(name, "-journal")) h.wait_if_held(name);
    return h.real_->xDelete(h.real_, name, sync_dir);
  }

  static inline HeldCommits* current_ = nullptr;
  std::string dir_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods log_methods_{};
  int (*real_sync_)(sqlite3_file*, int) = nullptr;
  std::map<sqlite3_file*, std::string> log_names_;
  std::mutex m_;
  std::condition_variable cv_;
  bool holding_ = false, reached_ = false;
};

}  // namespace

// A commit whose sync takes longer than the watch's looks after the notice
// of its first pages (seen on a loaded disk) is still seen: the watch looks
// for as long as the writer is in the middle of it, and not only because it
// also looks once in a while (here it does not).
TEST(RunDbWatch, ACommitSlowerThanTheLooksAfterItsFirstPagesIsSeen) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    zvtest::TempDir dir;
    const std::string path = dir / "7.db";
    HeldCommits held(dir.str());
    auto db = zv::sqlite::Connection::open(path);
    db->busy_timeout(5000);
    db->exec(wal ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                 : "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;");
    db->exec(
        "CREATE TABLE tests (id INTEGER PRIMARY KEY, run_id INTEGER, testname TEXT, state TEXT);"
        "INSERT INTO tests VALUES (1, 7, 'a', 'RUNNING'), (2, 7, 'b', 'RUNNING');");
    runs::RunDbWatch watch(path, 7, 0);
    ASSERT_TRUE(watch.watching());

    held.hold();
    std::thread writer([&] { db->run("UPDATE tests SET state='COMPLETED' WHERE id=1;"); });
    EXPECT_TRUE(held.reached(30));
    // Many more looks than the watch makes after one notice (25).
    const long from = watch.looks();
    for (int i = 0; i < 1000 && watch.looks() < from + 60; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(watch.looks(), from + 60) << "the watch stopped looking while a commit was held";
    held.release();
    writer.join();
    EXPECT_TRUE(posted_reaches(watch, 1));
    EXPECT_EQ(watch.take_changes().ended, std::vector<std::string>{"a"});
  }
}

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
