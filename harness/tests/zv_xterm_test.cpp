// zv_xterm hands its title and command to xterm as they are.
#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace {

// Puts a shell script named xterm first on PATH, so that the program's execvp finds it instead of
// a real terminal. The script writes its arguments one to a line into the file args, which args()
// reads back.
struct XtermStandin {
  zvtest::TempDir dir;
  zvtest::ScopedEnv env;
  XtermStandin() {
    zvtest::write_file(dir / "bin/xterm",
                       "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                           zvtest::shell_quote(dir / "args") + "\n",
                       true);
    env.set("PATH", (dir / "bin") + ":/usr/bin:/bin");
  }
  std::vector<std::string> args() { return zvtest::split_lines(zvtest::read_file(dir / "args")); }
};

TEST(ZvXterm, PassesTitleAndCommand) {
  struct Case {
    std::string args;
    std::vector<std::string> xterm;
  };
  // The shell removes the quotes before the program sees the words, so 't1/ a ' must arrive with
  // its last blank kept. With no options the script still creates its file, empty, hence the empty
  // list.
  const Case cases[] = {
      {"-T 'a b' -e bash -l", {"-T", "a b", "-e", "bash", "-l"}},
      {"-T 't1/ a '", {"-T", "t1/ a "}},
      {"-e sh -c 'echo -T'", {"-e", "sh", "-c", "echo -T"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    XtermStandin x;
    const auto r = zvtest::run_command(zvtest::shell_quote(ZV_XTERM_EXE) + " " + c.args);
    EXPECT_EQ(r.code, 0) << c.args << "\n" << r.out;
    EXPECT_EQ(x.args(), c.xterm) << c.args;
  }
}

TEST(ZvXterm, RefusesWhatItDoesNotKnow) {
  XtermStandin x;
  for (const char* args : {"-x", "-T", "-e", "-T a extra"}) {
    const auto r = zvtest::run_command(zvtest::shell_quote(ZV_XTERM_EXE) + " " + args + " 2>&1");
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_NE(r.out.find("Usage: zv_xterm [-T title] [-e program args...]"), std::string::npos);
  }
  // The script's redirection creates this file even without arguments, so its absence shows that
  // xterm was not started.
  EXPECT_FALSE(std::filesystem::exists(x.dir / "args"));
}

TEST(ZvXterm, NoXterm) {
  zvtest::TempDir dir;
  zvtest::ScopedEnv env;
  env.set("PATH", dir.str());
  const auto r = zvtest::run_command(zvtest::shell_quote(ZV_XTERM_EXE) + " -T t 2>&1");
  EXPECT_EQ(r.code, 127);
  EXPECT_NE(r.out.find("ERROR: zv_xterm cannot start xterm"), std::string::npos) << r.out;
}

}  // namespace
