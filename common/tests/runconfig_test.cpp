/*
 * Exercises the loading of a run configuration, a file of sections in which the default section is
 * applied first and the target's section overrides it. The usual path writes such a file into a
 * fresh TempDir, unsets the variables of interest through ScopedEnv, resets shared state with
 * CleanState, and then compares the returned settings, the environment and the captured debug
 * lines. Environment, arguments and the already-seen flag belong to the whole process, so these
 * guards have to stand before the call under test.
 */
#include "common/runconfig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/keys.hpp"
#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

using runconfig::RunKeyVals;

// Resets on entry against leftovers of earlier tests, and again on exit, so that a failed ASSERT,
// which returns early, leaves no argument or flag behind.
struct CleanState {
  CleanState() {
    args::clear_arg_hash();
    common::already_seen_runconfig_info = false;
  }
  ~CleanState() {
    args::clear_arg_hash();
    common::already_seen_runconfig_info = false;
  }
};

// Turns absence and non-text values into marker strings, so that a comparison can tell a name that
// is missing from one that is present without a value, such as ZVR_NOVAL.
std::string text_of(const runconfig::Settings& s, const std::string& name) {
  auto it = s.find(name);
  if (it == s.end()) return "<absent>";
  return it->second.is_text() ? it->second.text() : "<not text>";
}

// ZVR_B stands in two sections to make the override visible: 3 for target x/y, 2 for a target
// without a value of its own. ZVR_OTHER is reached only through target a/b.
const char* example =
    "[default]\n"
    "ZVR_A 1\n"
    "ZVR_B 2\n"
    "ZVR_NOVAL\n"
    "[x/y]\n"
    "ZVR_B 3\n"
    "[a/b]\n"
    "ZVR_OTHER 9\n";

}  // namespace

TEST(Runconfig, DefaultThenTargetSectionAreExportedAndSummarisedOnce) {
  TempDir dir;
  write_file(dir / "runconfigs.config", example);
  ScopedEnv e;
  // With the names unset beforehand, a value found later can only come from the call.
  for (const char* n : {"ZVR_A", "ZVR_B", "ZVR_NOVAL", "ZVR_OTHER", "ZVR_K1", "ZVR_K2"})
    e.set(n, std::nullopt);
  CleanState clean;
  // The key values joined by a slash form the target, so x and y select [x/y].
  RunKeyVals kv{{"ZVR_K1", "x"}, {"ZVR_K2", "y"}};

  DebugLines out(2);
  auto result = runconfig::setup_env_defaults(dir / "runconfigs.config", 1,
                                              common::already_seen_runconfig_info, kv);
  EXPECT_EQ(env("ZVR_A"), "1");
  EXPECT_EQ(env("ZVR_B"), "3");
  EXPECT_EQ(env("ZVR_K1"), "x");
  EXPECT_EQ(env("ZVR_K2"), "y");
  // A name without a value appears in the result but is not exported. ZVR_OTHER is in neither,
  // because its section is not the target's.
  EXPECT_FALSE(env("ZVR_NOVAL"));
  EXPECT_FALSE(env("ZVR_OTHER"));
  // The three are ZVR_A, ZVR_B and ZVR_NOVAL: an overridden name counts once, and the key values
  // are exported without joining the result.
  EXPECT_EQ(result.size(), 3u);
  EXPECT_EQ(text_of(result, "ZVR_A"), "1");
  EXPECT_EQ(text_of(result, "ZVR_B"), "3");
  EXPECT_EQ(text_of(result, "ZVR_NOVAL"), "<not text>");
  // The numbers are settings per section as written in the file: three in default, one in x/y,
  // although ZVR_B occurs in both.
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "Key settings found in runconfig.config:", "default              3\n",
                           "x/y                  1\n", "---"}));
  EXPECT_TRUE(common::already_seen_runconfig_info);

  // Emptied so that only the second call is judged. The flag is now true, which suppresses the
  // summary.
  out.lines.clear();
  runconfig::setup_env_defaults(dir / "runconfigs.config", 1, common::already_seen_runconfig_info,
                                kv);
  EXPECT_TRUE(out.lines.empty());
}

TEST(Runconfig, MissingKeyValueAndUnknownTarget) {
  TempDir dir;
  // A missing key value becomes -na- in the target, so x and nothing select this added section.
  write_file(dir / "runconfigs.config", example + std::string("[x/-na-]\nZVR_C 5\n"));
  ScopedEnv e;
  for (const char* n : {"ZVR_A", "ZVR_B", "ZVR_C", "ZVR_K1", "ZVR_K2"}) e.set(n, std::nullopt);
  CleanState clean;
  {
    DebugLines out(4);
    auto result = runconfig::setup_env_defaults(
        dir / "runconfigs.config", 1, false, RunKeyVals{{"ZVR_K1", "x"}, {"ZVR_K2", std::nullopt}});
    EXPECT_TRUE(out.has("Using key=\"x/-na-\""));
    // The missing value is reported and its variable stays unset, but the call goes on and still
    // applies the section.
    EXPECT_TRUE(out.has("ERROR: bad value for setenv, key=ZVR_K2"));
    EXPECT_EQ(text_of(result, "ZVR_C"), "5");
    EXPECT_EQ(env("ZVR_C"), "5");
    EXPECT_FALSE(env("ZVR_K2"));
  }
  {
    DebugLines out(2);
    // The literal false stands in for the shared flag, so the summary is printed here whatever
    // earlier calls did.
    auto result = runconfig::setup_env_defaults(dir / "runconfigs.config", 1, false,
                                                RunKeyVals{{"ZVR_K1", "q"}, {"ZVR_K2", "r"}});
    // No section is called q/r, so ZVR_B keeps the default's 2 and the summary's third line, after
    // the heading and the default section, counts 0.
    EXPECT_EQ(text_of(result, "ZVR_B"), "2");
    EXPECT_EQ(env("ZVR_B"), "2");
    EXPECT_EQ(out.lines.at(2), "q/r                  0\n");
  }
}

TEST(Runconfig, TargetFromOptionsOrNoneAtAll) {
  TempDir dir;
  write_file(dir / "runconfigs.config", example);
  ScopedEnv e;
  for (const char* n : {"ZVR_A", "ZVR_B", "ZVR_K", "ZVR_OTHER", "ZV_TARGET"})
    e.set(n, std::nullopt);
  CleanState clean;
  {
    args::set_arg("-target", "a/b");
    // Without key values the target is taken from the -target argument.
    auto result = runconfig::setup_env_defaults(dir / "runconfigs.config", 1, true, std::nullopt);
    EXPECT_EQ(text_of(result, "ZVR_OTHER"), "9");
    EXPECT_EQ(env("ZVR_OTHER"), "9");
  }
  {
    args::clear_arg_hash();
    DebugLines out(1);
    // Passing true for the flag keeps the summary out, so the error is the only line captured. The
    // default section is applied despite the error.
    auto result = runconfig::setup_env_defaults(dir / "runconfigs.config", 1, true, std::nullopt);
    EXPECT_EQ(out.lines,
              std::vector<std::string>{
                  "ERROR: setup-env-defaults called with no run-id or -target or -reqtarg"});
    EXPECT_EQ(text_of(result, "ZVR_B"), "2");
    // Asked of the result and not of the environment, where the first block's export of ZVR_OTHER
    // is still present.
    EXPECT_EQ(text_of(result, "ZVR_OTHER"), "<absent>");
  }
  // No file: nothing found and nothing from it exported; the key values are.
  ::unsetenv("ZVR_B");
  EXPECT_TRUE(
      runconfig::setup_env_defaults(dir / "none.config", 1, true, RunKeyVals{{"ZVR_K", "k"}})
          .empty());
  // The earlier calls exported ZVR_B as 2, hence the unsetenv above: without it this check would
  // see their value.
  EXPECT_FALSE(env("ZVR_B"));
  EXPECT_EQ(env("ZVR_K"), "k");
}

TEST(Runconfig, WithoutChangeEnvOnlyTheReaderExports) {
  TempDir dir;
  write_file(dir / "runconfigs.config", "[default]\nZVR_A 1\n[x]\nZVR_E $ZVR_SRC-e\n");
  ScopedEnv e;
  for (const char* n : {"ZVR_A", "ZVR_E", "ZVR_K"}) e.set(n, std::nullopt);
  e.set("ZVR_SRC", "src");
  CleanState clean;
  // The last argument, false, turns off the exports, those of the key values included. With no
  // pattern before it, the reader expands nothing either, and ZVR_E comes back as written.
  auto result = runconfig::setup_env_defaults(dir / "runconfigs.config", 1, true,
                                              RunKeyVals{{"ZVR_K", "x"}}, std::nullopt, false);
  EXPECT_EQ(text_of(result, "ZVR_A"), "1");
  EXPECT_EQ(text_of(result, "ZVR_E"), "$ZVR_SRC-e");
  EXPECT_FALSE(env("ZVR_A"));
  EXPECT_FALSE(env("ZVR_E"));
  EXPECT_FALSE(env("ZVR_K"));
  // An environment section is still expanded and exported by the reader.
  result = runconfig::setup_env_defaults(dir / "runconfigs.config", 1, true,
                                         RunKeyVals{{"ZVR_K", "x"}}, std::string("^x$"), false);
  // The pattern ^x$ matches section x but not default, so $ZVR_SRC-e becomes src-e while ZVR_A
  // stays unset.
  EXPECT_EQ(env("ZVR_E"), "src-e");
  EXPECT_FALSE(env("ZVR_A"));
}

TEST(Runconfig, EnvironmentPatternTreatsTheTargetAsData) {
  EXPECT_EQ(runconfig::environ_patt_for(std::nullopt), "(default)");
  TempDir dir;
  // Section aXb is what an unescaped a.b would also match.
  write_file(dir / "runconfigs.config",
             "[default]\nZVR_D $ZVR_SRC\n[aXb]\nZVR_T $ZVR_SRC\n[a/b]\nZVR_T $ZVR_SRC\n");
  zelvar::area area;
  area.path = dir.path.string();
  // The option's target goes into the pattern, while the key value picks the section to read.
  // Where the two differ, an expanded ZVR_T would mean that the pattern matched too much.
  struct Case {
    const char* option_target;  // -target
    const char* keyval;         // the run's one key value
    const char* expected_t;     // ZVR_T after the call
  };
  const Case cases[] = {
      {"a/b", "a/b", "src"},       // the pattern names the target's section: expanded
      {"a.b", "aXb", "$ZVR_SRC"},  // "." is no wildcard: read, not expanded
      {"a(b", "aXb", "$ZVR_SRC"},  // not a valid expression unescaped
  };
  // The guards are made anew for each case, so that one case's exports cannot satisfy the next.
  for (const auto& c : cases) {
    ScopedEnv e;
    for (const char* n : {"ZVR_D", "ZVR_T", "ZVR_K"}) e.set(n, std::nullopt);
    e.set("ZVR_SRC", "src");
    CleanState clean;
    args::set_arg("-target", c.option_target);
    DebugLines out(1);
    // The db/target argument competes with -target for the pattern. The first case gives src only
    // if -target wins, since db/target would not match section a/b.
    auto result = runconfig::set_run_config_vars(1, RunKeyVals{{"ZVR_K", c.keyval}},
                                                 std::string("db/target"), area);
    ASSERT_TRUE(result) << c.option_target;
    // The default section belongs to the pattern whatever the target, so ZVR_D is expanded in
    // every case.
    EXPECT_EQ(env("ZVR_D"), "src") << c.option_target;
    EXPECT_EQ(env("ZVR_T"), c.expected_t) << c.option_target;
    EXPECT_EQ(env("ZVR_K"), c.keyval);
    EXPECT_FALSE(common::already_seen_runconfig_info);
    EXPECT_TRUE(out.lines.empty()) << out.lines.front();
  }
}

TEST(Runconfig, MissingRunConfigFileWarns) {
  TempDir dir;
  zelvar::area area;
  area.path = dir.path.string();
  CleanState clean;
  DebugLines out(1);
  // A missing file gives a false result and one warning with the full path, not an exception.
  EXPECT_FALSE(runconfig::set_run_config_vars(1, std::nullopt, std::nullopt, area));
  EXPECT_EQ(out.lines, std::vector<std::string>{"WARNING: You do not have a run config file: " +
                                                (dir / "runconfigs.config")});
}

// The run configuration's targets as seen from dir, then from an empty
// directory: 3 when both are right.
int targets_from(const std::string& dir) {
  // Status 5 marks a failed change of directory and 4 a wrong answer, which keeps trouble in the
  // setup apart from a real failure.
  if (::chdir(dir.c_str()) != 0) return 5;
  // The expected names are sorted; the file has them as x/y, default, a/b.
  bool found = common::get_runconfig_targets() == std::vector<std::string>{"a/b", "default", "x/y"};
  if (::chdir("empty") != 0) return 5;
  bool missing = common::get_runconfig_targets().empty();
  return found && missing ? 3 : 4;
}

// Success is status 3, so a child that ends with 0 for some other reason does not pass.
TEST(RunconfigDeathTest, TargetsOfTheRunConfigInTheCurrentDirectory) {
  TempDir dir;
  write_file(dir / "runconfigs.config", "[x/y]\nA 1\n[default]\nB 2\n[a/b]\nC 3\n");
  std::filesystem::create_directory(dir / "empty");
  // In a child: the current directory belongs to the whole process.
  EXPECT_EXIT(::_exit(targets_from(dir.path.string())), testing::ExitedWithCode(3), "");
}
