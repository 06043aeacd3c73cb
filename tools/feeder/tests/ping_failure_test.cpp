// The self-ping is pointed elsewhere here, in a forked child, since the
// program's own server always answers its own ping.
#include <gtest/gtest.h>
#include <nanomsg/reqrep.h>

#include <algorithm>

#include "support.hpp"
#include "platform/nn_socket.hpp"
#include "tools/feeder/tidemark_server.hpp"

using namespace feeder_test;

namespace {

int run_pinging(const std::string& port, const std::string& ping_port,
                std::chrono::milliseconds tick) {
  const char* argv[] = {"tidemark-server", port.c_str(), "10", "echo 1"};
  tidemark_server::StartOptions options;
  options.ping_host = "127.0.0.1";
  options.ping_port = ping_port;
  options.ping_tick = tick;
  setenv("QUEUE_CHK_DELAY", "0.05", 1);
  return tidemark_server::run(4, argv, options);
}

// The lines of the self-ping and the end of start-up, without those of the
// checker and the server, which come at their own pace.
std::vector<std::string> ping_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& l : lines)
    if (l.rfind("droop-val=", 0) != 0 && l.rfind("server ", 0) != 0 &&
        l.rfind("Running queue", 0) != 0 && l.rfind("connecting, got", 0) != 0)
      kept.push_back(l);
  return kept;
}

}  // namespace

namespace {
void check_foreign_answer(Output& output);
}  // namespace

TEST(SelfPing, AForeignAnswerEndsTheProgramWithAFailure) {
  // Both ports are candidates that another program may take first: then the
  // case starts again on new ones.
  for (int attempt = 0;; ++attempt) {
    std::string port = candidate_port(), other = candidate_port();
    // The ping connects before the foreign peer listens and gets through on a
    // reconnect; the ticks are long enough to keep waiting for that.
    Forked child([&] { return run_pinging(port, other, 1s); });
    {
      zv::nn::Socket foreign(NN_REP);
      try {
        foreign.bind("tcp://127.0.0.1:" + other);
      } catch (const zv::nn::SocketError& e) {
        if (e.code == EADDRINUSE && attempt < 20) continue;
        throw;
      }
      foreign.set_receive_timeout(5s);
      auto got = foreign.receive();
      if (!got && attempt < 20) {
        child.output().drain(1s);
        if (port_was_taken(child.output())) continue;
      }
      ASSERT_EQ(got, "ping");
      foreign.send("12345");
      ASSERT_EQ(child.wait_exit(), 1);
    }
    child.output().drain();
    check_foreign_answer(child.output());
    break;
  }
}

namespace {
void check_foreign_answer(Output& output) {
  std::vector<std::string> lines;
  for (const auto& l : ping_lines(output.lines()))
    if (l.rfind("still waiting after ", 0) != 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << output.text();
  EXPECT_EQ(lines[lines.size() - 2], "ping, failed: received key \"12345\"");
  EXPECT_EQ(lines.back(), "ping failed");
  EXPECT_EQ(output.text().find("timeout waiting for ping"), std::string::npos);
}
}  // namespace

TEST(SelfPing, NoAnswerWithinElevenTicksEndsTheProgramWithAFailure) {
  std::vector<std::string> lines;
  std::string other, text;
  for (int attempt = 0;; ++attempt) {
    std::string port = candidate_port();
    other = candidate_port();
    Forked child([&] { return run_pinging(port, other, 10ms); });
    // A peer that takes the request and never answers.
    zv::nn::Socket silent(NN_REP);
    try {
      silent.bind("tcp://127.0.0.1:" + other);
    } catch (const zv::nn::SocketError& e) {
      if (e.code == EADDRINUSE && attempt < 20) continue;
      throw;
    }
    ASSERT_EQ(child.wait_exit(), 1);
    child.output().drain();
    if (port_was_taken(child.output()) && attempt < 20) continue;
    lines = ping_lines(child.output().lines());
    text = text;
    break;
  }
  // The ping's first line races the short ticks: where it falls among the
  // wait lines is the scheduler's choice, but it comes before the call
  // trace, which waits for the ping to end.
  const std::string sending = "ping: sending string \"ping\", expecting ";
  auto send_line = std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(sending, 0) == 0; });
  ASSERT_NE(send_line, lines.end()) << text;
  EXPECT_LE(send_line - lines.begin(), 12) << text;
  lines.erase(send_line);
  ASSERT_EQ(lines.size(), 17u) << text;
  for (int i = 0; i <= 10; ++i)
    EXPECT_EQ(lines[i], "still waiting after " + std::to_string(i) + " seconds...");
  EXPECT_EQ(lines[11], "timeout waiting for ping");
  EXPECT_EQ(lines[13].rfind("0 message: ", 0), 0u) << lines[13];
  EXPECT_EQ(lines[14].rfind("exn=(", 0), 0u) << lines[14];
  EXPECT_EQ(lines[15], "ping failed to connect to 127.0.0.1:" + other);
  EXPECT_EQ(lines[16], "ping failed");
}
