// The consoles driven through a real pseudo-terminal, each run with HOME
// pointed at a fresh directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using zvtest::read_file;
using zvtest::TempDir;

const std::string old_prompt = "zelvar> ";
// The loop's own prompt names the current module, which the console sets to (guile-user) before it
// starts the loop.
const std::string new_prompt = "scheme@(guile-user)> ";
const std::string up_key = "\x1b[A";
// Ctrl-D ends the input only on an empty line, since Readline takes it as "delete a character"
// elsewhere; the tests send it right after a prompt.
const std::string end_of_input = "\x04";

// One run of a console on the slave side of a pseudo-terminal.
class Terminal {
 public:
  // env: variables to set (a value) or to remove (nothing).
  Terminal(const std::string& program, const std::map<std::string, std::optional<std::string>>& env,
           const fs::path& cwd) {
    // The child's environment is put together before the fork, which leaves the test program's own
    // untouched. A map lets a later value replace an inherited one instead of standing beside it.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Key sequences and bindings must not depend on who runs the tests. The caller's env comes
    // after these two and can still override them.
    vars["TERM"] = "xterm";
    vars["INPUTRC"] = "/dev/null";
    for (const auto& [k, v] : env) {
      if (v)
        vars[k] = *v;
      else
        vars.erase(k);
    }
    std::vector<std::string> strings;
    for (const auto& [k, v] : vars) strings.push_back(k + "=" + v);
    // These pointers reach into the elements of strings, so that vector must not change between
    // here and execve.
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};
    std::string dir = cwd.string();

    winsize ws{};
    // A wide window keeps the short test lines from wrapping, which would put control sequences
    // into text that expect looks for.
    ws.ws_row = 40;
    ws.ws_col = 200;
    // The child gets the slave side as controlling terminal and as its standard streams, so
    // Readline sees a terminal; the parent keeps the master side in fd_.
    pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      // The child leaves through _exit, so a failed start does not run the test program's exit
      // handlers. wait_exit then reports 126 for the directory and 127 for the program.
      if (chdir(dir.c_str()) != 0) _exit(126);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }

  ~Terminal() {
    // A set status_ means that wait_exit has collected the child; its pid may belong to another
    // process by now and must not be killed.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Waits until `text` appears after what earlier calls found.
  bool expect(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Text read by an earlier call is searched before more is awaited. As the search starts at
      // mark_, a prompt that was matched once cannot stand for the next one.
      auto at = output_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Gives up early when read_some fails for another reason than time, such as the program
      // having closed the terminal.
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
  }

  void send(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
      ssize_t n = write(fd_, keys.data() + done, keys.size() - done);
      // A failed write is not reported here; the caller notices it when the expected answer does
      // not come.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The exit status once the program has ended, nothing after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Output is read while waiting, because a program blocked on a full terminal buffer would
      // never get to its exit.
      read_some(20);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // The program may have written more just before it ended; this takes in what is left, so
        // that output() holds its last messages too.
        while (read_some(0)) {
        }
        // A signal gives 128 plus its number: a program ended by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
    }
    return std::nullopt;
  }

  const std::string& output() const { return output_; }

 private:
  // Adds one chunk to output_. False covers a timeout, the end of the stream and an error alike;
  // on Linux, reading the master side fails once the slave side is closed.
  bool read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
  // Offset in output_ just past the last match. It stays valid because output_ only grows.
  std::size_t mark_ = 0;
};

struct ConsoleCase {
  const char* program;
  std::string prompt;
};
const ConsoleCase consoles[] = {{PROMPTEL_OLD_BIN, old_prompt}, {PROMPTEL_BIN, new_prompt}};

// Types one line and waits for its result and the next prompt.
void enter(Terminal& t, const std::string& line, const std::string& result,
           const std::string& prompt) {
  // The Enter key sends a carriage return. The terminal echoes the typed line, so result must not
  // occur in line, or the echo alone would satisfy the first check. A failed check leaves only
  // this function, not the calling test.
  t.send(line + "\r");
  ASSERT_TRUE(t.expect(result)) << "no " << result << " after " << line << " in:\n" << t.output();
  ASSERT_TRUE(t.expect(prompt)) << t.output();
}

}  // namespace

TEST(Consoles, ShowValuesReportErrorsAndListNamesWithApropos) {
  for (const auto& c : consoles) {
    TempDir home;
    Terminal t(c.program, {{"HOME", home.path.string()}}, home.path);
    ASSERT_TRUE(t.expect(c.prompt)) << c.program << ":\n" << t.output();
    enter(t, "(+ 40 2)", "$1 = 42", c.prompt);
    // The prompt must come back unchanged after the error: the console sets on-error to report, so
    // the loop does not enter the debugger, whose prompt differs.
    enter(t, "(car 1)", "Wrong type argument", c.prompt);
    // The typed name is cut short on purpose: "string-append" can then come only from the answer,
    // not from the echo.
    enter(t, "(apropos \"string-app\")", "string-append", c.prompt);
    // Still $2, since neither the error nor apropos yielded a value to number.
    enter(t, "(string-append \"still \" \"going\")", "$2 = \"still going\"", c.prompt);
    t.send(end_of_input);
    EXPECT_EQ(t.wait_exit(), 0) << t.output();
  }
}

TEST(Consoles, EndOfInputAtTheFirstPromptEndsWithStatusZero) {
  for (const auto& c : consoles) {
    TempDir home;
    Terminal t(c.program, {{"HOME", home.path.string()}}, home.path);
    ASSERT_TRUE(t.expect(c.prompt)) << t.output();
    t.send(end_of_input);
    EXPECT_EQ(t.wait_exit(), 0) << c.program << ":\n" << t.output();

    Terminal e(c.program, {{"HOME", home.path.string()}}, home.path);
    ASSERT_TRUE(e.expect(c.prompt)) << e.output();
    // The loop hands back the arguments of exit, here (3), and their first integer becomes the
    // status; the end of input above leaves an empty list, hence 0.
    e.send("(exit 3)\r");
    EXPECT_EQ(e.wait_exit(), 3) << e.output();
  }
}

TEST(Consoles, LinesAreRecalledInTheNextRunAndEachConsoleKeepsItsOwnHistory) {
  // The four runs share this home and build on each other's files, so their order matters.
  TempDir home;
  const std::map<std::string, std::optional<std::string>> env{{"HOME", home.path.string()}};
  {
    Terminal t(PROMPTEL_OLD_BIN, env, home.path);
    ASSERT_TRUE(t.expect(old_prompt)) << t.output();
    enter(t, "(+ 1110 1)", "$1 = 1111", old_prompt);
    t.send(end_of_input);
    // The history is written only after the loop ends, so the exit must be seen before the file is
    // read.
    ASSERT_EQ(t.wait_exit(), 0);
  }
  EXPECT_NE(read_file(home.path / ".zelvar_history").find("(+ 1110 1)"), std::string::npos);
  {
    Terminal t(PROMPTEL_OLD_BIN, env, home.path);
    ASSERT_TRUE(t.expect(old_prompt)) << t.output();
    t.send(up_key);
    ASSERT_TRUE(t.expect("(+ 1110 1)")) << t.output();
    t.send("\r");
    ASSERT_TRUE(t.expect("$1 = 1111")) << t.output();
    ASSERT_TRUE(t.expect(old_prompt)) << t.output();
    t.send(end_of_input);
    ASSERT_EQ(t.wait_exit(), 0);
  }
  {
    // promptel has no history yet: Up recalls nothing.
    Terminal t(PROMPTEL_BIN, env, home.path);
    ASSERT_TRUE(t.expect(new_prompt)) << t.output();
    // Had the other console's history been loaded, Up would put (+ 1110 1) before the line typed
    // next, and 1110 would show in the output.
    t.send(up_key);
    enter(t, "(+ 2 2)", "$1 = 4", new_prompt);
    EXPECT_EQ(t.output().find("1110"), std::string::npos) << t.output();
    t.send(end_of_input);
    ASSERT_EQ(t.wait_exit(), 0);
  }
  {
    Terminal t(PROMPTEL_BIN, env, home.path);
    ASSERT_TRUE(t.expect(new_prompt)) << t.output();
    // Also covers the other loading order: promptel reads its history after the line-editing input
    // is set up, promptel-old before it.
    t.send(up_key + "\r");
    ASSERT_TRUE(t.expect("$1 = 4")) << t.output();
    ASSERT_TRUE(t.expect(new_prompt)) << t.output();
    t.send(end_of_input);
    ASSERT_EQ(t.wait_exit(), 0);
  }
  std::string quarn = read_file(home.path / ".quarn.history");
  std::string old = read_file(home.path / ".zelvar_history");
  EXPECT_NE(quarn.find("(+ 2 2)"), std::string::npos);
  EXPECT_EQ(quarn.find("1110"), std::string::npos);
  EXPECT_EQ(old.find("(+ 2 2)"), std::string::npos);
}

TEST(Consoles, PromptelOldWithoutHomeKeepsItsHistoryInTheStartDirectory) {
  TempDir dir;
  fs::create_directory(dir.path / "start");
  // HOME is removed rather than emptied, which makes the path fall back to the directory the
  // program starts in.
  Terminal t(PROMPTEL_OLD_BIN, {{"HOME", std::nullopt}}, dir.path / "start");
  ASSERT_TRUE(t.expect(old_prompt)) << t.output();
  enter(t, "(+ 20 3)", "$1 = 23", old_prompt);
  // Moving away at the prompt does not move the history file.
  t.send("(chdir \"..\")\r");
  // chdir shows no value, so the next prompt is the only sign that it has run.
  ASSERT_TRUE(t.expect(old_prompt)) << t.output();
  t.send(end_of_input);
  ASSERT_EQ(t.wait_exit(), 0) << t.output();
  EXPECT_NE(read_file(dir.path / "start" / ".zelvar_history").find("(+ 20 3)"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / ".zelvar_history"));
}

TEST(Consoles, AHistoryFileThatCannotBeUsedIsReportedAndTheConsoleGoesOn) {
  TempDir home;
  // A directory in the file's place makes both reading and writing fail, also for root, whom
  // permission bits would not stop. A missing file would not do, as it passes for an empty
  // history.
  fs::create_directory(home.path / ".zelvar_history");
  Terminal t(PROMPTEL_OLD_BIN, {{"HOME", home.path.string()}}, home.path);
  // Must be awaited before the prompt: the history is loaded first, and expect does not look
  // behind its last match.
  ASSERT_TRUE(t.expect("WARNING: cannot read the history file")) << t.output();
  ASSERT_TRUE(t.expect(old_prompt)) << t.output();
  enter(t, "(+ 1 1)", "$1 = 2", old_prompt);
  t.send(end_of_input);
  EXPECT_TRUE(t.expect("WARNING: cannot save the history file")) << t.output();
  // The failed save is only a warning and leaves the status of the loop as it was.
  EXPECT_EQ(t.wait_exit(), 0) << t.output();
}
