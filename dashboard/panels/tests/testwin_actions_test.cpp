/*
 * Runs the test window's actions against small shell scripts that stand in for the real programs,
 * and checks which commands they start, where and with which arguments. Each test makes an
 * Actions, adjusts its window values w and calls the actions on them. Some actions put a command
 * text into the command box, which execute() wraps in the pre- and post-command and hands to a
 * shell; others start a viewer or terminal directly. Programs may still be running when an action
 * returns, so wait_calls() has to come before calls() reads their records.
 */
#include "dashboard/panels/testwin_actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

#include "dashboard/panels/tests/testwin_fixture.hpp"

namespace {

namespace fs = std::filesystem;

// One call of a stand-in: its working directory and arguments.
struct Call {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
  // googletest prints a value through this operator when a comparison fails; brackets around each
  // argument show where words were split.
  friend std::ostream& operator<<(std::ostream& o, const Call& c) {
    o << "cwd " << c.cwd;
    for (const auto& a : c.args) o << " [" << a << "]";
    return o;
  }
};

// Stand-ins for the programs the actions start: xterm, xdg-open and zelvar
// on PATH, zv_xterm through ZV_PROGRAM_ZV_XTERM and a viewer. Each appends
// its directory and arguments to calls/<name> in one write (calls that run
// side by side do not mix their lines); xterm then runs the word
// after -e with sh -c, as xterm does with one argument, and notes "done".
struct Actions : twtest::WindowArea {
  std::string bin = dir / "bin";
  std::string calls_dir = dir / "calls";
  zvtest::ScopedEnv env;
  dtests::window_values w;

  // A call with the argument -v in /x adds the lines "cwd /x", "arg -v" and "end". The record is
  // collected in a variable first, and its "end" line is what wait_calls() counts. The text in
  // then runs after the record is written.
  void standin(const std::string& name, const std::string& then = "") {
    zvtest::write_file(bin + "/" + name,
                       "#!/bin/sh\nrec=$(printf 'cwd %s\\n' \"$PWD\"; for a in \"$@\"; do printf "
                       "'arg %s\\n' \"$a\"; done; printf end)\nprintf '%s\\n' \"$rec\" >> " +
                           zvtest::shell_quote(calls_dir + "/" + name) + "\n" + then,
                       true);
  }

  Actions() {
    fs::create_directories(calls_dir);
    standin("zelvar");
    standin("xdg-open");
    standin("viewer");
    standin("zv_xterm");
    // "done" is written after the command behind -e has returned, while the call's own record is
    // written before it starts.
    standin("xterm",
            "while [ $# -gt 0 ]; do if [ \"$1\" = -e ]; then sh -c \"$2\"; break; fi; shift; done\n"
            "echo done >> " +
                zvtest::shell_quote(calls_dir + "/xterm.done") + "\n");
    env.set("PATH", bin + ":/usr/bin:/bin");
    env.set("ZV_PROGRAM_ZV_XTERM", bin + "/zv_xterm");
    w.area = &area;
    w.target = "a/b";
    w.runname = "r1";
    w.testname = "t1";
    // The directory is named but not created, which the tests of missing files and directories
    // rely on.
    w.rundir = dir / "run";
    w.fullname = "t1/";
    w.command_box = gui::text();
  }

  // A "cwd" line opens a new call and the "arg" lines after it fill that call; "end" lines are
  // skipped. Calls come in the order their records were appended.
  std::vector<Call> calls(const std::string& name) {
    std::vector<Call> out;
    for (const auto& line : zvtest::split_lines(zvtest::read_file(calls_dir + "/" + name))) {
      if (line.starts_with("cwd ")) out.push_back({line.substr(4), {}});
      if (line.starts_with("arg ") && !out.empty()) out.back().args.push_back(line.substr(4));
    }
    return out;
  }
  // Waits (at most 20 s) until the stand-in has ended n calls.
  bool wait_calls(const std::string& name, std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      const auto lines = zvtest::split_lines(zvtest::read_file(calls_dir + "/" + name));
      // For xterm the record alone is not enough, since it precedes the wrapped command; the count
      // in xterm.done must reach n as well.
      if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "end")) >= n &&
          (name != "xterm" ||
           zvtest::split_lines(zvtest::read_file(calls_dir + "/xterm.done")).size() >= n))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Giving up with false lets the caller's ASSERT_TRUE fail instead of hanging the test run.
    return false;
  }
  std::string box() { return gui::get(w.command_box, "VALUE").value_or(""); }
};

TEST(TestWindowActions, CommandTexts) {
  Actions a;
  struct Case {
    void (*action)(const dtests::window_values&);
    std::string item;
    std::string text;
  };
  // An empty item path becomes the pattern %, as in "t1/%". kill_jobs uses %/% whatever the item
  // is, so the "x" of its case must not show up. The texts are compared exactly, down to the two
  // spaces before -state.
  const Case cases[] = {
      {dtests::run_test, "", "zelvar -target a/b -runname r1 -runtests t1/%"},
      {dtests::run_test, "x/y", "zelvar -target a/b -runname r1 -runtests t1/x/y"},
      {dtests::remove_test, "", "zelvar -remove-runs -target a/b -runname r1 -testpatt t1/% -v"},
      {dtests::kill_jobs, "x",
       "zelvar -target a/b -runname r1 -set-state-status KILLREQ,n/a -testpatt %/%  -state "
       "RUNNING"},
  };
  for (const auto& c : cases) {
    a.w.item_path = c.item;
    c.action(a.w);
    EXPECT_EQ(a.box(), c.text);
  }
  // A value the shell would read otherwise stays one word.
  a.w.item_path = "";
  a.w.runname = "my run";
  dtests::run_test(a.w);
  EXPECT_EQ(a.box(), "zelvar -target a/b -runname 'my run' -runtests t1/%");
}

TEST(TestWindowActions, DefaultWrapperDefaults) {
  Actions a;
  // The two defaults belong together: the pre-command ends with an open double quote, which the
  // post-command closes before the & that sends it to the background.
  EXPECT_EQ(dtests::get_pre_command(a.area), "xterm -geometry 180x20 -e \"");
  EXPECT_EQ(dtests::get_post_command(a.area),
            ";echo Press any key to continue;bash -c 'read -n 1 -s'\" &");
  EXPECT_EQ(dtests::get_pre_command(a.area, "over"), "over");
  // The configured value wins over the caller's argument, and the argument wins over the built-in
  // default.
  a.area.configdat->set("dashboard", "pre-command", "mine");
  EXPECT_EQ(dtests::get_pre_command(a.area, "over"), "mine");

  debug::set_verbosity(2);
  gui::set(a.w.command_box, "VALUE", "echo hi");
  // Takes "mine" away again, so that execute() falls back to the default xterm wrapper.
  a.area.configdat->remove_section("dashboard");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  dtests::execute(a.w);
  std::string out = testing::internal::GetCapturedStdout();
  out += testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.wait_calls("xterm", 1));
  // The shell removes the double quotes, so the box's text and the post-command reach xterm as one
  // word after -e.
  const std::vector<Call> want{{a.area.path,
                                {"-geometry", "180x20", "-e",
                                 "echo hi;echo Press any key to continue;bash -c 'read -n 1 -s'"}}};
  EXPECT_EQ(a.calls("xterm"), want);
  EXPECT_NE(out.find("Running command: xterm -geometry 180x20 -e \"echo hi;echo Press any key "
                     "to continue;bash -c 'read -n 1 -s'\" &"),
            std::string::npos)
      << out;
  // The wrapping is not written back to the box, so executing again does not wrap the text twice.
  EXPECT_EQ(a.box(), "echo hi");
}

TEST(TestWindowActions, OpenQuoteOfTheWrapper) {
  struct Case {
    std::string pre, text, escaped;
  };
  const Case cases[] = {
      {"xterm -e \"", "a'$b`c\\\"d", "a'\\$b\\`c\\\\\\\"d"},
      {"x \"it's", "$x", "\\$x"},
      {"sh -c '", "it's $x", "it'\\''s $x"},
      {"a \"b\" '", "'", "'\\''"},
      {"x \\\"", "$x", "$x"},
      {"x '\\'", "$x", "$x"},
      {"true;", "$x 'y'", "$x 'y'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dtests::escape_for_wrapper(c.pre, c.text), c.escaped) << c.pre;
}

// Values from the databases reach zelvar as the words they are, through
// each kind of wrapper, whether the command came through the box or not.
TEST(TestWindowActions, NoValueChangesTheCommand) {
  struct Wrapper {
    std::optional<std::string> pre, post;
    bool background;
  };
  // One wrapper for each quoting state: the default with an open double quote, one with an open
  // single quote and one with none. Just the default goes through xterm, which background records.
  const Wrapper wrappers[] = {
      {std::nullopt, std::nullopt, true},
      {"sh -c '", "'", false},
      {"true;", ";true", false},
  };
  for (const auto& wr : wrappers) {
    SCOPED_TRACE(wr.pre.value_or("default"));
    Actions a;
    if (wr.pre) a.area.configdat->set("dashboard", "pre-command", *wr.pre);
    if (wr.post) a.area.configdat->set("dashboard", "post-command", *wr.post);
    // Both values hold command substitutions, and the run name holds both kinds of quotes too. If
    // any shell layer evaluated one, a file named pwned would appear.
    a.w.target = "a`touch pwned`/b";
    a.w.runname = "r$(touch pwned)'\"x";
    dtests::run_test(a.w);
    dtests::execute(a.w);
    // execute() starts the run command from the box; clean_run_execute() starts a removal and a
    // run within one wrapper. That makes three zelvar calls but two xterm calls.
    dtests::clean_run_execute(a.w);
    // Every wrapped command runs in the background: the window never waits.
    if (wr.background) {
      ASSERT_TRUE(a.wait_calls("xterm", 2));
    }
    ASSERT_TRUE(a.wait_calls("zelvar", 3));
    const std::vector<std::string> run{"-target",   a.w.target,  "-runname",
                                       a.w.runname, "-runtests", "t1/%"};
    // The removal here carries no -v, unlike the text remove_test puts in the box.
    const std::vector<std::string> remove{"-remove-runs", "-target",   a.w.target, "-runname",
                                          a.w.runname,    "-testpatt", "t1/%"};
    std::vector<Call> want{{a.area.path, run}, {a.area.path, remove}, {a.area.path, run}};
    std::vector<Call> got = a.calls("zelvar");
    // Commands started in the background end in any order.
    const auto by_args = [](const Call& x, const Call& y) { return x.args < y.args; };
    std::sort(want.begin(), want.end(), by_args);
    std::sort(got.begin(), got.end(), by_args);
    EXPECT_EQ(got, want);
    // Looks both in the scratch directory, which holds the area, and in the test's own working
    // directory, as a relative touch could land in either.
    for (const auto& e : fs::recursive_directory_iterator(a.dir.path))
      EXPECT_NE(e.path().filename(), "pwned") << e.path();
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  }
}

TEST(TestWindowActions, ViewLog) {
  Actions a;
  // No log file has been set yet, so the message names the path that w.logfile starts out with.
  dtests::viewlog(a.w);
  EXPECT_EQ(a.messages.get(),
            std::vector<std::string>{"File /this/dir/better/not/exist not found"});

  zvtest::write_file(a.w.rundir + "/t1.log", "log\n");
  zvtest::write_file(a.w.rundir + "/step one.log", "log\n");
  a.w.logfile = a.w.rundir + "/t1.log";
  dtests::viewlog(a.w);
  ASSERT_TRUE(a.wait_calls("xdg-open", 1));
  EXPECT_EQ(a.calls("xdg-open").at(0).args, std::vector<std::string>{a.w.logfile});

  // The configured command replaces xdg-open and is split into program and option, while the log's
  // name with its space stays one argument.
  a.area.configdat->set("setup", "htmlviewercmd", a.bin + "/viewer -x");
  dtests::view_a_log(a.w, "step one.log");
  ASSERT_TRUE(a.wait_calls("viewer", 1));
  EXPECT_EQ(a.calls("viewer").at(0).args,
            (std::vector<std::string>{"-x", a.w.rundir + "/step one.log"}));
  // A missing log adds a message naming its full path under the run directory.
  dtests::view_a_log(a.w, "gone.log");
  EXPECT_EQ(a.messages.get().back(), "File " + a.w.rundir + "/gone.log not found");
  EXPECT_EQ(a.calls("xdg-open").size(), 1u);
}

TEST(TestWindowActions, StartXterm) {
  Actions a;
  // Parentheses become spaces in the window title, so "t1/(a)" is expected as "t1/ a ".
  a.w.fullname = "t1/(a)";
  dtests::xterm(a.w);
  EXPECT_EQ(a.messages.get(), std::vector<std::string>{"Directory " + a.w.rundir + " not found"});
  // Until now the directory was missing and the action just gave a message; from here on it can
  // start the terminal there.
  fs::create_directories(a.w.rundir);
  a.env.set("SHELL", "/bin/bash");
  dtests::xterm(a.w);
  // Waiting before the second start fixes the order of the two records, which are compared as a
  // sequence.
  ASSERT_TRUE(a.wait_calls("zv_xterm", 1));
  // With SHELL unset the -e option is left out altogether, so the second call has just the title.
  a.env.set("SHELL", std::nullopt);
  dtests::xterm(a.w);
  ASSERT_TRUE(a.wait_calls("zv_xterm", 2));
  const std::vector<Call> want{{a.w.rundir, {"-T", "t1/ a ", "-e", "/bin/bash"}},
                               {a.w.rundir, {"-T", "t1/ a "}}};
  EXPECT_EQ(a.calls("zv_xterm"), want);
  // The one message is from the missing directory; neither successful start added another.
  EXPECT_EQ(a.messages.get().size(), 1u);
}

}  // namespace
