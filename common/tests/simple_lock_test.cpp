#include "common/simple_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/clock.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

void write_lock(const std::string& path, const std::string& content, double mtime) {
  std::ofstream(path) << content;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

TEST(SimpleFileLock, FreeLockIsTakenWithTheKey) {
  TempDir dir;
  zv::clock::ScopedFake fake;
  std::string path = dir / "summary.lock";
  EXPECT_TRUE(common::simple_file_lock(path));
  EXPECT_EQ(read_file(path), common::simple_lock_key() + "\n");
  // Taken by an exclusive create: no pause, and no file of its own left.
  EXPECT_EQ(fake.sleeps(), std::vector<double>{});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_NE(common::simple_lock_key().find("-" + std::to_string(::getpid())), std::string::npos);
  // Held now: a second attempt, even by the same process, finds a young lock.
  EXPECT_FALSE(common::simple_file_lock(path));
}

TEST(SimpleFileLock, ExpiryDecidesOverAForeignLock) {
  struct Case {
    double age, expire;
    bool taken;
  } cases[] = {{10, 300, false}, {301, 300, true}, {300, 300, false}, {6, 5, true}};
  for (const auto& c : cases) {
    TempDir dir;
    zv::clock::ScopedFake fake;
    std::string path = dir / "x.lock";
    write_lock(path, "otherhost-99\n", zv::clock::now() - c.age);
    EXPECT_EQ(common::simple_file_lock(path, c.expire), c.taken) << c.age;
    EXPECT_EQ(read_file(path), c.taken ? common::simple_lock_key() + "\n" : "otherhost-99\n");
  }
}

TEST(SimpleFileLock, StaleLockThatCannotBeRemovedGivesFalse) {
  TempDir dir;
  zv::clock::ScopedFake fake;
  // Something in the lock's place that unlink cannot remove, for any user.
  std::string path = dir / "x.lock";
  std::filesystem::create_directory(path);
  write_lock(path + "/inside", "", zv::clock::now() - 1000);
  write_lock(path, "", zv::clock::now() - 1000);
  EXPECT_FALSE(common::simple_file_lock(path));
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(SimpleFileLock, ReleaseRemovesAnyHoldersLock) {
  TempDir dir;
  std::string path = dir / "x.lock";
  write_lock(path, "otherhost-99\n", 1.7e9);
  common::simple_file_release_lock(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NO_THROW(common::simple_file_release_lock(path));
}

TEST(SimpleFileLock, TwoRacingProcessesGetExactlyOneLock) {
  TempDir dir;
  for (int round = 0; round < 5; ++round) {
    std::string path = dir / ("race" + std::to_string(round) + ".lock");
    int winners = 0;
    for (int st : run_together(4, [&](int) { return common::simple_file_lock(path) ? 1 : 0; })) {
      ASSERT_GE(st, 0);
      winners += st;
    }
    EXPECT_EQ(winners, 1) << "round " << round;
  }
}

// A process that stalls between finding the lock stale and taking it over,
// while another takes the same stale lock: the first finds a young lock when
// it goes on, and leaves it to its holder.
TEST(SimpleFileLock, AStalledTakeoverOfAStaleLockLeavesTheNewHolder) {
  TempDir dir;
  const std::string path = dir / "x.lock";
  write_lock(path, "otherhost-99\n", zv::clock::now() - 1000);
  int judged[2], taken[2];
  ASSERT_EQ(::pipe(judged), 0);
  ASSERT_EQ(::pipe(taken), 0);
  // A bounded wait for one byte on fd.
  auto wait_for = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char ch;
    return ::poll(&p, 1, 30000) == 1 && ::read(fd, &ch, 1) == 1;
  };
  const std::vector<int> statuses = run_together(2, [&](int i) {
    if (i == 0) {
      common::simple_lock_before_takeover = [&] {
        (void)!::write(judged[1], "j", 1);
        wait_for(taken[0]);
      };
      return common::simple_file_lock(path) ? 1 : 0;
    }
    if (!wait_for(judged[0])) return 9;
    const bool got = common::simple_file_lock(path);
    (void)!::write(taken[1], "t", 1);
    return got ? 2 : 0;
  });
  for (int fd : {judged[0], judged[1], taken[0], taken[1]}) ::close(fd);
  EXPECT_EQ(statuses, (std::vector<int>{0, 2}));
  const std::string holder = read_file(path);
  EXPECT_NE(holder, "otherhost-99\n");
  EXPECT_NE(holder.find('-'), std::string::npos) << holder;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1);
}
