// The notice of a database file's changes by another writer.
#include "platform/file_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A write by another thread ends the wait at once; writes to other files of
// the directory do not, and the wait ends at its bound.
TEST(FileWatch, AChangeOfTheFileOrItsLogEndsTheWaitOthersDoNot) {
  zvtest::TempDir dir;
  const std::string db = (dir.path / "monitor.db").string();
  zvtest::write_file(db, "x");
  for (const char* written : {"monitor.db", "monitor.db-wal"}) {
    zv::FileWatch watch(db);
    ASSERT_TRUE(watch.watching());
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      zvtest::write_file((dir.path / "other.db").string(), "y");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      zvtest::write_file((dir.path / written).string(), "z");
    });
    const auto t0 = Clock::now();
    EXPECT_TRUE(watch.wait(20)) << written;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10)) << written;
    writer.join();
  }
  zv::FileWatch watch(db);
  zvtest::write_file((dir.path / "other.db").string(), "y");
  const auto t0 = Clock::now();
  EXPECT_FALSE(watch.wait(0.3));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(290));
}

// A watch that gives one notice and is quiet until it is read: many writes
// give one notice, and once it is read the next write gives another. Any
// write to the directory counts, since the file may have changed meanwhile.
TEST(FileWatch, OneNoticeThenWatchedAgainOnceRead) {
  zvtest::TempDir dir;
  const std::string db = (dir.path / "7.db").string();
  zvtest::write_file(db, "x");
  zv::FileWatch watch(db, true);
  ASSERT_TRUE(watch.watching());
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) zvtest::write_file(db + "-wal", std::to_string(i));
    EXPECT_TRUE(watch.wait(20)) << round;
  }
  zvtest::write_file((dir.path / "other.db").string(), "y");
  EXPECT_TRUE(watch.wait(20));
  EXPECT_FALSE(watch.wait(0.2));
}

TEST(FileWatch, ADirectoryThatIsNotThereGivesNoWatchAndTheWaitIsAPause) {
  zv::FileWatch watch("/nonexistent-dir-of-zvtest/monitor.db");
  EXPECT_FALSE(watch.watching());
  const auto t0 = Clock::now();
  EXPECT_FALSE(watch.wait(0.1));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
}

}  // namespace
