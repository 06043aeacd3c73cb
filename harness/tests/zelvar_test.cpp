#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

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
