// What a run's settings and options do to its tests, watched from outside:
// real zelvar processes in scratch areas, the databases read back with the
// sqlite3 command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/support.hpp"

using zvtest::CommandResult;
using zvtest::shell_quote;
namespace fs = std::filesystem;

namespace {

// A run area with keys SYSTEM and RELEASE, without a server; its
// configuration's [setup] lines are the test's.
struct Area {
  zvtest::TempDir dir;
  std::string top = dir / "area";

  explicit Area(const std::string& setup) {
    zvtest::write_file(top + "/zelvar.config",
                       "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree " + top + "/links\n" +
                           setup + "\n[server]\nrequired no\n\n[disks]\ndisk0 " + top + "/runs\n");
    zvtest::write_file(top + "/runconfigs.config", "[a/b]\nGREETING hi\n");
    fs::create_directories(top + "/runs");
  }
  void test(const std::string& name, const std::string& testconfig) {
    zvtest::write_file(top + "/tests/" + name + "/testconfig", testconfig);
  }
  CommandResult zelvar(const std::string& args) {
    return zvtest::run_command("cd " + shell_quote(top) +
                               " && env -u ZV_RUN_AREA_HOME -u ZV_TARGET -u ZV_ZELVAR "
                               "PATH=/usr/bin:/bin ZV_PROGRAM_OPRELAY=/nonexistent timeout 60 " +
                               shell_quote(ZV_ZELVAR_EXE) + " " + args + " < /dev/null");
  }
  std::string sql(const std::string& db, const std::string& query) {
    return zvtest::sqlite3(top + "/links/.db/" + db, query).out;
  }
  std::string step_log(const std::string& test, const std::string& step) {
    return zvtest::read_file(top + "/links/a/b/r1/" + test + "/" + step + ".log");
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// -setvars puts its pairs into every launched test's environment.
TEST(SettingsFromOutside, SetvarsReachTheLaunchedTest) {
  Area a("");
  a.test("t1", "[ezsteps]\ns1 echo \"A=[$A] B=[$B]\"\n");
  const CommandResult r =
      a.zelvar("-runtests % -target a/b -runname r1 -run-wait -setvars A=1,B=2");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("1.db", "SELECT state, status FROM tests WHERE testname='t1';"),
            "COMPLETED|PASS\n")
      << r.out;
  EXPECT_TRUE(has(a.step_log("t1", "s1"), "A=[1] B=[2]")) << a.step_log("t1", "s1");
}

// Settings that are not understood: one WARNING each for the run, naming the
// file, the key, the value and what is used instead; the run goes on with
// that. A run-time limit without a duration in it limits nothing.
TEST(SettingsFromOutside, SettingsNotUnderstoodAreToldOnce) {
  struct Case {
    const char* setup;
    const char* key;
    const char* value;
    const char* instead;
  } cases[] = {
      {"runtimelim banana", "runtimelim", "banana", "no limit"},
      {"runtimelim -5s", "runtimelim", "-5s", "no limit"},
      {"runtimelim 9223372036854775807s 1s", nullptr, nullptr, nullptr},
  };
  const std::string others =
      "max_concurrent_jobs abc\nlaunchwait maybe\nrun-wait perhaps\njournal foo\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    Area a(std::string(c.setup) + "\n" + others);
    a.test("t1", "[ezsteps]\ns1 sleep 4\n");
    a.test("t2", "[ezsteps]\ns1 true\n");
    const CommandResult r = a.zelvar("-runtests % -target a/b -runname r1 -run-wait");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(a.sql("1.db",
                    "SELECT testname, state, status FROM tests WHERE state != 'DELETED' ORDER BY "
                    "testname;"),
              "t1|COMPLETED|PASS\nt2|COMPLETED|PASS\n")
        << r.out;
    const std::string file = a.top + "/zelvar.config";
    auto warning = [&](const std::string& key, const std::string& value,
                       const std::string& instead) {
      return "WARNING: " + file + ": [setup] " + key + " \"" + value +
             "\" is not understood, using " + instead + "\n";
    };
    auto count = [&](const std::string& line) {
      std::size_t n = 0;
      for (auto at = r.out.find(line); at != std::string::npos; at = r.out.find(line, at + 1)) ++n;
      return n;
    };
    if (c.key)
      EXPECT_EQ(count(warning(c.key, c.value, c.instead)), 1u) << r.out;
    else
      EXPECT_FALSE(has(r.out, "runtimelim")) << r.out;
    EXPECT_EQ(count(warning("max_concurrent_jobs", "abc", "1")), 1u) << r.out;
    EXPECT_EQ(count(warning("launchwait", "maybe", "yes")), 1u) << r.out;
    EXPECT_EQ(count(warning("run-wait", "perhaps", "no")), 1u) << r.out;
    EXPECT_EQ(count(warning("journal", "foo", "the rollback journal")), 1u) << r.out;
  }
}
