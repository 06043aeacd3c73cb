/*
 * Runs real child processes to check command execution, shell quoting, liveness checks, child
 * listing and process records. The command functions return raw wait statuses, while run_n_wait
 * returns a decoded result with a normal flag and a code. Commands they start in the background
 * may be left to a reaper, and the child listing test has to wait for it. Children started by the
 * tests themselves are collected before the test ends, by waitpid or by process::alive, because a
 * leftover child would appear in a later listing.
 */
#include "common/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/spawn.hpp"
#include "platform/clock.hpp"
#include "testing/support.hpp"

using namespace zvtest;

// POSIX leaves this declaration to the program. start passes it on so that children get the same
// environment.
extern char** environ;

namespace {

using common::CmdResult;

// Starts a program, searched for in PATH, and returns without waiting. The caller must collect the
// child.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  // The pointers refer to the strings in argv, which outlive the call. posix_spawnp takes
  // non-const pointers but does not change the text, and it needs the null pointer added below to
  // find the end.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of -1, so any non-zero result is a failure.
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0)
    throw std::runtime_error("spawn failed");
  return pid;
}

// Returns the state letter of a process, or '?' if it cannot be read. In a line such as "4711
// (sleep) S 1" the letter stands two characters after the closing parenthesis. The search runs
// from the end because the program name may itself contain a parenthesis. A missing file leaves
// the string empty and also ends in '?'.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  auto p = s.rfind(')');
  return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

// Waits for at most 500 * 10 ms = 5 seconds and then returns without an error. It only looks at
// the state, so the child remains to be collected.
void wait_for_zombie(pid_t pid) {
  for (int i = 0; i < 500 && proc_state(pid) != 'Z'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(CmdRunToList, LinesAndRawStatus) {
  struct Case {
    const char* cmd;
    std::vector<std::string> lines;
    // Raw wait status with the exit code in the second byte: exit 3 gives 3 * 256 = 768. 127 is
    // the shell's code for a command it cannot find.
    int status;
  } cases[] = {
      {"true", {}, 0},
      {"exit 1", {}, 256},
      {"echo a; echo; exit 3", {"a", ""}, 768},
      {"printf 'x\\ny'", {"x", "y"}, 0},  // last line without newline
      {"no-such-command-here 2>/dev/null", {}, 127 * 256},
  };
  for (const auto& c : cases) {
    CmdResult r = common::cmd_run_to_list(c.cmd);
    EXPECT_EQ(r.lines, c.lines) << c.cmd;
    EXPECT_EQ(r.status, c.status) << c.cmd;
  }
}

TEST(CmdRunToList, ChildReadingStandardInputSeesEndOfFile) {
  // cat returns only at end of file, so a child that inherited an open input would hang here. The
  // read after it then fails and prints eof.
  CmdResult r = common::cmd_run_to_list("cat; if read x; then echo got; else echo eof; fi");
  EXPECT_EQ(r.lines, std::vector<std::string>{"eof"});
}

// A pipe holds a limited amount, and a child blocks once it is full. Reading one stream to its end
// before the other would therefore leave both sides waiting, so the two must be drained together.
TEST(CmdRunWithStderr, MegabytesOnBothStreamsDoNotStall) {
  // Fills the error pipe first while the output pipe is still open, then
  // the other way round.
  auto r = common::cmd_run_with_stderr_to_list(
      "yes err | head -n 400000 >&2; yes out | head -n 400000; yes err | head -n 10 >&2");
  // One element holds the whole error text and 400000 hold the output lines. Each "err" with its
  // newline is 4 bytes and 400000 + 10 were written, so the first element has 1600040 bytes.
  ASSERT_EQ(r.size(), 400001u);
  EXPECT_EQ(r[0].size(), 400010u * 4);
  EXPECT_EQ(r[1], "out");
  EXPECT_EQ(r.back(), "out");

  auto c = common::shell_capture("yes e | head -c 3000000 >&2; yes o | head -c 3000000; exit 5");
  EXPECT_EQ(c.err.size(), 3000000u);
  // "o" and its newline take 2 bytes, so 3000000 bytes make 1500000 lines.
  EXPECT_EQ(c.lines.size(), 1500000u);
  EXPECT_EQ(c.status, 5 * 256);
}

TEST(CmdRunWithStderr, ErrorTextFirstThenLines) {
  using V = std::vector<std::string>;
  // The error text is one unsplit element with its newline kept, while output lines lose theirs.
  // Without error text no empty element is put in front, as the exit 4 case shows.
  EXPECT_EQ(common::cmd_run_with_stderr_to_list("echo a; echo oops >&2; echo b"),
            (V{"oops\n", "a", "b"}));
  EXPECT_EQ(common::cmd_run_with_stderr_to_list("echo only >&2"), V{"only\n"});
  EXPECT_EQ(common::cmd_run_with_stderr_to_list("exit 4"), V{});
  // With arguments the program runs directly: nothing is split or expanded.
  EXPECT_EQ(common::cmd_run_with_stderr_to_list("printf", {"%s|\n", "a b", "$HOME"}),
            (V{"a b|", "$HOME|"}));
  // Started directly, there is no shell to turn a missing program into status 127, so the failure
  // arrives as an exception.
  EXPECT_THROW(common::cmd_run_with_stderr_to_list("/no/such/program", {"x"}), std::system_error);
}

TEST(CmdRunProcEachLine, ResultsAndFailures) {
  auto ok = common::cmd_run_proc_each_line("printf '1\\n22\\n333'",
                                           [](const std::string& l) { return l.size(); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::size_t>{1, 2, 3}));

  int calls = 0;
  testing::internal::CaptureStdout();
  // The callback throws on the second of 100000 lines. Exactly two calls are expected, so reading
  // is abandoned with nearly the whole output unread.
  auto failed = common::cmd_run_proc_each_line("seq",
                                               [&](const std::string& l) {
                                                 if (++calls == 2)
                                                   throw std::runtime_error("bad line " + l);
                                                 return l;
                                               },
                                               {"1", "100000"});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls, 2);
  // The exception does not leave the function: the caller gets an empty result, and the report
  // names the command with its arguments and the exception's text.
  EXPECT_NE(out.find("ERROR:  Failed to run command: seq 1 100000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("exn="), std::string::npos);
  EXPECT_NE(out.find("bad line 2"), std::string::npos);

  testing::internal::CaptureStdout();
  // A program that cannot be started ends in the same kind of report, not in an exception.
  auto missing = common::cmd_run_proc_each_line("/no/such/program",
                                                [](const std::string& l) { return l; }, {"a"});
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(missing);
  EXPECT_NE(out.find("ERROR:  Failed to run command: /no/such/program a\n"), std::string::npos);
}

TEST(CmdRunProcEachLineAlt, NonZeroStatusGivesNothing) {
  auto id = [](const std::string& l) { return l; };
  // Both lines arrive before the status is known, yet they are discarded once the command ends
  // with 2.
  EXPECT_FALSE(common::cmd_run_proc_each_line_alt("echo a; echo b; exit 2", id));
  auto r = common::cmd_run_proc_each_line_alt("echo a; echo b", id);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "b"}));
}

TEST(PortHelpers, StreamsToLines) {
  std::istringstream empty;
  int calls = 0;
  // An empty stream gives an empty list and no callback, which differs from a null stream, where
  // there is no list.
  auto r = common::port_proc_to_list(&empty, [&](const std::string& l) {
    ++calls;
    return l;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(common::port_to_list(nullptr));
  std::istringstream two("a\nb");
  EXPECT_EQ(*common::port_to_list(&two), (std::vector<std::string>{"a", "b"}));
  std::istringstream raw("x\ny\n");
  // Unlike the line readers, this one keeps the newlines; at the end of the stream it returns an
  // empty string.
  EXPECT_EQ(common::conservative_read(raw), "x\ny\n");
  EXPECT_EQ(common::conservative_read(raw), "");
}

TEST(ShellQuote, ShellReadsBackEveryWordExactly) {
  const std::vector<std::string> words = {
      "plain", "a b",        "it's", "$(echo hi)", "`id`",  "\"q\"",     "",      "*",
      "a\\b",  "x;rm -rf y", "-n",   "tab\there",  "$HOME", "new\nline", "!bang", "~"};
  for (const auto& w : words) {
    auto r = common::shell_capture("printf '%s' " + common::shell_quote(w));
    std::string joined;
    // The output was split at newlines, so the lines are joined again before comparing. A word
    // added to the list must not end in a newline, because that one would be lost in the split.
    for (std::size_t i = 0; i < r.lines.size(); ++i) joined += (i ? "\n" : "") + r.lines[i];
    EXPECT_EQ(joined, w) << common::shell_quote(w);
  }
  // A word without characters special to the shell is returned without quotes.
  EXPECT_EQ(common::shell_quote("/usr/bin:x,y"), "/usr/bin:x,y");
  // printf repeats its format for each argument, so the words come out on one line, each followed
  // by a bar.
  auto r = common::cmd_run_to_list("printf '%s|' " + common::shell_join(words));
  ASSERT_EQ(r.lines.size(), 2u);  // the one word with a newline splits the output
}

TEST(RunNWait, PollsEveryTwoSecondsAndReportsTheEnd) {
  zv::clock::ScopedFake fake;
  auto end = common::run_n_wait("sleep 0.2; exit 3");
  EXPECT_TRUE(end.normal);
  EXPECT_EQ(end.code, 3);
  EXPECT_GT(end.pid, 0);
  // The fake clock lists the sleeps requested. Their number depends on how long the child really
  // runs, so only their length is checked.
  for (double s : fake.sleeps()) EXPECT_EQ(s, 2.0);

  // $$ is the shell's own id, so sh kills itself. The code is then the signal number, not an exit
  // code.
  auto killed = common::run_n_wait("sh", std::vector<std::string>{"-c", "kill -9 $$"});
  EXPECT_FALSE(killed.normal);
  EXPECT_EQ(killed.code, 9);

  testing::internal::CaptureStderr();
  auto shown = common::run_n_wait("true", std::vector<std::string>{"a", "b"}, "RUN: ");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shown.normal);
  EXPECT_EQ(err, "RUN: truea b\n");
}

TEST(ProcessAlive, ChildrenOthersAndUnusedIds) {
  pid_t child = start({"sleep", "30"});
  EXPECT_TRUE(process::alive(child));
  ::kill(child, SIGKILL);
  // kill returns before the child has necessarily ended; asking at once could still find it
  // running.
  wait_for_zombie(child);
  // For an own child that has ended, alive also collects it, so its exit status cannot be read
  // afterwards.
  EXPECT_FALSE(process::alive(child));
  int st;
  EXPECT_EQ(::waitpid(child, &st, WNOHANG), -1);  // already collected

  EXPECT_TRUE(process::alive(::getppid()));  // not our child: through /proc
  pid_t gone = start({"true"});
  ::waitpid(gone, &st, 0);
  EXPECT_FALSE(process::alive(gone));
}

TEST(ProcessChildren, ListsRealChildrenOnly) {
  // Earlier tests' background commands may still wait for the reaper.
  for (int i = 0; i < 1000 && common::reaper_pending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The listing must contain exactly the two children started below, so one still waiting for the
  // reaper would break the comparison. The loop above allows 1000 * 10 ms = 10 seconds.
  ASSERT_EQ(common::reaper_pending(), 0u);
  pid_t a = start({"sleep", "30"});
  pid_t b = start({"sleep", "30"});
  std::vector<pid_t> seen;
  auto ids = process::children([&](pid_t p) { seen.push_back(p); });
  // Both sides are sorted because the order of the ids is not part of what is checked. The
  // callback must see the same ids as the returned list.
  std::sort(ids.begin(), ids.end());
  std::vector<pid_t> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);
  for (pid_t p : {a, b}) {
    ::kill(p, SIGKILL);
    int st;
    ::waitpid(p, &st, 0);
  }
}

TEST(ProcessSubPids, TreeListedLastDescendantFirst) {
  // Only numbers in parentheses are ids; the digits in job7 and a2 belong to names. The ids are
  // read from left to right and then reversed, so 10, 11, 12, 13 becomes 13, 12, 11, 10 and
  // descendants come before their ancestors.
  EXPECT_EQ(process::parse_pstree({"job7(4711)---sleep(4712)"}), (std::vector<pid_t>{4712, 4711}));
  EXPECT_EQ(process::parse_pstree({"sh(10)-+-a2(11)", "       `-b(12)---{b}(13)"}),
            (std::vector<pid_t>{13, 12, 11, 10}));

  TempDir dir;
  std::string script = dir / "job7";
  {
    // The inner block closes the stream, so the script is completely written before it is started.
    std::ofstream f(script);
    f << "#!/bin/sh\nsleep 30 &\nwait\n";
  }
  ::chmod(script.c_str(), 0755);
  pid_t job = start({script});
  std::vector<pid_t> ids;
  // The script needs a moment to start its sleep, so the tree is polled for up to 300 * 10 ms = 3
  // seconds until it has two members.
  for (int i = 0; i < 300; ++i) {
    ids = process::get_sub_pids(job);
    if (ids.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.back(), job);
  EXPECT_NE(ids.front(), job);
  ::kill(ids.front(), SIGKILL);
  // With the sleep killed, the script's wait returns and the job ends by itself, so the waitpid
  // below does not last 30 seconds.
  int st;
  ::waitpid(job, &st, 0);
}

// Asking whether a process is alive must never collect another child.
TEST(ProcessAlive, NoProcessIdCollectsNobodysChild) {
  // To waitpid, 0 means any child in the caller's process group and -1 means any child, so passing
  // these ids on would collect this one.
  for (pid_t id : {0, -1}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and does not flush buffered output copied from the parent,
    // which would otherwise appear twice.
    if (child == 0) ::_exit(3);
    // Let it end, so that a wait on any child would collect it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(process::alive(id)) << id;
    int st = 0;
    EXPECT_EQ(::waitpid(child, &st, 0), child) << "alive(" << id << ") collected the child";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
  }
}

// A process record names one process: a running one is not gone, an ended
// one is (also before it is collected), and so is a re-used id, told by its
// start time; a record of another host is never known to be gone.
TEST(ProcessRecord, TellsAnEndedProcessFromARunningOne) {
  TempDir dir;
  const process::Record me = process::this_process();
  EXPECT_GT(me.start, 0u);
  // The machine field has a boot part and a PID namespace part around a colon; the variants below
  // replace one side at a time.
  EXPECT_NE(me.machine.find(':'), std::string::npos) << me.machine;
  EXPECT_FALSE(process::gone(me));
  ASSERT_TRUE(process::write_test_process_file(dir.str()));
  const auto back = process::read_test_process_file(dir.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(process::record_text(*back), process::record_text(me));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  process::Record ended = me;
  ended.pid = child;
  // Not collected yet: the process has ended all the same.
  for (int i = 0; i < 200 && process::start_time(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above stops once start_time has nothing for the child, or after 200 * 10 ms = 2
  // seconds.
  EXPECT_TRUE(process::gone(ended));
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_TRUE(process::gone(ended));

  process::Record reused = me;
  // The id still belongs to a running process, but the start time differs by 1, so the recorded
  // process must be a different one that has ended.
  reused.start = me.start + 1;
  EXPECT_TRUE(process::gone(reused));
  // A record of this host's name is judged by its id only when its boot and
  // PID namespace are this process's too (and an older record, without
  // them, never).
  process::Record elsewhere = reused;
  // Each of the four variants starts from reused, which counts as gone here. Only the one changed
  // field can turn the answer to false.
  elsewhere.host = "another-host-" + me.host;
  process::Record other_boot = reused;
  other_boot.machine = "another-boot" + me.machine.substr(me.machine.find(':'));
  process::Record other_namespace = reused;
  // Keeps the boot part and replaces the namespace; the record before it did the reverse.
  other_namespace.machine = me.machine.substr(0, me.machine.find(':')) + ":1";
  process::Record older_writer = reused;
  older_writer.machine.clear();
  for (const auto* r : {&elsewhere, &other_boot, &other_namespace, &older_writer})
    EXPECT_FALSE(process::gone(*r)) << process::record_text(*r);
  // Text with three fields is still accepted and leaves machine empty, which is the older_writer
  // case above.
  EXPECT_TRUE(process::parse_record("host 12 34"));
  EXPECT_EQ(process::parse_record("host 12 34")->machine, "");

  // Empty text, an id that is not a number and a missing file each give no record instead of an
  // exception.
  EXPECT_FALSE(process::parse_record(""));
  EXPECT_FALSE(process::parse_record("host x 1"));
  EXPECT_FALSE(process::read_test_process_file(dir / "nowhere"));
}
