// The ^C handlers in a small program that installs one.
#include <gtest/gtest.h>

#include <string>

#include "testing/support.hpp"

namespace {

struct Ended {
  std::string out;
  int status = -1;
  double done_after = -1;  // seconds from the first INT to the end
};

// Starts the program, sends INT once it is ready (and again 1 s later when
// asked), and times its end.
Ended interrupt(const std::string& mode, bool twice) {
  const std::string script =
      "exec 2>&1; " + zvtest::shell_quote(ZV_TEST_INTERRUPT) + " " + mode +
      " > out.$$ 2>&1 & pid=$!; "
      "for i in $(seq 100); do grep -q ready out.$$ 2>/dev/null && break; sleep 0.05; done; "
      "t0=$(date +%s.%N); kill -INT $pid; " +
      (twice ? std::string("sleep 1; kill -INT $pid; ") : std::string()) +
      "wait $pid; st=$?; t1=$(date +%s.%N); cat out.$$; rm -f out.$$; "
      "echo \"status $st\"; echo \"took $(echo \"$t1 - $t0\" | bc)\"";
  zvtest::TempDir dir;
  const auto r = zvtest::run_command("cd " + zvtest::shell_quote(dir.str()) + " && " + script);
  Ended run;
  run.out = r.out;
  for (const auto& line : zvtest::split_lines(r.out)) {
    if (line.rfind("status ", 0) == 0) run.status = std::stoi(line.substr(7));
    if (line.rfind("took ", 0) == 0) run.done_after = std::stod(line.substr(5));
  }
  return run;
}

}  // namespace

TEST(Interrupt, ServerHandlerEndsAfterThreeSecondsWithStatusFour) {
  const Ended r = interrupt("http", true);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("ready\nERROR: Received ^C, attempting clean exit. Please be patient and "
                       "wait a few seconds before hitting ^C again.\n       Done.\n"),
            std::string::npos)
      << r.out;
  // The second INT changed nothing: one ERROR line, the end still 3 s on.
  EXPECT_EQ(r.out.find("ERROR: Received ^C", r.out.find("ERROR: Received ^C") + 1),
            std::string::npos)
      << r.out;
  EXPECT_GE(r.done_after, 2.9) << r.out;
  EXPECT_LT(r.done_after, 4.5) << r.out;
}

TEST(Interrupt, NanomsgClientHandlerEndsWithNothingPending) {
  const Ended r = interrupt("nmsg", false);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("       Done.\n"), std::string::npos) << r.out;
  EXPECT_GE(r.done_after, 2.9) << r.out;
  EXPECT_LT(r.done_after, 4.5) << r.out;
}

// A reply on its way when ^C comes: the "eat response" thread takes it off
// the connection, and the process still ends after 3 s with status 4.
TEST(Interrupt, NanomsgClientHandlerTakesTheReplyOnItsWay) {
  const Ended r = interrupt("nmsg-pending " + zvtest::candidate_port(), false);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("reply taken"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("reply left"), std::string::npos) << r.out;
  EXPECT_GE(r.done_after, 2.9) << r.out;
  EXPECT_LT(r.done_after, 4.5) << r.out;
}
