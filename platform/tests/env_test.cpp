// The environment lock's exclusive hold: a change made, used and undone.
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testing/support.hpp"

TEST(EnvHold, ScopedChangesComeBackOnEveryPath) {
  zvtest::ScopedEnv keep;
  keep.set("ZV_ENV_HOLD", std::nullopt);
  {
    zv::env::ScopedVar v("ZV_ENV_HOLD", "inside");
    EXPECT_EQ(zv::env::get("ZV_ENV_HOLD"), "inside");  // the holder reads on
  }
  // The variable was unset before the scope, so undoing the change has to unset it again, not
  // leave it empty.
  EXPECT_FALSE(zv::env::get("ZV_ENV_HOLD"));
  zv::env::set("ZV_ENV_HOLD", "before");
  // The exception leaves the scope by unwinding, so the earlier value can only come back through
  // the destructor of v.
  EXPECT_THROW(
      {
        zv::env::ScopedVar v("ZV_ENV_HOLD", std::nullopt);
        EXPECT_FALSE(zv::env::get("ZV_ENV_HOLD"));
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(zv::env::get("ZV_ENV_HOLD"), "before");

  zvtest::TempDir dir;
  const auto here = std::filesystem::current_path();
  // The expected path is made canonical because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_THROW(
      {
        zv::env::ScopedDirectory d(dir.str());
        EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir.path));
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(std::filesystem::current_path(), here);
  // A constructor that throws gets no destructor call, so it must leave the working directory as
  // it was.
  EXPECT_THROW(zv::env::ScopedDirectory(dir / "missing"), std::system_error);
  EXPECT_EQ(std::filesystem::current_path(), here);
}

TEST(EnvHold, OtherChangersWaitWhileReadersGoOn) {
  zvtest::ScopedEnv keep;
  keep.keep("ZV_ENV_HOLD");
  std::atomic<bool> changed{false}, did_read{false};
  std::optional<std::string> read;
  // Declared outside the block because it can be joined only after v is gone: joined inside, it
  // would wait for the hold and the hold for it.
  std::thread other;
  {
    zv::env::ScopedVar v("ZV_ENV_HOLD", "held");
    other = std::thread([&] {
      read = zv::env::get("ZV_ENV_HOLD");  // a plain read is not held up
      did_read = true;
      zv::env::ScopedVar mine("ZV_ENV_HOLD", "second");
      changed = true;
    });
    // Waits at most about 10 s (1000 times 10 ms) for the plain read.
    for (int i = 0; i < 1000 && !did_read; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Gives the other thread time to reach its own ScopedVar, so that changed staying false means
    // that it waits there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(did_read.load());
    EXPECT_FALSE(changed.load());
    EXPECT_EQ(zv::env::get("ZV_ENV_HOLD"), "held");
  }
  other.join();
  EXPECT_TRUE(changed.load());
  EXPECT_EQ(read, "held");
}
