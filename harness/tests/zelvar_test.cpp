#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support.hpp"

using zvtest::CommandResult;
using zvtest::shell_quote;

namespace {

// Runs the harness program with the given arguments (already shell-safe),
// standard error folded into the output.
CommandResult run_zelvar(const std::string& arguments) {
  return zvtest::run_command(shell_quote(ZV_ZELVAR_EXE) + " " + arguments);
}

}  // namespace

TEST(Zelvar, HelpPrintsTheRegisteredTextAndExitsZero) {
  CommandResult r = run_zelvar("-h");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("zelvar, the regression-test harness, version 1.6014-", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  -debug N|N,M,...   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nUsage: "), std::string::npos) << r.out;
}

TEST(Zelvar, VersionSignature) {
  CommandResult r = run_zelvar("-version");
  EXPECT_EQ(r.code, 0);
  // 1.6014, a hyphen and four characters of the revision.
  ASSERT_EQ(r.out.size(), std::string("zelvar 1.6014-abcd\n").size()) << r.out;
  EXPECT_EQ(r.out.rfind("zelvar 1.6014-", 0), 0u) << r.out;
}

TEST(Zelvar, ParameterWithoutValueShowsUsage) {
  CommandResult r = run_zelvar("-runname");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("ERROR: param given without argument -runname\nzelvar, the", 0), 0u)
      << r.out;
}

TEST(Zelvar, RunTestsSetsTheExampleAreaUp) {
  zvtest::TempDir dir;
  std::string area = dir / "area";
  ASSERT_EQ(
      std::system(("cp -r " + shell_quote(ZV_SOURCE_DIR "/examples/area") + " " + shell_quote(area))
                      .c_str()),
      0);
  // The program looks for zelvar.config from the current directory upwards.
  CommandResult r = zvtest::run_command(
      "cd " + shell_quote(area + "/tests/hello") + " && env -u ZV_RUN_AREA_HOME " +
      shell_quote(ZV_ZELVAR_EXE) + " -runtests % -target linux/1.0 -runname r1");
  ASSERT_NE(r.code, -1) << r.out;
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Tests (3): build check_items hello"), std::string::npos) << r.out;
  struct stat st;
  EXPECT_EQ(::stat((area + "/links/.db/main.db").c_str(), &st), 0) << r.out;
  EXPECT_EQ(::stat((area + "/links/linux/1.0/r1/.zelvar.cfg").c_str(), &st), 0) << r.out;
}

TEST(Zelvar, RunTestsWithoutTargetIsAnError) {
  CommandResult r = run_zelvar("-runtests % -runname r1");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR: -runtests needs -target and -runname"), std::string::npos) << r.out;
}

namespace {

// A fresh copy of the example area in dir/area.
std::string copy_example_area(const zvtest::TempDir& dir) {
  std::string area = dir / "area";
  std::string cmd =
      "cp -r " + shell_quote(ZV_SOURCE_DIR "/examples/area") + " " + shell_quote(area);
  if (std::system(cmd.c_str()) != 0) return "";
  return area;
}

}  // namespace

// Target parts and run names become directories below the link tree: one
// that would leave it is refused before anything is made.
TEST(Zelvar, RunTestsRefusesNamesThatLeaveTheLinkTree) {
  for (const char* args : {"-target ../.. -runname r", "-target linux/1.0 -runname ..",
                           "-target linux/. -runname r", "-target linux/1.0 -runname ''"}) {
    zvtest::TempDir dir;
    std::string area = copy_example_area(dir);
    ASSERT_FALSE(area.empty());
    CommandResult r =
        zvtest::run_command("cd " + shell_quote(area) + " && env -u ZV_RUN_AREA_HOME " +
                            shell_quote(ZV_ZELVAR_EXE) + " -runtests % " + args);
    EXPECT_EQ(r.code, 1) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("ERROR: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cannot name a directory of the run"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(area + "/links")) << args;
    std::vector<std::string> top;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      top.push_back(e.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"area"}) << args;
  }
}

// Several processes start the first run of a fresh area at the same moment:
// each of them succeeds quietly, and the area ends with one intact main.db.
TEST(Zelvar, ConcurrentFirstRunsOfAFreshArea) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    zvtest::TempDir dir;
    std::string area = copy_example_area(dir);
    ASSERT_FALSE(area.empty());
    std::string script = "cd " + shell_quote(area) +
                         " || exit 9\nfor i in 1 2 3 4; do\n  ( env -u ZV_RUN_AREA_HOME " +
                         shell_quote(ZV_ZELVAR_EXE) +
                         " -runtests % -target linux/1.0 -runname r1 > " +
                         shell_quote(dir / "out") + "$i 2>&1; echo $? > " +
                         shell_quote(dir / "rc") + "$i ) &\ndone\nwait\n";
    CommandResult r = zvtest::run_command(script);
    ASSERT_EQ(r.code, 0) << r.out;
    for (int i = 1; i <= 4; ++i) {
      std::string out = zvtest::read_file(dir / ("out" + std::to_string(i)));
      EXPECT_EQ(zvtest::read_file(dir / ("rc" + std::to_string(i))), "0\n") << out;
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }
    std::string db = area + "/links/.db/main.db";
    CommandResult check =
        zvtest::run_command("sqlite3 " + shell_quote(db) + " 'PRAGMA integrity_check;'");
    EXPECT_EQ(check.out, "ok\n");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(area + "/links/.db"))
      files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"main.db"});
  }
}
