#include "tools/feeder/fanrun.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "pass_line.hpp"
#include "support.hpp"

using namespace feeder_test;

namespace {

// Stand-ins for the feeder client and the job script. The client notes when
// each run starts and ends, so that overlapping runs would show, and fails,
// which must not stop the driver.
void stand_ins(const TempDir& dir, const std::string& pause) {
  write_file(dir / "tidemark",
             "#!/bin/sh\n"
             "echo \"start $4 $*\" >> log\n"
             "sleep " +
                 pause +
                 "\n"
                 "echo \"end $4\" >> log\n"
                 "echo \"client $4\"\n"
                 "exit 1\n",
             true);
  write_file(dir / "testopenlava.sh", "#!/bin/sh\nexit 0\n", true);
}

int run_in(const TempDir& dir, std::int64_t first, std::int64_t last) {
  if (chdir(dir.str().c_str()) != 0) return 98;
  return fanrun::run_passes(first, last, fanrun::server_host(), std::cout);
}

}  // namespace

TEST(Fanrun, RunsOnePassPerCounterValueEachToItsEnd) {
  TempDir dir;
  stand_ins(dir, "0.02");
  Forked child([&] { return run_in(dir, 3, 9); });
  ASSERT_EQ(child.wait_exit(), 0);
  child.output().drain();
  const auto& out = child.output().lines();

  std::string host = fanrun::server_host();
  ASSERT_EQ(out.size(), 2 * 7 + 1u) << child.output().text();
  for (int n = 3; n <= 9; ++n) {
    const std::string& running = out[2 * (n - 3)];
    auto pass = parse_pass_line(running);
    ASSERT_TRUE(pass.has_value()) << running;
    EXPECT_EQ(pass->address, host + ":22022");
    EXPECT_EQ(pass->counter, n);
    EXPECT_GE(pass->random, 0);
    EXPECT_LE(pass->random, 29);
    // The command's own output comes after its line and before the next.
    EXPECT_EQ(out[2 * (n - 3) + 1], "client " + std::to_string(n));
  }
  EXPECT_EQ(out.back(), "DONE");

  std::vector<std::string> log = split_lines(read_file(dir / "log"));
  ASSERT_EQ(log.size(), 2 * 7u);
  for (int n = 3; n <= 9; ++n) {
    EXPECT_EQ(log[2 * (n - 3)].rfind("start " + std::to_string(n) + " " + host +
                                         ":22022 bsub "
                                         "./testopenlava.sh " +
                                         std::to_string(n) + " ",
                                     0),
              0u)
        << log[2 * (n - 3)];
    EXPECT_EQ(log[2 * (n - 3) + 1], "end " + std::to_string(n));
  }
}

TEST(Fanrun, DrawsRandomNumbersBelowThirty) {
  TempDir dir;
  write_file(dir / "tidemark", "#!/bin/sh\n", true);
  Forked child([&] { return run_in(dir, 0, 299); });
  ASSERT_EQ(child.wait_exit(60s), 0);
  child.output().drain();
  std::vector<int> seen(30, 0);
  for (const auto& line : child.output().lines()) {
    if (line == "DONE") continue;
    auto pass = parse_pass_line(line);
    ASSERT_TRUE(pass.has_value()) << line;
    ASSERT_GE(pass->random, 0);
    ASSERT_LE(pass->random, 29);
    ++seen[static_cast<std::size_t>(pass->random)];
  }
  // 300 draws leave out one of 30 values only by a rare chance; a draw that
  // is stuck on one value would show here.
  int distinct = 0;
  for (int c : seen) distinct += c > 0;
  EXPECT_GE(distinct, 20);
}

TEST(Fanrun, ProgramStartsAtZeroWithThisHostsServer) {
  TempDir dir;
  stand_ins(dir, "0");
  Program p({FANRUN_BIN, "ignored", "args"}, {}, dir.str());
  ASSERT_TRUE(p.output().wait_for("client 1")) << p.output().text();
  auto first = parse_pass_line(p.output().lines().at(0));
  ASSERT_TRUE(first.has_value()) << p.output().text();
  EXPECT_EQ(first->address, fanrun::server_host() + ":22022");
  EXPECT_EQ(first->counter, 0);
  auto second = parse_pass_line(p.output().lines().at(2));
  ASSERT_TRUE(second.has_value()) << p.output().text();
  EXPECT_EQ(second->counter, 1);
}

// A driver that has set INT and TERM aside for itself (blocked, ignored)
// still starts its commands with both at their defaults, and with an empty
// standard input.
TEST(Fanrun, CommandsStartWithIntAndTermAtTheirDefaults) {
  TempDir dir;
  write_file(dir / "tidemark",
             "#!/bin/sh\n"
             "readlink /proc/self/fd/0 > stdin\n"
             "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > sigs\n",
             true);
  Forked child([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    return run_in(dir, 0, 0);
  });
  ASSERT_EQ(child.wait_exit(), 0);
  const unsigned long long bits = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  auto lines = split_lines(read_file(dir / "sigs"));
  ASSERT_EQ(lines.size(), 2u) << read_file(dir / "sigs");
  for (const auto& line : lines) {
    unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & bits, 0u) << line;
  }
  EXPECT_EQ(read_file(dir / "stdin"), "/dev/null\n");
}
