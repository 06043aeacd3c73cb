// oprelay: the command started detached with its output in $TARGETHOST_LOGF,
// and the ssh form for another machine through a stand-in ssh.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/support.hpp"

using zvtest::shell_quote;

namespace {

// The env text lands unquoted in front of the program as shell assignments, so callers quote the
// values themselves; stderr is merged so that error messages show up in out.
zvtest::CommandResult oprelay(const std::string& env, const std::string& args) {
  return zvtest::run_command(env + " " + shell_quote(ZV_OPRELAY_EXE) + " " + args + " 2>&1");
}

// Polls because the command runs detached and may write after oprelay has returned. It gives up
// after 200 tries of 20 ms, about 4 s, and returns the last text read either way, so the caller's
// own checks report a time-out.
std::string wait_for_text(const std::string& path, const std::string& text) {
  std::string got;
  for (int i = 0; i < 200; ++i) {
    got = zvtest::read_file(path);
    if (got.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

}  // namespace

TEST(Oprelay, StartsTheCommandDetachedWithItsOutputInTheLog) {
  zvtest::TempDir dir;
  auto none = oprelay("", "");
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.out.find("Usage: oprelay"), std::string::npos) << none.out;
  auto bad = oprelay("", "/nonexistent/program x");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("ERROR: oprelay cannot run /nonexistent/program x"), std::string::npos)
      << bad.out;

  const std::string log = dir / "s.log";
  // Text already in the log must survive, which shows that output is appended.
  zvtest::write_file(log, "before\n");
  // The word after the script becomes $0, hence "started" in the output. "done" goes to stderr and
  // comes last, so finding it shows that both streams reach the log and the first line is
  // complete.
  auto ok = oprelay("TARGETHOST_LOGF=" + shell_quote(log),
                    "sh -c 'echo \"$0 sid=$(ps -o sid= -p $$) pid=$$\"; echo done >&2' started");
  EXPECT_EQ(ok.code, 0) << ok.out;
  const std::string text = wait_for_text(log, "done");
  EXPECT_EQ(text.rfind("before\nstarted sid=", 0), 0u) << text;
  EXPECT_NE(text.find("done\n"), std::string::npos) << text;
  // It leads a session of its own.
  const auto sid = text.substr(text.find("sid=") + 4, text.find(" pid=") - text.find("sid=") - 4);
  const auto pid = text.substr(text.find("pid=") + 4,
                               text.find('\n', text.find("pid=")) - text.find("pid=") - 4);
  // A session leader's session id equals its pid. Comparing as numbers ignores the blanks ps may
  // pad the sid with.
  EXPECT_EQ(std::stol(sid), std::stol(pid)) << text;
}

TEST(Oprelay, AnotherMachineIsReachedThroughSsh) {
  zvtest::TempDir dir;
  const std::string rec = dir / "ssh.args";
  zvtest::write_file(
      dir.path / "bin" / "ssh",
      "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\n' \"$w\"; done > " + shell_quote(rec) + "\n",
      true);
  // The blank in the name makes the check below fail if the remote cd is not quoted.
  const std::string work = dir / "work dir";
  std::filesystem::create_directories(work);
  auto r = zvtest::run_command("cd " + shell_quote(work) +
                               " && PATH=" + shell_quote((dir.path / "bin").string()) +
                               ":$PATH TARGETHOST=otherbox " + shell_quote(ZV_OPRELAY_EXE) +
                               " zelvar -server otherbox 'it'\"'\"'s' 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string got = wait_for_text(rec, "otherbox\ncd");
  EXPECT_EQ(got, "-n\n-o\nBatchMode=yes\n--\notherbox\ncd '" + work +
                     "' && 'zelvar' '-server' 'otherbox' 'it'\\''s'\n")
      << got;
  // What is not a host name never reaches ssh.
  std::filesystem::remove(rec);
  // In turn: a leading dash that ssh would take as an option, a blank, and a shell separator.
  for (const char* host : {"-oProxyCommand=touch x", "a b", "host;id"}) {
    auto bad = zvtest::run_command("cd " + shell_quote(work) +
                                   " && PATH=" + shell_quote((dir.path / "bin").string()) +
                                   ":$PATH TARGETHOST=" + shell_quote(host) + " " +
                                   shell_quote(ZV_OPRELAY_EXE) + " true 2>&1");
    EXPECT_EQ(bad.code, 1) << host;
    EXPECT_NE(bad.out.find("is not a host name"), std::string::npos) << bad.out;
  }
  EXPECT_FALSE(std::filesystem::exists(rec));
}
