// The interruptible wait: events posted before it, a background child's end,
// and the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "platform/clock.hpp"

namespace {

double real_seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(Waits, AnEventPostedBeforeTheWaitIsNotLost) {
  zv::clock::wait_for_event(0);  // take whatever came before this test
  zv::clock::post_event();
  bool got = false;
  EXPECT_LT(real_seconds([&] { got = zv::clock::wait_for_event(60); }), 1.0);
  EXPECT_TRUE(got);
  // Taken once: the next wait runs its time. Other parts of this test program
  // (a watch or a reaper an earlier test left running) may post events of their
  // own, so one of a few short waits must come back empty; an event that is
  // never taken would end every one of them.
  bool quiet = false;
  for (int i = 0; i < 20 && !quiet; ++i) quiet = !zv::clock::wait_for_event(0.01);
  EXPECT_TRUE(quiet);

  // Another thread sees the same event.
  zv::clock::post_event();
  bool other = false;
  std::thread([&] { other = zv::clock::wait_for_event(60); }).join();
  EXPECT_TRUE(other);
  EXPECT_TRUE(zv::clock::wait_for_event(60));
}

TEST(Waits, ABackgroundChildsEndEndsTheWait) {
  zv::clock::wait_for_event(0);
  common::SpawnRequest req;
  req.argv = {"sleep", "0.3"};
  const pid_t pid = common::spawn(req).pid;
  common::reap_in_background(pid);
  bool got = false;
  const double took = real_seconds([&] {
    // Other children of the test program may end too: wait until ours has.
    for (int i = 0; i < 50 && common::reaper_alive(pid).value_or(false); ++i)
      got = zv::clock::wait_for_event(60);
  });
  EXPECT_TRUE(got);
  EXPECT_LT(took, 2.0);
  EXPECT_GE(took, 0.2);
}

TEST(Waits, TheFakeClockServesTheWaitWithoutRealTime) {
  zv::clock::wait_for_event(0);
  zv::clock::ScopedFake fake;
  // A child or a watch an earlier test left may post an event of its own and
  // end a wait: a wait that nothing ended must come among a few.
  double before = 0;
  bool got = true;
  EXPECT_LT(real_seconds([&] {
              for (int i = 0; i < 20 && got; ++i) {
                before = zv::clock::now();
                got = zv::clock::wait_for_event(60);
              }
            }),
            1.0);
  EXPECT_FALSE(got);
  EXPECT_DOUBLE_EQ(zv::clock::now() - before, 60.0);
  // An event posted first ends it at once and moves the clock not at all.
  before = zv::clock::now();
  zv::clock::post_event();
  EXPECT_TRUE(zv::clock::wait_for_event(60));
  EXPECT_DOUBLE_EQ(zv::clock::now() - before, 0.0);
}
