/*
 * Checks the clock under a fake, where sleeps return at once and only move the time, and without
 * one, where they really pause. The fake rules for the life of its ScopedFake object, in other
 * threads too, so each test that needs fixed times makes its own.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace ck = zv::clock;

TEST(Clock, FakeClockMovesOnlyWithSleepsAndAdvance) {
  auto wall_start = std::chrono::steady_clock::now();
  {
    ck::ScopedFake fake(1000.25);
    EXPECT_DOUBLE_EQ(ck::now(), 1000.25);
    EXPECT_EQ(ck::now_seconds(), 1000);
    EXPECT_EQ(ck::now_ms(), 1000250);
    ck::sleep(3600);  // an hour, at once
    ck::sleep(0.5);
    EXPECT_DOUBLE_EQ(ck::now(), 1000.25 + 3600.5);
    fake.advance(10);
    // advance() moves the time but does not count as sleep: now() is 4610.75 while slept() stays
    // at 3600.5.
    EXPECT_DOUBLE_EQ(ck::now(), 1000.25 + 3610.5);
    EXPECT_DOUBLE_EQ(fake.slept(), 3600.5);
    EXPECT_EQ(fake.sleeps(), (std::vector<double>{3600, 0.5}));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - wall_start, std::chrono::seconds(5));
  // The real clock is back.
  EXPECT_NEAR(ck::now(), static_cast<double>(std::time(nullptr)), 5.0);
}

TEST(Clock, SleepersInOtherThreadsSeeTheFakeClock) {
  ck::ScopedFake fake(0);
  std::thread t([] {
    for (int i = 0; i < 10; ++i) ck::sleep(30);
  });
  // The join makes sure that all ten sleeps of 30 are done before the time is read.
  t.join();
  EXPECT_DOUBLE_EQ(ck::now(), 300);
}

TEST(Clock, RealSleepPauses) {
  auto start = std::chrono::steady_clock::now();
  ck::sleep(0.05);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}
