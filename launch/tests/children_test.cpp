// The children of the launcher's units: their streams to files and pipes,
// and their own directory and environment while other threads change the
// process's environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "platform/env.hpp"
#include "testing/support.hpp"

using zvtest::read_file;
using zvtest::write_file;

TEST(LaunchChildren, StreamsToFilesAndFromPipesOrFiles) {
  zvtest::TempDir dir;
  const std::string log = dir / "zv_launch.log";
  // Text already in the log shows whether the child appends, as it does while replace is unset, or
  // starts the file afresh.
  write_file(log, "before\n");
  auto run = [&](common::SpawnRequest r) { return common::wait_status(common::spawn(r).pid); };
  common::SpawnRequest both;
  both.argv = common::shell_argv("echo out; echo err >&2; echo out2");
  // Both streams name one file. The lines must come out in the order written, with neither stream
  // overwriting the other.
  both.out = both.err = common::Stream::file;
  both.out_file = both.err_file = log;
  EXPECT_EQ(run(both), 0);
  EXPECT_EQ(read_file(log), "before\nout\nerr\nout2\n");

  both.replace = true;
  both.err_file = dir / "err.txt";
  EXPECT_EQ(run(both), 0);
  EXPECT_EQ(read_file(log), "out\nout2\n");
  EXPECT_EQ(read_file(dir / "err.txt"), "err\n");

  write_file(dir / "in.txt", "from a file\n");
  common::SpawnRequest cat;
  cat.argv = {"cat"};
  cat.in = common::Stream::file;
  cat.in_file = dir / "in.txt";
  cat.out = common::Stream::file;
  cat.out_file = dir / "copy.txt";
  EXPECT_EQ(run(cat), 0);
  EXPECT_EQ(read_file(dir / "copy.txt"), "from a file\n");

  // The output settings stay as they were, so this text is added after the first copy.
  cat.in = common::Stream::pipe;
  common::Spawned child = common::spawn(cat);
  const std::string text = "through a pipe\n";
  ASSERT_EQ(::write(child.in.get(), text.data(), text.size()), ssize_t(text.size()));
  // cat ends only at end of file, so the pipe must be closed before the wait, which would
  // otherwise not return.
  child.in.reset();
  EXPECT_EQ(common::wait_status(child.pid), 0);
  EXPECT_EQ(read_file(dir / "copy.txt"), "from a file\nthrough a pipe\n");

  cat.in = common::Stream::file;
  cat.in_file = dir / "missing";
  // The failure to open the input reaches the caller as an exception, not as a child's exit
  // status.
  EXPECT_THROW(common::spawn(cat), std::system_error);
}

TEST(LaunchChildren, EachChildSeesWhatItWasGivenWhileAnotherThreadSetsVariables) {
  zvtest::TempDir dir;
  zvtest::ScopedEnv env;
  env.keep("ZV_CHURN");
  const auto cwd = std::filesystem::current_path();
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread churn([&] {
    for (long i = 0; !stop; ++i) {
      zv::env::set("ZV_CHURN", std::string(i % 50, 'x'));
      // Values have 0 to 49 characters, so a longer reading could only be a damaged one.
      if (zv::env::get("ZV_CHURN").value_or("?").size() > 50) return;
      // The variable also vanishes at times, so children are started with it both set and unset in
      // the parent.
      if (i % 7 == 0) zv::env::set("ZV_CHURN", std::nullopt);
      rounds = i;
    }
  });
  // Failures are noted here rather than asserted in the loop: leaving the test with the thread
  // unjoined would end the whole program.
  std::string bad;
  for (int i = 0; i < 100 && bad.empty(); ++i) {
    const std::string sub = dir / ("d" + std::to_string(i));
    std::filesystem::create_directories(sub);
    common::SpawnRequest r;
    r.argv = common::shell_argv("printf '%s|%s|' \"$ZV_CHILD_VALUE\" \"${ZV_CHURN-unset}\"; pwd");
    // The request's ZV_CHURN must win over whatever the other thread has set; round 3 prints v3,
    // mine and its own directory.
    r.env = {{"ZV_CHILD_VALUE", "v" + std::to_string(i)}, {"ZV_CHURN", "mine"}};
    r.cwd = sub;
    r.out = common::Stream::file;
    r.out_file = sub + "/out";
    r.replace = true;
    if (common::wait_status(common::spawn(r).pid) != 0) bad = "status";
    std::string want =
        "v" + std::to_string(i) + "|mine|" + std::filesystem::canonical(sub).string() + "\n";
    if (read_file(sub + "/out") != want) bad = read_file(sub + "/out") + " instead of " + want;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(bad, "");
  // Shows that the other thread really was changing the variable.
  EXPECT_GT(rounds.load(), 0);
  // The directory given in each request must apply to the child alone.
  EXPECT_EQ(std::filesystem::current_path(), cwd);
}
