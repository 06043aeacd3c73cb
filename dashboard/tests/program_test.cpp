// The dashboard program as a process: the checks of -test and of the run
// area, made before any window, so that no display is needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "db/tests/fixture.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out, err;
};

// A scratch area with keys arch and os and a run r1 on x86/linux, its
// zelvar.config on disk, and stand-ins: a PATH of its own beside the
// system's directories, and an oprelay that exits 1, so that a write starts
// no server.
struct ProgramArea {
  twtest::WindowArea w{{{"arch", "x86"}, {"os", "linux"}}, false};
  fs::path bin = w.dir.path / "bin";
  std::int64_t t1 = 0;

  ProgramArea() {
    zvtest::write_file(w.area.path + "/zelvar.config", "[fields]\narch\nos\n\n[setup]\nlinktree " +
                                                           (w.dir.path / "links").string() + "\n");
    zvtest::write_file(bin / "oprelay", "#!/bin/sh\nexit 1\n", true);
    t1 = w.add("t1", "", "COMPLETED", "PASS", "", (w.dir.path / "runs" / "t1").string());
  }

  Result run(const std::string& args, const std::string& cwd = "") {
    const std::string out = w.dir / "out.txt", err = w.dir / "err.txt";
    const std::string command =
        "cd " + zvtest::shell_quote(cwd.empty() ? w.area.path : cwd) +
        " && env -u DISPLAY PATH=" + zvtest::shell_quote(bin.string() + ":/usr/bin:/bin") +
        " ZV_PROGRAM_OPRELAY=" + zvtest::shell_quote((bin / "oprelay").string()) + " " +
        zvtest::shell_quote(DASHBOARD_EXE) + " " + args + " >" + zvtest::shell_quote(out) + " 2>" +
        zvtest::shell_quote(err);
    Result r;
    r.code = zvtest::run_command("(" + command + ")").code;
    r.out = zvtest::read_file(out);
    r.err = zvtest::read_file(err);
    return r;
  }
  std::set<std::string> db_files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(db::dbfile_path(std::nullopt, w.area)))
      names.insert(e.path().filename().string());
    return names;
  }
  std::string r1() const { return std::to_string(w.run); }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(DashboardProgram, AMissingTestEndsWithItsLineAndStatus1) {
  ProgramArea a;
  Result r = a.run("-test " + a.r1() + ",999");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "ERROR: bad test info for 999\n");
  EXPECT_FALSE(has(r.err, "No test data found")) << r.err;

  r = a.run("-debug 2 -test " + a.r1() + ",999");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "ERROR: bad test info for 999")) << r.out;
  EXPECT_TRUE(has(r.err, "ERROR: No test data found for test 999, exiting")) << r.err;
}

TEST(DashboardProgram, ATestWhoseRunRowIsGoneEndsWithTheRunLine) {
  ProgramArea a;
  dbtest::sqlite3_cmd(db::dbfile_path(0, a.w.area), "DELETE FROM runs WHERE id=" + a.r1() + ";");
  const Result r = a.run("-test " + a.r1() + "," + std::to_string(a.t1));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(
      has(r.out, "ERROR: found test info but there is a problem with the run info for " + a.r1()))
      << r.out << r.err;
}

TEST(DashboardProgram, TestValuesAreCheckedBeforeAnyWindow) {
  ProgramArea a;
  for (const std::string v : {"3", "x,4", "3,-1", "3.5,4", "3,y"}) {
    SCOPED_TRACE(v);
    Result r = a.run("-test " + v);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_FALSE(has(r.err, "INFO: tried to open test")) << r.err;
    r = a.run("-debug 3 -test " + v);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "INFO: tried to open test with invalid run-id,test-id. " + v)) << r.err;
  }
  const std::set<std::string> before = a.db_files();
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

TEST(DashboardProgram, WithoutTestOrOutsideAnAreaItEndsWithStatus1) {
  ProgramArea a;
  Result r = a.run("");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.err,
                  "ERROR: this dashboard opens only test windows for now: dashboard -test "
                  "run-id,test-id"))
      << r.err;
  zvtest::TempDir empty;
  r = a.run("-test 1,1", empty.str());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.err, "ERROR: linktree not defined in [setup] section of zelvar.config"))
      << r.out << r.err;
}
