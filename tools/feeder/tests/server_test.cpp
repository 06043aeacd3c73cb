/*
 * Runs the server binary as a child process and checks it from outside, by its replies, its
 * printed lines and its exit status. Cases that talk to it start it on a port of its own and wait
 * for the self-ping's success line before sending requests. The queue checker measures at its own
 * pace, so replies that depend on a measurement are polled for. A "quit" request ends the server,
 * so it comes last on each one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"

using namespace feeder_test;

namespace {

const std::string usage_1 = "Usage: tidemark-server port target_queue_length command";
const std::string usage_2 =
    "       where command is a script or program that gives an integer on stdout of current queue "
    "length";

// A queue-length command that prints whatever the file "len" holds and
// notes each run in the file "runs".
std::string queue_script(const TempDir& dir, const std::string& len) {
  write_file(dir / "len", len);
  std::string script = dir / "qlen.sh";
  write_file(script,
             "#!/bin/sh\necho run >> '" + (dir / "runs") + "'\ncat '" + (dir / "len") + "'\n",
             true);
  return script;
}

struct Server {
  Server(const std::string& port, const std::string& target, const std::string& cmd,
         const std::string& check_delay)
      : program({TIDEMARK_SERVER_BIN, port, target, cmd}, {{"QUEUE_CHK_DELAY", check_delay}}) {}
  bool ready() { return program.output().wait_for("ping, success: received"); }
  Program program;
};

// Asks until the reply is `want` (the checker may not have measured yet).
std::string ask_until(const std::string& port, const std::string& text, const std::string& want) {
  // Up to 200 tries with 20 ms between them, about 4 seconds plus the requests themselves. The
  // last reply is returned even without a match, so the caller's comparison shows what came
  // instead.
  std::string last;
  for (int i = 0; i < 200; ++i) {
    last = ask(port, text).value_or("<no answer>");
    if (last == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return last;
}

}  // namespace

TEST(TidemarkServer, AnswersFromTheCurrentMeasurementUntilQuit) {
  TempDir dir;
  const std::string script = queue_script(dir, "100 jobs\n");
  // The fourth argument is ignored.
  Listening l = start_listening(
      [&](const std::string& port) {
        return std::vector<std::string>{TIDEMARK_SERVER_BIN, port, "100", script, "extra"};
      },
      {{"QUEUE_CHK_DELAY", "0.05"}});
  const std::string port = l.port;
  Program& p = *l.program;
  // The expected id is that of the child started here, so a reply from some other process would
  // not match.
  ASSERT_TRUE(p.output().wait_for("ping, success: received \"" + std::to_string(p.pid()) + "\""))
      << p.output().text();
  // A length of 100 with a target of 100 gives 49.5; before the first measurement the reply says
  // 0, hence the polling.
  EXPECT_EQ(ask_until(port, "job17", "49.5 hello job17 you waited 49.5 seconds"),
            "49.5 hello job17 you waited 49.5 seconds");

  // Only "quit" itself quits, and only a leading "ping" pings.
  std::string pid = std::to_string(p.pid());
  EXPECT_EQ(ask(port, "pingpong"), pid);
  EXPECT_EQ(ask(port, "ping"), pid);
  // A trailing space, a cut-off word, capitals and an empty message are all ordinary; the empty
  // one leaves two spaces in a row.
  for (const char* ordinary : {"quit ", "pin", "PING", ""})
    EXPECT_EQ(ask(port, ordinary),
              std::string("49.5 hello ") + ordinary + " you waited 49.5 seconds");

  // A new measurement changes the answer.
  write_file(dir / "len", "  101\n");
  // One job more, 101 instead of 100, raises the wait from 49.5 to 50.
  EXPECT_EQ(ask_until(port, "job18", "50 hello job18 you waited 50 seconds"),
            "50 hello job18 you waited 50 seconds");

  EXPECT_EQ(ask(port, "quit"), "Ok, quitting");
  EXPECT_EQ(p.wait_exit(), 0);
  // Output is read from the pipe only on demand, so the rest must be fetched before the lines are
  // examined.
  p.output().drain();
  const auto& lines = p.output().lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Running queue feeder with port=" + port + ", command=" + (dir / "qlen.sh"));
  EXPECT_EQ(lines[1], "connecting, got: 1");
  std::string all = p.output().text();
  EXPECT_NE(all.find("\nserver starting\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\ndroop-val=49.5\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\ndroop-val=50\n"), std::string::npos) << all;
  // Nobody else spoke during start-up, so the self-ping came first.
  EXPECT_NE(all.find("\nserver received: ping, count=0\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\nping: sending string \"ping\", expecting " + pid + "\n"), std::string::npos)
      << all;
}

TEST(TidemarkServer, WaitsZeroBeforeTheFirstMeasurementAndEndsWhileItRuns) {
  Listening l = start_listening(
      [](const std::string& port) {
        // The command prints nothing for 30 seconds, so no measurement can finish during the test
        // and the wait stays 0.
        return std::vector<std::string>{TIDEMARK_SERVER_BIN, port, "10", "sleep 30; echo 1"};
      },
      {{"QUEUE_CHK_DELAY", "0.05"}});
  const std::string port = l.port;
  Program& p = *l.program;
  ASSERT_TRUE(p.output().wait_for("ping, success")) << p.output().text();
  EXPECT_EQ(ask(port, "abc"), "0 hello abc you waited 0 seconds");
  EXPECT_EQ(ask(port, "quit"), "Ok, quitting");
  // Two seconds is far below the command's 30, so this fails if quitting waits for the command to
  // end.
  EXPECT_EQ(p.wait_exit(2s), 0);
}

TEST(TidemarkServer, WaitsThirtyWhenTheMeasurementIsNoNumber) {
  // Plain text, no output, a failing status without output, and digits followed by letters, which
  // must not be read as 12.
  for (const char* cmd : {"echo abc", "true", "exit 3", "echo 12abc"}) {
    Listening l = start_listening(
        [&](const std::string& port) {
          return std::vector<std::string>{TIDEMARK_SERVER_BIN, port, "10", cmd};
        },
        {{"QUEUE_CHK_DELAY", "0.05"}});
    const std::string port = l.port;
    Program& p = *l.program;
    ASSERT_TRUE(p.output().wait_for("ping, success")) << p.output().text();
    // Seeing the report first tells a failed measurement from an unfinished one, for which the
    // wait would still be 0.
    ASSERT_TRUE(p.output().wait_for("droop-val=#f")) << cmd << "\n" << p.output().text();
    EXPECT_EQ(ask_until(port, "x", "30 hello x you waited 30 seconds"),
              "30 hello x you waited 30 seconds")
        << cmd;
  }
}

TEST(TidemarkServer, MeasuresAgainAfterTheCheckInterval) {
  TempDir fast_dir, slow_dir;
  const std::string fast_script = queue_script(fast_dir, "1"),
                    slow_script = queue_script(slow_dir, "1");
  Listening fast = start_listening(
      [&](const std::string& port) {
        return std::vector<std::string>{TIDEMARK_SERVER_BIN, port, "100", fast_script};
      },
      {{"QUEUE_CHK_DELAY", "0.05"}});
  // Unset: the default pause of 30 seconds.
  Listening slow = start_listening(
      [&](const std::string& port) {
        return std::vector<std::string>{TIDEMARK_SERVER_BIN, port, "100", slow_script};
      },
      {{"QUEUE_CHK_DELAY", ""}});
  ASSERT_TRUE(fast.output().wait_for("ping, success")) << fast.output().text();
  ASSERT_TRUE(slow.output().wait_for("ping, success")) << slow.output().text();
  // With pauses of 0.05 seconds at most about 20 runs fit in this second; asking for 5 leaves
  // slack for a slow machine. The slow server must show its first run alone, as the next is 30
  // seconds away.
  std::this_thread::sleep_for(1s);
  EXPECT_GE(split_lines(read_file(fast_dir / "runs")).size(), 5u);
  EXPECT_EQ(split_lines(read_file(slow_dir / "runs")).size(), 1u);
}

TEST(TidemarkServer, ChecksItsArgumentsAndEndsWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    bool number_message;
  };
  const Case cases[] = {
      {{}, false},
      {{"22022", "100"}, false},
      {{"22022", "abc", "echo 1"}, true},
      {{"22022", "0", "echo 1"}, true},
      {{"22022", "-5", "echo 1"}, true},
      {{"22022", "10x", "echo 1"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TIDEMARK_SERVER_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Program p(argv);
    EXPECT_EQ(p.wait_exit(), 0);
    p.output().drain();
    std::vector<std::string> want{usage_1, usage_2};
    // The message comes before the usage, so "10x" expects three lines and a missing command only
    // two. Comparing the whole list also catches extra output.
    if (c.number_message) want.insert(want.begin(), "queuelen must be a number");
    EXPECT_EQ(p.output().lines(), want) << argv.size();
  }
}

TEST(TidemarkServer, StopsWithAnErrorWhenThePortCannotBeBound) {
  Listening l = start_listening(
      [](const std::string& port) {
        return std::vector<std::string>{TIDEMARK_SERVER_BIN, port, "10", "echo 1"};
      },
      {{"QUEUE_CHK_DELAY", "0.05"}});
  const std::string port = l.port;
  Program& first = *l.program;
  ASSERT_TRUE(first.output().wait_for("ping, success")) << first.output().text();

  // Started directly, because start_listening would move on to a new port when this one is taken.
  Program second({TIDEMARK_SERVER_BIN, port, "10", "echo 1"}, {{"QUEUE_CHK_DELAY", "0.05"}});
  auto status = second.wait_exit();
  ASSERT_TRUE(status.has_value());
  // Death by a signal passes too, since it is reported as 128 plus the signal number.
  EXPECT_NE(*status, 0);
  second.output().drain();
  // This still works after the drain, as wait_for first searches the lines already read.
  EXPECT_TRUE(second.output().wait_for("ERROR: cannot bind tcp://*:" + port + ": Address"))
      << second.output().text();
  EXPECT_EQ(second.output().text().find("droop-val"), std::string::npos);

  // The first one is untouched.
  EXPECT_EQ(ask(port, "quit"), "Ok, quitting");
  EXPECT_EQ(first.wait_exit(), 0);

  Program bad({TIDEMARK_SERVER_BIN, "notaport", "10", "echo 1"});
  status = bad.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(bad.output().wait_for("ERROR: cannot bind tcp://*:notaport")) << bad.output().text();
}
