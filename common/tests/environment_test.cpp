/*
 * Checks setting variables from keys and values, undoing such changes with a returned list, and
 * saving the environment as sh and csh scripts. Variables are changed inside in_child, whose body
 * returns an empty text on success or a short reason, so the test process keeps its own
 * environment. Saved scripts are then checked from outside the child: as text, by their file type
 * and permissions, and by sourcing them in real shells and comparing the variables that result.
 */
#include "common/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "common/process.hpp"
#include "testing/support.hpp"

using namespace zvtest;

using common::EnvList;

namespace {

// The variables that a shell holds after sourcing a script into an empty
// environment.
std::map<std::string, std::string> sourced(const std::string& shell, const std::string& script) {
  // The env program is named by its full path because the script may change PATH. It ends entries
  // with a null byte, since a value can itself contain line breaks, and exec lets it take the
  // shell's place.
  std::string cmd = shell == "bash"
                        ? ". " + common::shell_quote(script) + "; exec /usr/bin/env -0"
                        : "source " + common::shell_quote(script) + "; exec /usr/bin/env -0";
  // Starting from an empty environment means that what is found later came from the script or from
  // the shell itself.
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  // The flags skip the shells' start-up files, which could set variables or print messages of
  // their own.
  if (shell == "bash")
    argv.insert(argv.end(), {"/bin/bash", "--norc", "--noprofile", "-c", cmd});
  else
    argv.insert(argv.end(), {"/usr/bin/csh", "-f", "-c", cmd});
  auto r = common::run_argv_capture(argv);
  std::string all;
  // The capture splits output at line breaks, including those inside values, so they are put back
  // between the pieces before the entries are separated.
  for (std::size_t i = 0; i < r.lines.size(); ++i) all += (i ? "\n" : "") + r.lines[i];
  std::map<std::string, std::string> vars;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // A last entry without a closing null byte runs to the end of the text; start then passes the
    // size and the loop ends.
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(start, end - start);
    auto eq = entry.find('=');
    // Split at the first equals sign, so later ones stay in the value.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  // Shell complaints travel under a key that no shell variable can have, so they cannot hide a
  // real entry.
  if (!r.err.empty()) vars["<stderr>"] = r.err;
  return vars;
}

}  // namespace

TEST(SafeSetenv, TextsAreSetOthersRefusedWithAMessage) {
  EXPECT_EQ(in_child([] {
              ::setenv("ZV_T", "old", 1);
              testing::internal::CaptureStderr();
              // Three refusals follow: a value that is not text, a key that is a symbol, and an
              // empty name. The old value must survive them, which is checked before the messages.
              common::safe_setenv("ZV_T", 5);
              common::safe_setenv(zv::Value::symbol("ZV_T"), "x");
              common::safe_setenv("", "x");
              std::string err = testing::internal::GetCapturedStderr();
              if (env("ZV_T") != "old") return std::string("changed by a refused value");
              if (err !=
                  "ERROR: bad value for setenv, key=ZV_T, value=5\n"
                  "ERROR: bad value for setenv, key=ZV_T, value=x\n"
                  "ERROR: bad value for setenv, key=, value=x\n")
                return "messages: " + err;
              common::safe_setenv("ZV_T", "new value");
              return env("ZV_T") == "new value" ? std::string() : std::string("not set");
            }),
            "");
}

TEST(SafeSetenv, AllSetsEveryVariableItCanAndReportsTheRest) {
  EXPECT_EQ(in_child([] {
              ::setenv("ZV_GONE", "x", 1);
              testing::internal::CaptureStderr();
              common::safe_setenv_all(
                  EnvList{{"ZV_A", "1"}, {"A=B", "value"}, {"ZV_GONE", std::nullopt}, {"ZV_C", "3"}});
              std::string err = testing::internal::GetCapturedStderr();
              if (env("ZV_A") != "1" || env("ZV_C") != "3" || env("ZV_GONE"))
                return std::string("the good entries were not all applied");
              return err == "ERROR: bad value for setenv, key=A=B, value=value\n" ? std::string()
                                                                                  : "messages: " + err;
            }),
            "");
}

TEST(AlistToEnvVars, RestoreListUndoesTheChanges) {
  EXPECT_EQ(in_child([] {
              ::unsetenv("A");
              ::setenv("B", "x", 1);
              EnvList restore = common::alist_to_env_vars(EnvList{{"A", "1"}, {"B", std::nullopt}});
              if (env("A") != "1" || env("B")) return std::string("not applied");
              // The restore list runs backwards, last change first. A had no value before, so its
              // entry holds none and will unset it.
              if (restore != EnvList{{"B", "x"}, {"A", std::nullopt}})
                return std::string("restore list");
              common::alist_to_env_vars(restore);
              if (env("A") || env("B") != "x") return std::string("not undone");

              ::unsetenv("T");
              // A repeated name shows why the order matters: undoing sets T to "1" and then unsets
              // it. In forward order T would be left at "1".
              restore = common::alist_to_env_vars(EnvList{{"T", "1"}, {"T", "2"}});
              if (env("T") != "2") return std::string("twice");
              if (restore != EnvList{{"T", "1"}, {"T", std::nullopt}})
                return std::string("twice restore");
              common::alist_to_env_vars(restore);
              if (env("T")) return std::string("twice not undone");

              using zv::Value;
              // The same call takes a list value: numbers and symbols are set as their display
              // text, and elements after the second are ignored.
              restore = common::alist_to_env_vars(
                  Value::list({Value::list({Value("N"), Value(7)}),
                               Value::list({Value("S"), Value::symbol("sym"), Value("extra")}),
                               Value::list({Value("R"), Value(2.5)})}));
              if (env("N") != "7" || env("S") != "sym" || env("R") != "2.5")
                return std::string("value forms");
              // A value that is not a list changes nothing, so there is nothing to restore.
              if (!common::alist_to_env_vars(Value("not a list")).empty())
                return std::string("not a list");
              return std::string();
            }),
            "");
}

TEST(SaveEnvironment, SourcingGivesBackEveryValueExactly) {
  TempDir dir;
  // The values hold characters that sh or csh treat specially, among them the exclamation mark,
  // which csh expands even inside single quotes, and line breaks.
  const std::map<std::string, std::string> values = {
      {"PATH", "/usr/bin:/bin"},
      {"PLAIN", "a-b_c:d,e.f/g%h"},
      {"BLANK", "a b"},
      {"DOLLAR", "$HOME"},
      {"SUBST", "$(echo hi) and ${PATH}"},
      {"BACKQ", "`echo hi`"},
      {"QUOTES", "it's \"double\" 'single'"},
      {"EMPTY", ""},
      {"LINES", "line1\nline2\n"},
      {"BANG", "a!b \\!c"},
      {"BACKSL", "back\\slash\\"},
      {"GLOB", "* ? [a]"},
      {"SEMI", "a;b|c&d>e<f"},
      {"TILDE", "~"},
      {"TAB", "a\tb"},
  };
  std::string base = dir / "zv_env";
  ASSERT_EQ(in_child([&] {
              ::clearenv();
              for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
              ::setenv("HOME", "/home/u", 1);
              ::setenv("MAKEF", "x\n'unbalanced", 1);
              common::save_environment_as_files(base);
              return std::string();
            }),
            "");
  std::string sh = read_file(base + ".sh"), csh = read_file(base + ".csh");
  // The leading line break in the searched text proves that the line is active: a commented line
  // would have "# " before export.
  EXPECT_NE(sh.find("\nexport PATH=/usr/bin:/bin\n"), std::string::npos) << sh;
  EXPECT_NE(csh.find("\nsetenv PATH /usr/bin:/bin\n"), std::string::npos) << csh;
  EXPECT_NE(sh.find("export PLAIN=a-b_c:d,e.f/g%h\n"), std::string::npos);
  EXPECT_NE(sh.find("export EMPTY=\n"), std::string::npos);
  EXPECT_NE(sh.find("# export HOME=/home/u\n"), std::string::npos);
  EXPECT_NE(csh.find("# setenv HOME /home/u\n"), std::string::npos);
  // A commented value that spans lines needs the mark on its second line too, or the shell would
  // run that line and meet an unbalanced quote.
  EXPECT_NE(sh.find("# export MAKEF='x\n# '\\''unbalanced'\n"), std::string::npos) << sh;

  for (const char* shell : {"bash", "csh"}) {
    auto got = sourced(shell, base + (std::string(shell) == "bash" ? ".sh" : ".csh"));
    EXPECT_EQ(got.count("<stderr>"), 0u) << shell << ": " << got["<stderr>"];
    for (const auto& [k, v] : values) EXPECT_EQ(got[k], v) << shell << " " << k;
    // The ignored variable stays unset after sourcing, so its commented lines were not taken as
    // commands.
    EXPECT_EQ(got.count("MAKEF"), 0u) << shell;
  }
}

TEST(SaveEnvironment, EmptyIgnoreListMakesEveryLineActive) {
  TempDir dir;
  std::string base = dir / "e";
  ASSERT_EQ(in_child([&] {
              ::clearenv();
              ::setenv("HOME", "/home/u", 1);
              ::setenv("BAD-NAME", "v", 1);
              // The empty list replaces the default one, which is what comments out HOME in the
              // test above.
              common::save_environment_as_files(base, {});
              return std::string();
            }),
            "");
  std::string sh = read_file(base + ".sh");
  EXPECT_NE(sh.find("export HOME=/home/u\n"), std::string::npos);
  // Needed beside the previous check, whose text would also be found inside a commented line.
  EXPECT_EQ(sh.find("# export HOME"), std::string::npos);
  // A name no shell can assign stays listed, commented out.
  EXPECT_NE(sh.find("# export BAD-NAME=v\n"), std::string::npos);
  EXPECT_NE(read_file(base + ".csh").find("setenv HOME /home/u\n"), std::string::npos);
  // The directory does not exist, so the files cannot be created and the caller gets an exception.
  EXPECT_THROW(common::save_environment_as_files(dir / "missing/dir/x"), std::system_error);
}

// The scripts hold every value in the clear: their owner alone may read
// them, also when an earlier, readable copy is replaced.
TEST(SaveEnvironment, ScriptsAreTheOwnersOnly) {
  TempDir dir;
  std::string base = dir / "zelvar";
  // The old copy is made readable by others below, so a final mode of 0600 cannot have been there
  // beforehand.
  write_file(base + ".sh", "old\n");
  ::chmod((base + ".sh").c_str(), 0644);
  ASSERT_EQ(in_child([&] {
              ::setenv("ZV_SECRET_TOKEN", "t0ken", 1);
              common::save_environment_as_files(base);
              return std::string();
            }),
            "");
  for (const char* ext : {".sh", ".csh"}) {
    struct stat st;
    ASSERT_EQ(::stat((base + ext).c_str(), &st), 0) << ext;
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
  EXPECT_NE(read_file(base + ".sh").find("export ZV_SECRET_TOKEN=t0ken\n"), std::string::npos);
}

// In a shared work area the scripts an earlier run left may be another
// user's, or links someone put there: each is replaced by a new file of this
// user, and what a link pointed at is left as it was.
TEST(SaveEnvironment, OldScriptsAreReplacedNeverWrittenThrough) {
  TempDir dir;
  std::string base = dir / "zelvar";
  write_file(dir / "elsewhere", "keep\n");
  // Opening this path for writing would follow the link and overwrite the other file.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (base + ".sh").c_str()), 0);
  // Made read-only below: an ordinary user could not open it for writing, but can replace it, as
  // that takes write permission on the directory.
  write_file(base + ".csh", "old\n");
  ::chmod((base + ".csh").c_str(), 0400);
  ASSERT_EQ(in_child([&] {
              ::setenv("ZV_MARK", "here", 1);
              common::save_environment_as_files(base);
              return std::string();
            }),
            "");
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep\n");
  for (const char* ext : {".sh", ".csh"}) {
    struct stat st;
    // lstat looks at the name itself; stat would follow a remaining link and report a regular
    // file.
    ASSERT_EQ(::lstat((base + ext).c_str(), &st), 0) << ext;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << ext;
    EXPECT_NE(read_file(base + ext).find("ZV_MARK"), std::string::npos) << ext;
  }
}
