#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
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
  for (const char* option : {"  -execute ", "  -m ", "  -xterm "})
    EXPECT_NE(r.out.find(option), std::string::npos) << option << "\n" << r.out;
  EXPECT_NE(r.out.find("\nUsage: "), std::string::npos) << r.out;
}

TEST(Zelvar, VersionSignatureThenTheLibrariesItRunsWith) {
  CommandResult r = run_zelvar("-version");
  EXPECT_EQ(r.code, 0);
  const auto lines = zvtest::split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // 1.6014, a hyphen and four characters of the revision: the line scripts read.
  EXPECT_EQ(lines[0].size(), std::string("zelvar 1.6014-abcd").size()) << r.out;
  EXPECT_EQ(lines[0].rfind("zelvar 1.6014-", 0), 0u) << r.out;
  EXPECT_EQ(lines[1].rfind("SQLite 3.", 0), 0u) << r.out;
  EXPECT_EQ(lines[2].rfind("OpenSSL ", 0), 0u) << r.out;
}

// The C libraries that the system's security updates replace are the
// system's shared ones, not copies inside the program.
TEST(Zelvar, LinksTheSystemsSharedLibraries) {
#ifdef ZV_STATIC_LIBS_BUILD
  GTEST_SKIP() << "built with ZV_STATIC_LIBS";
#endif
  CommandResult r = zvtest::run_command("ldd " + shell_quote(ZV_ZELVAR_EXE));
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char* lib : {"libsqlite3.so", "libz.so", "libpcre2-8.so"})
    EXPECT_NE(r.out.find(lib), std::string::npos) << lib << "\n" << r.out;
  // The crypto library is the system's too, loaded when first used (the
  // version text names its version).
  CommandResult v =
      zvtest::run_command("LD_DEBUG=files " + shell_quote(ZV_ZELVAR_EXE) + " -version 2>&1");
  ASSERT_EQ(v.code, 0) << v.out;
  EXPECT_NE(v.out.find("file=libcrypto.so"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("\nOpenSSL "), std::string::npos) << v.out;
}

// Every launched test starts zelvar: a start loads neither the evaluator and
// its Scheme library nor the HTTP library with its TLS and compression
// libraries; they are loaded when first used. The C++ runtime and the
// formatting library are inside the program.
TEST(Zelvar, AStartLoadsNeitherTheEvaluatorNorTheHttpLibrary) {
  CommandResult r = run_zelvar("-version");
  ASSERT_EQ(r.code, 0) << r.out;
  CommandResult traced =
      zvtest::run_command("LD_DEBUG=files " + shell_quote(ZV_ZELVAR_EXE) + " -version");
  ASSERT_EQ(traced.code, 0) << traced.out;
  // The loader's trace names each file it maps: the program's own libraries
  // are there, so the trace is one.
  ASSERT_NE(traced.out.find("file=libsqlite3"), std::string::npos) << traced.out;
  for (const char* lib : {"libguile", "libgc.", "libzv_scheme", "libzv_http", "libcpp-httplib",
                          "libssl", "libbrotli", "libstdc++", "libfmt"})
    EXPECT_EQ(traced.out.find(std::string("file=") + lib), std::string::npos) << lib << "\n"
                                                                              << traced.out;
}

// The configuration's Scheme forms run in the evaluator's module, which
// calls back into the program's procedures: a value and a failure of one
// cross back to the form, and a failure ends only that form.
TEST(Zelvar, SchemeFormsCallTheProgramsProceduresAndGetTheirFailures) {
  zvtest::TempDir dir;
  const std::string area = dir.str();
  zvtest::write_file(area + "/zelvar.config",
                     "[fields]\nSYSTEM\n\n[setup]\nlinktree " + area +
                         "/links\nfailed #{scheme (shell 1 2 3)}\n"
                         "checked #{scheme (if (string=? (shell \"echo hi\") \"hi\") (shell "
                         "\"touch " +
                         area + "/same\") (shell \"touch " + area + "/other\"))}\n");
  zvtest::write_file(area + "/runconfigs.config", "[default]\nX 1\n");
  CommandResult r = zvtest::run_command("cd " + shell_quote(area) + " && env -u ZV_RUN_AREA_HOME " +
                                        shell_quote(ZV_ZELVAR_EXE) +
                                        " -print-run -target a -runname r");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ERROR: failed to process config input \"failed #{scheme (shell 1 2 3)}\"\n"
                       "  In procedure shell: expected 1 argument, got 3"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(area + "/same")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(area + "/other")) << r.out;
}

TEST(Zelvar, UsageErrorsAndUnknownOptions) {
  struct Case {
    const char* args;
    int code;
    const char* starts;
  };
  const Case cases[] = {
      {"-runname", 1, "ERROR: param given without argument -runname\nzelvar, the"},
      {"-runtests", 1, "ERROR: param given without argument -runtests\nzelvar, the"},
      {"-bogus", 2, "ERROR: unknown option -bogus\nUsage: "},
      {"-target a/b -bogus -x", 2, "ERROR: unknown option -bogus\nUsage: "},
  };
  for (const auto& c : cases) {
    CommandResult r = run_zelvar(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find("zelvar 1.6014"), std::string::npos) << c.args << "\n" << r.out;
  }
  CommandResult bogus = run_zelvar("-bogus");
  EXPECT_EQ(zvtest::split_lines(bogus.out).size(), 3u) << bogus.out;
  EXPECT_EQ(zvtest::split_lines(bogus.out).back(), "Use -h for the options.") << bogus.out;
}

// The spellings a newcomer tries print the help; it names each option once.
TEST(Zelvar, HelpSpellingsAndEachOptionOnce) {
  const std::string help = run_zelvar("-h").out;
  for (const char* spelling : {"--help", "-help"}) {
    CommandResult r = run_zelvar(spelling);
    EXPECT_EQ(r.code, 0) << spelling;
    EXPECT_EQ(r.out, help) << spelling;
  }
  std::map<std::string, int> seen;
  for (const auto& line : zvtest::split_lines(help))
    if (line.rfind("  -", 0) == 0) ++seen[line.substr(2, line.find_first_of(" ,", 2) - 2)];
  for (const auto& [option, n] : seen) EXPECT_EQ(n, 1) << option;
  EXPECT_EQ(seen.count("-run-wait"), 1u);
}

// Outside a run area the first line says so, before the set-up's own line.
TEST(Zelvar, OutsideARunAreaTheFirstLineSaysSo) {
  zvtest::TempDir dir;
  CommandResult r = zvtest::run_command("cd " + shell_quote(dir.str()) +
                                        " && env -u ZV_RUN_AREA_HOME " +
                                        shell_quote(ZV_ZELVAR_EXE) +
                                        " -runtests % -target a/b -runname r1");
  EXPECT_NE(r.code, 0) << r.out;
  const auto lines = zvtest::split_lines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  const std::string where = std::filesystem::canonical(dir.path).string();
  EXPECT_EQ(lines[0], "ERROR: no zelvar.config found in " + where + " or above") << r.out;
  EXPECT_EQ(lines[1], "ERROR: linktree not defined in [setup] section of zelvar.config") << r.out;
}

namespace {

// A copy of the example area in dir/area.
std::string example_area(const zvtest::TempDir& dir) {
  std::string area = dir / "area";
  zvtest::run_command("cp -r " + shell_quote(ZV_SOURCE_DIR "/examples/area") + " " +
                      shell_quote(area));
  return area;
}

// -runtests from a test directory of the area, with a pattern that selects
// no test: the run is set up and registered, and nothing is launched. The
// program looks for zelvar.config from the current directory upwards.
CommandResult run_tests_in(const std::string& area, const std::string& runname) {
  return zvtest::run_command("cd " + shell_quote(area + "/tests/hello") +
                             " && env -u ZV_RUN_AREA_HOME " + shell_quote(ZV_ZELVAR_EXE) +
                             " -runtests nosuch -target linux/1.0 -runname " + runname);
}

}  // namespace

// A main database that is no database ends the run with one line naming
// the file and what the database library said, and stays as it was.
TEST(Zelvar, DamagedOrDirectoryMainDbIsOneErrorLine) {
  zvtest::TempDir dir;
  std::string area = example_area(dir);
  std::string main_db = area + "/links/.db/main.db";
  const std::string junk = "this is not a database, just some bytes\n" + std::string(5000, 'x');
  zvtest::write_file(main_db, junk);
  CommandResult damaged = run_tests_in(area, "r1");
  EXPECT_EQ(damaged.code, 1) << damaged.out;
  auto lines = zvtest::split_lines(damaged.out);
  std::vector<std::string> errors;
  for (const auto& l : lines)
    if (l.find("ERROR") != std::string::npos) errors.push_back(l);
  ASSERT_EQ(errors.size(), 1u) << damaged.out;
  EXPECT_EQ(errors[0].rfind("ERROR: ", 0), 0u) << damaged.out;
  EXPECT_NE(errors[0].find(main_db), std::string::npos) << damaged.out;
  EXPECT_NE(errors[0].find("not a database"), std::string::npos) << damaged.out;
  EXPECT_EQ(damaged.out.find("terminate called"), std::string::npos) << damaged.out;
  EXPECT_EQ(zvtest::read_file(main_db), junk);

  std::filesystem::remove(main_db);
  std::filesystem::create_directories(main_db + "/inside");
  CommandResult directory = run_tests_in(area, "r2");
  EXPECT_EQ(directory.code, 1) << directory.out;
  errors.clear();
  for (const auto& l : zvtest::split_lines(directory.out))
    if (l.find("ERROR") != std::string::npos) errors.push_back(l);
  ASSERT_EQ(errors.size(), 1u) << directory.out;
  EXPECT_NE(errors[0].find(main_db), std::string::npos) << directory.out;
  EXPECT_TRUE(std::filesystem::is_directory(main_db + "/inside"));
}

TEST(Zelvar, RunTestsSetsTheExampleAreaUp) {
  zvtest::TempDir dir;
  std::string area = example_area(dir);
  CommandResult r = run_tests_in(area, "r1");
  ASSERT_NE(r.code, -1) << r.out;
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("all tests:         broken build check_items hello needs_broken"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("No tests to run"), std::string::npos) << r.out;
  struct stat st;
  EXPECT_EQ(::stat((area + "/links/.db/main.db").c_str(), &st), 0) << r.out;
  EXPECT_EQ(::stat((area + "/links/linux/1.0/r1/.zelvar.cfg").c_str(), &st), 0) << r.out;
}

TEST(Zelvar, RunTestsWithoutTargetIsAnError) {
  CommandResult r = run_zelvar("-runtests % -runname r1");
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.out.find("ERROR: Missing required parameter for -runtests, you must specify the "
                       "target with -target"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(zvtest::split_lines(r.out).back(), "Use -h for the options.") << r.out;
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
                         " || exit 9\nfor i in 1 2 3 4; do\n  ( env -u ZV_RUN_AREA_HOME "
                         "ZV_PROGRAM_OPRELAY=/nonexistent " +
                         shell_quote(ZV_ZELVAR_EXE) +
                         " -runtests nosuch -target linux/1.0 -runname r1 > " +
                         shell_quote(dir / "out") + "$i 2>&1; echo $? > " +
                         shell_quote(dir / "rc") + "$i ) &\ndone\nwait\n";
    CommandResult r = zvtest::run_command(script);
    ASSERT_EQ(r.code, 0) << r.out;
    for (int i = 1; i <= 4; ++i) {
      std::string out = zvtest::read_file(dir / ("out" + std::to_string(i)));
      EXPECT_EQ(zvtest::read_file(dir / ("rc" + std::to_string(i))), "0\n") << out;
      // Without oprelay the remote layer cannot start a server for the main
      // database and says so; the run goes on in-process.
      int errors = 0;
      for (const auto& l : zvtest::split_lines(out))
        if (l.find("ERROR") != std::string::npos &&
            l.find("could not start a server") == std::string::npos)
          ++errors;
      EXPECT_EQ(errors, 0) << out;
    }
    std::string db = area + "/links/.db/main.db";
    CommandResult check =
        zvtest::sqlite3(db, "PRAGMA integrity_check;");
    EXPECT_EQ(check.out, "ok\n");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(area + "/links/.db"))
      files.push_back(e.path().filename().string());
    // No temporary or lock file is left; the monitor database comes from the
    // filling of the new main.db from zelvar.db, the server key from the
    // remote layer that registers the run. The process that made main.db
    // fills it from zelvar.db after the others can see it: when another has
    // registered the run and written it back to zelvar.db by then, the
    // filling gives the run its own (empty) database, which must be intact.
    std::sort(files.begin(), files.end());
    std::erase(files, ".server-key");
    if (std::erase(files, "1.db")) {
      EXPECT_EQ(zvtest::sqlite3(area + "/links/.db/1.db", "PRAGMA integrity_check;").out, "ok\n");
      EXPECT_EQ(zvtest::sqlite3(db, "SELECT id FROM runs WHERE runname='r1';").out, "1\n");
    }
    EXPECT_EQ(files, (std::vector<std::string>{"main.db", "monitor.db"}));
  }
}
