// Dot-lock files between real processes.
#include "platform/dotlock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/clock.hpp"
#include "testing/support.hpp"

using zvtest::TempDir;

namespace fs = std::filesystem;

// Processes that increment a counter file under the lock never lose an
// increment.
TEST(DotLock, ExcludesOtherProcesses) {
  TempDir d;
  const std::string target = (d.path / "counter").string();
  std::ofstream(target) << 0;
  std::vector<int> statuses = zvtest::run_together(4, [&](int) {
    for (int i = 0; i < 25; ++i) {
      zv::dotlock::Options o;
      o.poll = 0.001;
      zv::dotlock::Guard g(target, o);
      if (!g.held()) return 2;
      int n = 0;
      std::ifstream(target) >> n;
      std::ofstream(target) << n + 1;
    }
    return 0;
  });
  for (int st : statuses) EXPECT_EQ(st, 0);
  int n = 0;
  std::ifstream(target) >> n;
  EXPECT_EQ(n, 100);
  EXPECT_FALSE(fs::exists(zv::dotlock::lock_path(target)));
}

TEST(DotLock, BreaksLocksOfDeadHoldersAndAfterTheBoundedWait) {
  zv::clock::ScopedFake clock;
  TempDir d;
  const std::string target = (d.path / "db").string();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);

  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::ofstream(zv::dotlock::lock_path(target)) << host << " " << dead << "\n";
  EXPECT_TRUE(zv::dotlock::obtain(target));
  EXPECT_TRUE(clock.sleeps().empty());
  zv::dotlock::release(target);
  EXPECT_FALSE(fs::exists(zv::dotlock::lock_path(target)));

  // A live holder (this test's parent, say) is waited for up to max_wait.
  std::ofstream(zv::dotlock::lock_path(target)) << host << " " << ::getppid() << "\n";
  zv::dotlock::Options o;
  o.poll = 0.5;
  o.max_wait = 5;
  EXPECT_TRUE(zv::dotlock::obtain(target, o));
  EXPECT_NEAR(clock.slept(), 5.0, 1e-9);
  // Not ours any more: release leaves a lock taken by somebody else alone.
  std::ofstream(zv::dotlock::lock_path(target)) << "otherhost 1\n";
  zv::dotlock::release(target);
  EXPECT_TRUE(fs::exists(zv::dotlock::lock_path(target)));
}

TEST(DotLock, UnwritableDirectoryGivesFalse) {
  EXPECT_FALSE(zv::dotlock::obtain("/nonexistent-dir-zv/x"));
}
