#include "launch/waivers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/state.hpp"
#include "testing/support.hpp"

using zvtest::read_file;
using zvtest::write_file;

namespace {

namespace fs = std::filesystem;

// An area with test t1, its run directory and the previous run's, each
// holding out.txt.
struct WaiverCase {
  // Must stay the first member: rundir and prevdir are initialised from it, and members are
  // initialised in declaration order.
  zvtest::TempDir dir;
  zelvar::area area;
  std::string rundir;
  std::string prevdir;
  zvtest::ScopedEnv env;
  db::test now, prev;

  explicit WaiverCase(const std::string& testconfig, const std::string& run_name = "run",
                      const std::string& prev_name = "prev")
      : rundir(dir / run_name), prevdir(dir / prev_name) {
    area.path = dir / "area";
    area.configdat = std::make_shared<configf::ConfigTable>();
    write_file(area.path + "/tests/t1/testconfig", testconfig);
    write_file(rundir + "/out.txt", "same\n");
    write_file(prevdir + "/out.txt", "same\n");
    now.testname = prev.testname = "t1";
    now.rundir = rundir;
    prev.rundir = prevdir;
    // An earlier case in the same process may have filled the caches, so they are emptied once the
    // new files are in place.
    common::clear_caches();
  }
  ~WaiverCase() { common::clear_caches(); }
  // A program of that name, first on PATH.
  void stand_in(const std::string& name, const std::string& script) {
    write_file(dir / ("bin/" + name), "#!/bin/sh\n" + script, true);
    // The old PATH stays behind the new directory because the script itself still needs programs
    // such as cat.
    env.set("PATH", (dir / "bin") + ":" + zvtest::env("PATH").value_or("/usr/bin:/bin"));
  }
  void real_rulesift() {
    env.set("PATH",
            std::string(ZV_RULESIFT_DIR) + ":" + zvtest::env("PATH").value_or("/usr/bin:/bin"));
  }
  // The answer and the lines printed.
  std::pair<bool, std::vector<std::string>> check() {
    // Just stderr is captured. What a rule's command prints on stdout passes through, so a test
    // that expects such output captures it itself.
    testing::internal::CaptureStderr();
    bool ok = tests::check_waiver_eligibility(now, prev, area);
    return {ok, zvtest::split_lines(testing::internal::GetCapturedStderr())};
  }
};

std::string info(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(Waivers, DiffRuleOnIdenticalFilesWithoutChangingDirectory) {
  WaiverCase c("[waivers]\nw1 diff out.txt\n");
  const fs::path before = fs::current_path();
  std::atomic<bool> stop{false};
  std::atomic<bool> moved{false};
  // The working directory belongs to the whole process, so a second thread can see a change that
  // is undone before the check returns, which the comparison after the join would miss.
  std::thread watch([&] {
    while (!stop) {
      if (fs::current_path() != before) moved = true;
      std::this_thread::yield();
    }
  });
  auto [ok, lines] = c.check();
  // The watcher loops until this is set, so it has to come before the join.
  stop = true;
  watch.join();
  EXPECT_TRUE(ok);
  // The whole list is compared, so an extra line fails too. With neither a [waiver_rules] entry
  // nor a w1.rulesift, the rule word becomes the command, and out.txt is given once below the run
  // directory and once below the previous one.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"INFO: Applying waiver rule \"w1\"",
                                      "INFO: No rulesift file w1.rulesift falling back to diff",
                                      "INFO: No rulesift file w1.rulesift found, using diff rule",
                                      "INFO: waiver command is \"diff " + c.rundir + "/out.txt " +
                                          c.prevdir + "/out.txt\""}));
  EXPECT_FALSE(moved.load());
  EXPECT_EQ(fs::current_path(), before);

  write_file(c.prevdir + "/out.txt", "other\n");
  testing::internal::CaptureStdout();  // diff's output
  EXPECT_FALSE(c.check().first);
  testing::internal::GetCapturedStdout();
}

TEST(Waivers, RuleChoiceAndOrder) {
  // The first failing waiver ends the check: the second is never tried.
  {
    // Rule "no" runs false and so fails. Had w2 been tried, its touch would have left ran2 in the
    // run directory, so both the log and the file are looked at.
    WaiverCase c(
        "[waivers]\nw1 no out.txt\nw2 yes out.txt\n[waiver_rules]\nno false\n"
        "yes touch ran2\n");
    auto [ok, lines] = c.check();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has_line(lines, "INFO: Applying waiver rule \"w1\"")) << info(lines);
    EXPECT_FALSE(has_line(lines, "INFO: Applying waiver rule \"w2\"")) << info(lines);
    EXPECT_FALSE(fs::exists(c.rundir + "/ran2"));
  }
  // A rule of [waiver_rules] wins over the waiver's rules file.
  {
    // The two out.txt files are equal here, so a true answer alone would not tell which rule ran;
    // the touched file does.
    WaiverCase c("[waivers]\nw1 mine out.txt\n[waiver_rules]\nmine touch used-mine\n");
    write_file(c.rundir + "/w1.rulesift", "error .\n");
    EXPECT_TRUE(c.check().first);
    EXPECT_TRUE(fs::exists(c.rundir + "/used-mine"));
  }
  // An undefined rule with the rules file present feeds diff's output to
  // rulesift, in the run directory.
  {
    WaiverCase c("[waivers]\nw1 cmp out.txt\n");
    write_file(c.rundir + "/w1.rulesift", "error .\n");
    write_file(c.prevdir + "/out.txt", "other\n");
    // The script's exit status is that of cat, 0, so the waiver passes although the files differ.
    // Its relative output names show which directory it was started in.
    c.stand_in("rulesift", "echo \"$@\" > args\ncat > input\n");
    auto [ok, lines] = c.check();
    EXPECT_TRUE(ok) << info(lines);
    EXPECT_FALSE(has_line(lines, "INFO: No rulesift file w1.rulesift falling back to diff"));
    EXPECT_EQ(read_file(c.rundir + "/args"), "w1.rulesift w1.html\n");
    const std::string input = read_file(c.rundir + "/input");
    // diff marks its first file with "<" and its second with ">", so these two lines also fix the
    // order: this run first, the previous run second.
    EXPECT_NE(input.find("< same"), std::string::npos) << input;
    EXPECT_NE(input.find("> other"), std::string::npos) << input;
  }
}

TEST(Waivers, PlaceholdersAreReplacedOnceAndQuoted) {
  struct Row {
    std::string templ, name, rundir, prevdir, pattern, expect;
  };
  const std::vector<Row> rows{
      {"cmp %file1% %file1% %file2%", "w", "/r", "/p", "a.log", "cmp /r/a.log /r/a.log /p/a.log"},
      {"diff %file1% %file2% | rulesift %waivername%.rulesift %waivername%.html", "w$(x)", "/r d",
       "/p", "*.log", "diff '/r d'/*.log /p/*.log | rulesift 'w$(x)'.rulesift 'w$(x)'.html"},
      // A value holding a placeholder is not searched again.
      {"x %waivername% %file1%", "%file1%", "/r", "/p", "f", "x %file1% /r/f"},
      {"100% %file2%", "w", "/r", "/p's", "f", "100% '/p'\\''s'/f"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tests::waiver_command(r.templ, r.name, r.rundir, r.prevdir, r.pattern), r.expect)
        << r.templ;
}

TEST(Waivers, HostileDirectoriesPatternsAndNames) {
  // A shell that evaluated this name would create a file X. It holds no literal blank, so it
  // remains one word in the configuration line; ${IFS} would turn into a blank only inside the
  // shell.
  const std::string name = "w$(touch${IFS}X)";
  WaiverCase c("[waivers]\n" + name + " diff *.txt\n", "run dir", "prev dir");
  fs::rename(c.rundir + "/out.txt", c.rundir + "/one.txt");
  fs::rename(c.prevdir + "/out.txt", c.prevdir + "/one.txt");
  // The rules file bears the waiver's name, so the undefined rule "diff" is piped through rulesift
  // and the report has to appear under that same name.
  write_file(c.rundir + "/" + name + ".rulesift", "error ^[<>]\n");
  c.real_rulesift();
  // With the working directory inside the tree, a touch of X by relative name would land in one of
  // the directories searched at the end.
  zvtest::ScopedCwd here(c.dir.path);
  auto [ok, lines] = c.check();
  EXPECT_TRUE(ok) << info(lines);
  EXPECT_TRUE(fs::exists(c.rundir + "/" + name + ".html")) << info(lines);
  for (const auto& d : {c.dir.str(), c.rundir, c.prevdir}) EXPECT_FALSE(fs::exists(d + "/X")) << d;
}

TEST(Waivers, MissingDirectoryBadSpecAndNoWaivers) {
  {
    WaiverCase c("[waivers]\nw1 diff out.txt\n");
    // Replaced after construction, so the area and the previous run are still there. The single
    // expected line shows that the directory is tested before a waiver is announced.
    c.now.rundir = c.dir / "gone";
    auto [ok, lines] = c.check();
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "ERROR: test run directory is gone, cannot propagate waiver"});
  }
  {
    WaiverCase c("[waivers]\nw1 diff\n");
    auto [ok, lines] = c.check();
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO: Applying waiver rule \"w1\"",
                         "ERROR: bad waiver spec for w1: \"diff\", expected a rule name and a "
                         "file pattern"}));
  }
  // A missing [waivers] section and an empty one give the same result: not eligible, and nothing
  // printed.
  for (const std::string cfg : {"[setup]\n", "[waivers]\n"}) {
    WaiverCase c(cfg);
    auto [ok, lines] = c.check();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(lines.empty()) << info(lines);
  }
  // No readable configuration: no carry-over.
  WaiverCase c("[waivers]\nw1 diff out.txt\n");
  // The area has a testconfig for t1 alone, so under the name t2 there is none to read.
  c.now.testname = c.prev.testname = "t2";
  EXPECT_FALSE(c.check().first);
}

TEST(Waivers, RealRulesiftDecidesOnTheDifferences) {
  WaiverCase c("[waivers]\nw1 diff out.txt\n");
  write_file(c.rundir + "/w1.rulesift", "# lines that differ\nerror ^[<>]\n");
  c.real_rulesift();
  EXPECT_TRUE(c.check().first);
  EXPECT_TRUE(fs::exists(c.rundir + "/w1.html"));
  // Now diff prints "< same" and "> other", and both match the error rule. w1.html already exists
  // from the first check, so its contents are examined: the escaped ">" line proves it was written
  // again.
  write_file(c.prevdir + "/out.txt", "other\n");
  EXPECT_FALSE(c.check().first);
  EXPECT_NE(read_file(c.rundir + "/w1.html").find("&gt; other"), std::string::npos);
}
