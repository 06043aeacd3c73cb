// The dashboard program as a process: the help, the checks of -run, -test
// and of the run area, made before any window, so that no display is
// needed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "db/tests/fixture.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// What one process left behind, with the streams kept apart because some tests demand a line on
// one and its absence on the other. The code stays -1 until run fills it in.
struct Result {
  int code = -1;
  std::string out, err;
};

// A scratch area with keys arch and os and a run r1 on x86/linux, its
// zelvar.config on disk, and stand-ins: a PATH of its own beside the
// system's directories, and an oprelay that exits 1, so that a write starts
// no server.
struct ProgramArea {
  // Declared first because bin and home are built from w.dir, and members are initialised in the
  // order of declaration.
  twtest::WindowArea w{{{"arch", "x86"}, {"os", "linux"}}, false};
  fs::path bin = w.dir.path / "bin";
  fs::path home = w.dir.path / "home";
  std::int64_t t1 = 0;

  ProgramArea() {
    zvtest::write_file(w.area.path + "/zelvar.config", "[fields]\narch\nos\n\n[setup]\nlinktree " +
                                                           (w.dir.path / "links").string() + "\n");
    zvtest::write_file(bin / "oprelay", "#!/bin/sh\nexit 1\n", true);
    t1 = w.add("t1", "", "COMPLETED", "PASS", "", (w.dir.path / "runs" / "t1").string());
    fs::create_directories(home);
  }

  // Starts the dashboard through a shell in cwd, or in the area when cwd is empty, and waits for
  // it. The paths are quoted but args is pasted as it is, so "-run 12 -test 3,4" reaches the
  // program as four words, and a value with shell characters would need its own quotes.
  Result run(const std::string& args, const std::string& cwd = "") {
    // Each run overwrites the same two files, so a Result has to be read back before the next
    // call, as is done below.
    const std::string out = w.dir / "out.txt", err = w.dir / "err.txt";
    // DISPLAY is taken out of the environment, so an attempt to open a window fails even on a
    // desktop. HOME points into the scratch directory, which keeps the user's own start-up files
    // out of the test.
    const std::string command =
        "cd " + zvtest::shell_quote(cwd.empty() ? w.area.path : cwd) +
        " && env -u DISPLAY PATH=" + zvtest::shell_quote(bin.string() + ":/usr/bin:/bin") +
        " HOME=" + zvtest::shell_quote(home.string()) +
        " ZV_PROGRAM_OPRELAY=" + zvtest::shell_quote((bin / "oprelay").string()) + " " +
        zvtest::shell_quote(DASHBOARD_EXE) + " " + args + " >" + zvtest::shell_quote(out) + " 2>" +
        zvtest::shell_quote(err);
    Result r;
    r.code = zvtest::run_command("(" + command + ")").code;
    r.out = zvtest::read_file(out);
    r.err = zvtest::read_file(err);
    return r;
  }
  // Without a run id the path is that of the directory holding the databases; with 0 it is
  // main.db, and with a run's id that run's file.
  std::set<std::string> db_files() const { return listing(db::dbfile_path(std::nullopt, w.area)); }
  static std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    // Walks subdirectories too and stores names relative to dir, so that two listings of the same
    // directory compare equal exactly when no entry came or went. Contents are not compared.
    for (const auto& e : fs::recursive_directory_iterator(dir))
      names.insert(e.path().lexically_relative(dir).string());
    return names;
  }
  std::string r1() const { return std::to_string(w.run); }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The lines of the output and error output that start with "ERROR: ".
std::vector<std::string> error_lines(const Result& r) {
  std::vector<std::string> errors;
  // Both streams are searched together, so a message printed once on each would count as two and
  // fail the tests that ask for a single line. Searching backwards from position 0 can match at
  // the start only, which makes this a prefix test.
  for (const auto& line : zvtest::split_lines(r.out + r.err))
    if (line.rfind("ERROR: ", 0) == 0) errors.push_back(line);
  return errors;
}

}  // namespace

// The run exists and 999 is no test of it, so the lookup fails after the value itself was
// accepted. The short line goes to the output; the longer one appears on the error output once
// -debug 2 is given.
TEST(DashboardProgram, AMissingTestEndsWithItsLineAndStatus1) {
  ProgramArea a;
  Result r = a.run("-test " + a.r1() + ",999");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Compared whole, so any further text on the output would fail here.
  EXPECT_EQ(r.out, "ERROR: bad test info for 999\n");
  EXPECT_FALSE(has(r.err, "No test data found")) << r.err;

  r = a.run("-debug 2 -test " + a.r1() + ",999");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "ERROR: bad test info for 999")) << r.out;
  EXPECT_TRUE(has(r.err, "ERROR: No test data found for test 999, exiting")) << r.err;
}

TEST(DashboardProgram, ATestWhoseRunRowIsGoneEndsWithTheRunLine) {
  ProgramArea a;
  // Takes away the run's row in main.db but leaves the run's own file, so t1 is still found while
  // its run is not. That separates this case from a test that does not exist.
  dbtest::sqlite3_cmd(db::dbfile_path(0, a.w.area), "DELETE FROM runs WHERE id=" + a.r1() + ";");
  const Result r = a.run("-test " + a.r1() + "," + std::to_string(a.t1));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(
      has(r.out, "ERROR: found test info but there is a problem with the run info for " + a.r1()))
      << r.out << r.err;
}

TEST(DashboardProgram, TestValuesAreCheckedBeforeAnyWindow) {
  ProgramArea a;
  // One value for each way to be refused: no comma, a run that is no number, a negative test id, a
  // fraction, and a test that is no number. All end with status 1, but the reason is printed at
  // -debug 3 and not by default.
  for (const std::string v : {"3", "x,4", "3,-1", "3.5,4", "3,y"}) {
    SCOPED_TRACE(v);
    Result r = a.run("-test " + v);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_FALSE(has(r.err, "INFO: tried to open test")) << r.err;
    r = a.run("-debug 3 -test " + v);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "INFO: tried to open test with invalid run-id,test-id. " + v)) << r.err;
  }
  // Taken before the loop, because the value with run -2 must not leave a new database file
  // behind.
  const std::set<std::string> before = a.db_files();
  // These values are odd but accepted: a doubled comma, a third part, a plus sign and a negative
  // run. Each is read as test 999 of some run, so all end with the line for an unknown test
  // instead of the one for an invalid value.
  for (const std::string& v :
       {a.r1() + ",,999", a.r1() + ",999,9", "+" + a.r1() + ",999", std::string("-2,999")}) {
    SCOPED_TRACE(v);
    const Result r = a.run("-test " + v);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "ERROR: bad test info for 999\n") << r.err;
  }
  // The run -2 has no file, and none is made for it.
  EXPECT_EQ(a.db_files(), before);
}

TEST(DashboardProgram, HelpIsPrintedWithoutReadingAnyArea) {
  ProgramArea a;
  zvtest::TempDir empty;
  // The root directory, an empty directory and a real area must give the same help, which shows
  // that it does not depend on a configuration being found.
  for (const std::string& dir : {std::string("/"), empty.str(), a.w.area.path}) {
    // The help wins over a bad -run value after it and over an option before it.
    for (const std::string args : {"-h", "-h -run abc", "-rows 3 -h"}) {
      SCOPED_TRACE(dir + " " + args);
      // Of / only the top level.
      const auto list = [&] {
        if (dir != "/") return ProgramArea::listing(dir);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().string());
        return names;
      };
      // Taken right before the process starts and compared with a second listing at the end, so a
      // file created by printing the help would show.
      const auto before = list();
      const Result r = a.run(args, dir);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const auto lines = zvtest::split_lines(r.out);
      ASSERT_EQ(lines.size(), 12u) << r.out;
      EXPECT_EQ(lines[0].rfind("Zelvar Dashboard, documentation at ", 0), 0u) << lines[0];
      // The version is spelled out, so a change of the program's version has to be made here as
      // well.
      EXPECT_EQ(lines[1], "  version 1.6014");
      EXPECT_EQ(lines[2], "");
      EXPECT_EQ(lines[3], "Usage: dashboard [options]");
      EXPECT_EQ(lines[10], "  -rows N         : set number of rows");
      EXPECT_EQ(lines[11], "");
      EXPECT_EQ(r.out.back(), '\n');
      EXPECT_EQ(list(), before);
    }
  }
}

TEST(DashboardProgram, OutsideAnAreaItEndsWithTheSetUpsLineAndCreatesNothing) {
  ProgramArea a;
  zvtest::TempDir empty;
  // Started in a directory that holds no zelvar.config, so there is no linktree to be found and
  // the set-up stops with status 1.
  const Result r = a.run("", empty.str());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.err, "ERROR: linktree not defined in [setup] section of zelvar.config"))
      << r.out << r.err;
  EXPECT_TRUE(ProgramArea::listing(empty.str()).empty());
}

TEST(DashboardProgram, RunIsCheckedAndOpensNothing) {
  ProgramArea a;
  // A value that is no number is refused on the output, before anything is opened.
  Result r = a.run("-run abc");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "ERROR: runid is not a number abc\n");
  // No display: a window would fail to open.
  for (const std::string args : {"-run 12", "-run 12 -test 3,4", "-run 12 -guimonitor"}) {
    SCOPED_TRACE(args);
    r = a.run(args);
    // Status 0 with DISPLAY unset shows that the program ended before trying a window. The same
    // holds when -test or -guimonitor follows, so -run takes precedence over both.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(DashboardProgram, ABadAreaEndsWithOneLineNamingTheFileAndLeavesItAsItWas) {
  // One way to damage main.db. The function does the damage and returns the path, which the error
  // line must then contain.
  struct Case {
    std::string name;
    std::function<std::string(ProgramArea&)> spoil;  // the file spoiled
  };
  const std::vector<Case> cases = {
      {"main.db holding other bytes",
       [](ProgramArea& a) {
         const std::string f = db::dbfile_path(0, a.w.area);
         // The bytes lack the header that SQLite expects at the start of a file, so opening
         // succeeds at most until the first read.
         zvtest::write_file(f, std::string(4096, 'x'));
         return f;
       }},
      {"main.db a directory",
       [](ProgramArea& a) {
         const std::string f = db::dbfile_path(0, a.w.area);
         fs::remove(f);
         fs::create_directory(f);
         // The entry inside lets the check at the end see that the directory was neither emptied
         // nor replaced.
         zvtest::write_file(f + "/inside", "kept\n");
         return f;
       }},
      {"main.db whose keys table is not one",
       [](ProgramArea& a) {
         const std::string f = db::dbfile_path(0, a.w.area);
         fs::remove(f);
         // The old file is removed first, so this is a sound database holding nothing but a keys
         // table with the wrong column. The failure then comes from the table's shape, not from
         // the file format.
         dbtest::sqlite3_cmd(f, "CREATE TABLE keys (x);");
         return f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh area for each case, so that one kind of damage cannot hide another.
    ProgramArea a;
    const std::string file = c.spoil(a);
    // Decided before the run, since a directory is compared by its listing and a file by its
    // bytes.
    const bool dir = fs::is_directory(file);
    const std::string before = dir ? "" : zvtest::read_file(file);
    // No options at all, so the program goes on to open the area's databases, and has to fail
    // there before it needs a display.
    const Result r = a.run("");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::vector<std::string> errors = error_lines(r);
    // One line exactly: a second message about the same failure, on either stream, would fail the
    // test. The assertion also guards errors[0] below.
    ASSERT_EQ(errors.size(), 1u) << r.out << r.err;
    EXPECT_TRUE(has(errors[0], file)) << errors[0];
    if (dir) {
      EXPECT_EQ(ProgramArea::listing(file), std::set<std::string>{"inside"});
    } else {
      EXPECT_EQ(zvtest::read_file(file), before);
    }
  }
}

TEST(DashboardProgram, AnUnreadableConfigurationEndsWithOneLineNamingIt) {
  // Root may read a file whatever its mode, so chmod 0 would not make the configuration unreadable
  // and the test would prove nothing.
  if (::geteuid() == 0) {
    std::printf("SKIPPED: running as root, who reads every file\n");
    GTEST_SKIP() << "running as root, who reads every file";
  }
  ProgramArea a;
  const std::string file = a.w.area.path + "/zelvar.config";
  const std::string before = zvtest::read_file(file);
  ::chmod(file.c_str(), 0);
  // The mode is put back directly after the process ends and before any check, so that the file
  // can be read again below even when a check fails.
  const Result r = a.run("");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::vector<std::string> errors = error_lines(r);
  ASSERT_EQ(errors.size(), 1u) << r.out << r.err;
  EXPECT_TRUE(has(errors[0], file)) << errors[0];
  EXPECT_EQ(zvtest::read_file(file), before);
}

// An emptied main.db is made again from the area's records when the
// dashboard opens it; the run's file keeps what those records do not carry.
TEST(DashboardProgram, AnEmptyMainDbIsRemadeWithoutLosingTheRunsCounts) {
  ProgramArea a;
  const std::string main_db = db::dbfile_path(0, a.w.area);
  const std::string run_db = db::dbfile_path(static_cast<int>(a.w.run), a.w.area);
  const std::string zelvar_db = a.w.area.path + "/zelvar.db";
  // Gives t1 the counts 4 and 1 as marks; the query at the end must find them unchanged in the
  // run's file.
  dbtest::sqlite3_cmd(run_db, "UPDATE tests SET pass_count=4, fail_count=1 WHERE testname='t1';");
  // The area's records: main.db's tables and the run's tests.
  fs::copy_file(main_db, zelvar_db, fs::copy_options::overwrite_existing);
  // ATTACH lets one connection read the run's file and copy its rows into zelvar.db. Any tests
  // table that came along with the copy of main.db is dropped first, because CREATE TABLE would
  // fail on it.
  dbtest::sqlite3_cmd(zelvar_db, "DROP TABLE IF EXISTS tests; ATTACH '" + run_db +
                                     "' AS r; CREATE TABLE tests AS SELECT * FROM r.tests;");
  // SQLite opens a file of zero bytes as an empty database, so this is no error like the spoiled
  // files above; the tables just have to be made again.
  fs::resize_file(main_db, 0);
  // With -run the program opens the area and ends without a window, which is enough to trigger the
  // rebuilding.
  const Result r = a.run("-run " + a.r1());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(fs::file_size(main_db), 0u);
  // The sqlite3 tool separates columns with a bar, so the expected text reads state, status,
  // passes, fails.
  EXPECT_EQ(dbtest::sqlite3_cmd(run_db,
                                "SELECT state, status, pass_count, fail_count FROM tests "
                                "WHERE testname='t1';"),
            "COMPLETED|PASS|4|1");
}
