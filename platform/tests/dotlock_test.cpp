// Dot-lock files between real processes.
#include "platform/dotlock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/clock.hpp"
#include "platform/machine.hpp"
#include "testing/support.hpp"

using zvtest::TempDir;

namespace fs = std::filesystem;

namespace {

std::string this_host() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// A holder's tag of this machine.
std::string here(pid_t pid) {
  return this_host() + " " + std::to_string(pid) + " " + zv::machine_id();
}

pid_t dead_pid() {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  return dead;
}

// A lock file held by `tag`, last changed at `mtime` seconds since the epoch.
void place_lock(const std::string& target, const std::string& tag, double mtime) {
  const std::string lp = zv::dotlock::lock_path(target);
  std::ofstream(lp) << tag << "\n";
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, lp.c_str(), times, 0);
}

std::string lock_tag(const std::string& target) {
  return zvtest::read_file(zv::dotlock::lock_path(target));
}

}  // namespace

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

// Eight processes compete for one lock, each holding it longer than its
// age limit; now and then one of them leaves it behind by dying while it
// holds it, so that the others judge it stale together. Still only one at a
// time ever holds it.
TEST(DotLock, HoldersNeverOverlapAlsoWhenTheyBreakAStaleLockTogether) {
  TempDir d;
  const std::string target = (d.path / "shared").string();
  const std::string log = (d.path / "log").string();
  place_lock(target, this_host() + " " + std::to_string(dead_pid()), 1e9);
  const int procs = 8, rounds = 40;
  std::vector<int> statuses = zvtest::run_together(procs, [&](int) {
    zv::dotlock::Options o;
    o.poll = 0.0005;
    o.stale_after = 0.0001;
    o.max_wait = 1e6;
    for (int i = 0; i < rounds; ++i) {
      if (i % 8 == 7) {
        pid_t dying = ::fork();
        if (dying == 0) ::_exit(zv::dotlock::obtain(target, o) ? 0 : 2);
        int st = 0;
        ::waitpid(dying, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 3;
      }
      zv::dotlock::Guard g(target, o);
      if (!g.held()) return 2;
      std::ofstream(log, std::ios::app) << "in\n";
      ::usleep(200);
      std::ofstream(log, std::ios::app) << "out\n";
    }
    return 0;
  });
  for (int st : statuses) EXPECT_EQ(st, 0);
  auto lines = zvtest::split_lines(zvtest::read_file(log));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * procs * rounds));
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], i % 2 == 0 ? "in" : "out") << "line " << i;
}

TEST(DotLock, ADeadLocalHolderIsBrokenAtOnceALiveOneNever) {
  zv::clock::ScopedFake clock;
  TempDir d;
  const std::string target = (d.path / "db").string();

  place_lock(target, here(dead_pid()), zv::clock::now());
  EXPECT_TRUE(zv::dotlock::obtain(target));
  EXPECT_TRUE(clock.sleeps().empty());
  zv::dotlock::release(target);
  EXPECT_FALSE(fs::exists(zv::dotlock::lock_path(target)));

  // A dead pid of a holder of this host name on another boot, or of an
  // older tag without the machine, says nothing: the lock's age decides.
  for (const std::string& tag :
       {this_host() + " " + std::to_string(dead_pid()) + " another-boot:1",
        this_host() + " " + std::to_string(dead_pid())}) {
    place_lock(target, tag, zv::clock::now());
    const double before = clock.slept();
    EXPECT_TRUE(zv::dotlock::obtain(target)) << tag;
    EXPECT_GT(clock.slept(), before) << tag;
    zv::dotlock::release(target);
  }

  // A live holder (this test's parent) far older than the age limit keeps
  // its lock; the waiter gives up after its bounded wait.
  const std::string live = here(::getppid());
  place_lock(target, live, zv::clock::now() - 1000);
  zv::dotlock::Options o;
  o.poll = 0.5;
  o.max_wait = 5;
  const double before_live = clock.slept();
  EXPECT_FALSE(zv::dotlock::obtain(target, o));
  EXPECT_NEAR(clock.slept() - before_live, 5.0, 1e-9);
  EXPECT_EQ(lock_tag(target), live + "\n");
  // Not ours: release leaves it alone.
  zv::dotlock::release(target);
  EXPECT_EQ(lock_tag(target), live + "\n");
}

// A holder on another host cannot be checked: its lock is judged by its age
// on the injectable clock, and broken after the bounded wait at the latest.
TEST(DotLock, AHolderElsewhereIsJudgedByAge) {
  zv::clock::ScopedFake clock;
  TempDir d;
  const std::string target = (d.path / "db").string();
  zv::dotlock::Options o;
  o.poll = 0.5;
  o.stale_after = 10;
  o.max_wait = 5;

  place_lock(target, "otherhost 1", zv::clock::now() - 11);
  EXPECT_TRUE(zv::dotlock::obtain(target, o));
  EXPECT_TRUE(clock.sleeps().empty());
  zv::dotlock::release(target);

  place_lock(target, "otherhost 1", zv::clock::now() - 8);
  EXPECT_TRUE(zv::dotlock::obtain(target, o));
  // Stale by age after two and a half polls, before the wait ran out.
  EXPECT_NEAR(clock.slept(), 2.5, 1e-9);
  zv::dotlock::release(target);

  // No readable tag, young, and the clock does not move the file's age:
  // broken when the wait runs out.
  place_lock(target, "", zv::clock::now() + 100);
  const double before = clock.slept();
  EXPECT_TRUE(zv::dotlock::obtain(target, o));
  EXPECT_NEAR(clock.slept() - before, 5.0, 1e-9);
  zv::dotlock::release(target);
  EXPECT_FALSE(fs::exists(zv::dotlock::lock_path(target)));
}

TEST(DotLock, UnwritableDirectoryGivesFalse) {
  EXPECT_FALSE(zv::dotlock::obtain("/nonexistent-dir-zv/x"));
}
