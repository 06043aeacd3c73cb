#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>


namespace {

struct Outcome {
  int code = -1;
  std::string out;
};

// Runs the harness program with the given arguments (already shell-safe),
// standard error folded into the output.
Outcome run_zelvar(const std::string& arguments) {
  std::string cmd = std::string("'") + ZV_ZELVAR_EXE + "' " + arguments + " 2>&1";
  Outcome r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

TEST(Zelvar, HelpPrintsTheRegisteredTextAndExitsZero) {
  Outcome r = run_zelvar("-h");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("zelvar, the regression-test harness, version 1.6014-", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  -debug N|N,M,...   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nUsage: "), std::string::npos) << r.out;
}

TEST(Zelvar, VersionSignature) {
  Outcome r = run_zelvar("-version");
  EXPECT_EQ(r.code, 0);
  // 1.6014, a hyphen and four characters of the revision.
  ASSERT_EQ(r.out.size(), std::string("zelvar 1.6014-abcd\n").size()) << r.out;
  EXPECT_EQ(r.out.rfind("zelvar 1.6014-", 0), 0u) << r.out;
}

TEST(Zelvar, ParameterWithoutValueShowsUsage) {
  Outcome r = run_zelvar("-runname");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("ERROR: param given without argument -runname\nzelvar, the", 0), 0u)
      << r.out;
}

TEST(Zelvar, RunTestsSetsTheExampleAreaUp) {
  char tmpl[] = "/tmp/zv-harness-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string area = std::string(tmpl) + "/area";
  ASSERT_EQ(std::system(("cp -r '" ZV_SOURCE_DIR "/examples/area' '" + area + "'").c_str()), 0);
  // The program looks for zelvar.config from the current directory upwards.
  Outcome r;
  std::string cmd = "cd '" + area + "/tests/hello' && env -u ZV_RUN_AREA_HOME '" +
                    std::string(ZV_ZELVAR_EXE) + "' -runtests % -target linux/1.0 -runname r1 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << r.out;
  EXPECT_NE(r.out.find("Tests (3): build check_items hello"), std::string::npos) << r.out;
  struct stat st;
  EXPECT_EQ(::stat((area + "/links/.db/main.db").c_str(), &st), 0) << r.out;
  EXPECT_EQ(::stat((area + "/links/linux/1.0/r1/.zelvar.cfg").c_str(), &st), 0) << r.out;
  std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

TEST(Zelvar, RunTestsWithoutTargetIsAnError) {
  Outcome r = run_zelvar("-runtests % -runname r1");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR: -runtests needs -target and -runname"), std::string::npos) << r.out;
}
