// The step wrapper run as a program, started with an argument vector in a
// scratch directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/spawn.hpp"
#include "platform/clock.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using zvtest::read_file;
using zvtest::write_file;

struct Wrapper {
  zvtest::TempDir dir;
  // The wrapper's child, with the checker found on PATH.
  common::SpawnRequest request(const std::vector<std::string>& args) {
    common::SpawnRequest req;
    req.argv = {ZV_EZSTEP_EXE};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.cwd = dir.path.string();
    req.env = {{"PATH", fs::path(ZV_RULESIFT_EXE).parent_path().string() + ":/usr/bin:/bin"}};
    return req;
  }
  // The raw wait status.
  int run(const std::vector<std::string>& args) {
    return common::wait_status(common::spawn(request(args)).pid);
  }
  std::string file(const std::string& name) { return read_file(dir / name); }
};

int code_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

}  // namespace

TEST(ZvEzstep, ExitCodesAndTheLog) {
  Wrapper w;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string log;
  };
  const Case cases[] = {
      {{"s", "-", "true"}, 0, ""},
      {{"s", "prev", "sh -c 'echo out; echo err >&2; exit 3'"}, 3, "out\nerr\n"},
      // Words joined with blanks; the last run replaces the log.
      {{"s", "-", "echo", "two", "words"}, 0, "two words\n"},
      {{"s", "-", "no-such-command-here"}, 127, ""},
      // The line is the shell's: a list runs whole and ends with its status.
      {{"s", "-", "echo one; exit 3"}, 3, "one\n"},
      {{"s", "-", "false && echo no"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(code_of(w.run(c.args)), c.code);
    if (c.code != 127) {
      EXPECT_EQ(w.file("s.log"), c.log);
    } else {
      EXPECT_NE(w.file("s.log").find("no-such-command-here"), std::string::npos);
    }
  }
  EXPECT_EQ(code_of(w.run({"s", "-"})), 1);  // no command
}

TEST(ZvEzstep, RulesFile) {
  Wrapper w;
  write_file(w.dir / "s.rulesift", "warning ^warn\n");
  EXPECT_EQ(code_of(w.run({"s", "-", "sh -c 'echo warn: low; exit 5'"})), 2);
  EXPECT_NE(w.file("s.html").find("warn: low"), std::string::npos);
  // A rules file that the command itself writes is not used this time.
  EXPECT_EQ(code_of(w.run({"t", "-", "echo required never > t.rulesift"})), 0);
  EXPECT_FALSE(fs::exists(w.dir / "t.html"));
  EXPECT_EQ(code_of(w.run({"t", "-", "true"})), 1);
  EXPECT_TRUE(fs::exists(w.dir / "t.html"));
}

TEST(ZvEzstep, EndsBySignal) {
  Wrapper w;
  int st = w.run({"s", "-", "sh -c 'kill -TERM $$'"});
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGTERM);

  // A SIGTERM to the wrapper reaches the step, and ends both.
  const pid_t pid =
      common::spawn(w.request({"s", "-", "sh -c 'echo started; exec sleep 300'"})).pid;
  for (int i = 0; i < 3000 && w.file("s.log") != "started\n"; ++i) zv::clock::sleep(0.01);
  ::kill(pid, SIGTERM);
  st = common::wait_status(pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST(ZvEzstep, NamesAreNeverShellText) {
  Wrapper w;
  EXPECT_EQ(code_of(w.run({"s$(touch X)", "p$(touch Y)", "echo safe"})), 0);
  EXPECT_EQ(w.file("s$(touch X).log"), "safe\n");
  EXPECT_FALSE(fs::exists(w.dir / "X"));
  EXPECT_FALSE(fs::exists(w.dir / "Y"));
}
