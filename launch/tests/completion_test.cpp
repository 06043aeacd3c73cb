#include "launch/completion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "launch/launch_test.hpp"
#include "launch/tests/execute_fixture.hpp"
#include "platform/clock.hpp"

namespace {

namespace fs = std::filesystem;

struct Done {
  std::string state_status;
  int exit_status = 0;  // the Fatal's status, 0 when completion returned
  std::string said;
};

// A test in `state`/`status` with its run directory, completed with the
// given exit information.
struct CompletionArea : StatusArea {
  std::string rundir = dir / "t1";
  CompletionArea() { fs::create_directories(rundir); }
  Done complete(const std::string& state, const std::string& status, bool normal_exit, int rollup) {
    const int id = add(run2, "t1", "", state, status, "", rundir);
    launch::LaunchedTest t;
    t.run_id = run2;
    t.test_id = id;
    t.test_name = "t1";
    t.work_area = rundir;
    launch::ExitState exit;
    exit.info.pid = 4242;
    exit.info.normal_exit = normal_exit;
    exit.info.exit_code = rollup;
    exit.info.status = rollup;
    zv::clock::ScopedFake clock;
    const auto end = zvtest::catch_fatal([&] { launch::complete_test(t, exit, area); });
    const db::test r = row(run2, id);
    return {r.state + "/" + r.status, end.thrown ? end.status : 0, end.out + end.err};
  }
};

}  // namespace

TEST(Completion, FinalStatusFromTheExit) {
  struct Case {
    bool normal_exit;
    int rollup;
    const char* current;
    const char* expected;
    int exit_status;
  };
  const Case cases[] = {
      {false, 0, "n/a", "FAIL", 4}, {true, 0, "AUTO", "AUTO", 0},      {true, 0, "n/a", "PASS", 0},
      {true, 1, "AUTO", "FAIL", 0}, {true, 2, "AUTO", "AUTO-WARN", 0}, {true, 2, "n/a", "WARN", 0},
      {true, 3, "n/a", "FAIL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " " + std::to_string(c.rollup));
    EXPECT_EQ(launch::final_status(c.normal_exit, c.rollup, c.current), c.expected);
    CompletionArea a;
    const Done d = a.complete("RUNNING", c.current, c.normal_exit, c.rollup);
    EXPECT_EQ(d.state_status, std::string("COMPLETED/") + c.expected) << d.said;
    EXPECT_EQ(d.exit_status, c.exit_status) << d.said;
    EXPECT_TRUE(fs::exists(a.rundir + "/test-summary.html"));
  }
}

// A state set after the run is left as it is; both pages are still written.
TEST(Completion, LaterStatesAreKept) {
  for (const char* state : {"COMPLETED", "KILLREQ"}) {
    SCOPED_TRACE(state);
    CompletionArea a;
    const Done d = a.complete(state, "WARN", true, 0);
    EXPECT_EQ(d.state_status, std::string(state) + "/WARN") << d.said;
    EXPECT_EQ(d.exit_status, 0);
    EXPECT_NE(zvtest::read_file(a.rundir + "/test-summary.html").find(">WARN</font>"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(a.rundir + "/zelvar-rollup-t1.html"));
  }
}

// Through the launched test's main flow: no script and no steps pass, and
// the report shows what did not run; a script ended by a signal fails the
// test and the process.
TEST(Completion, AfterTheRunJobOfALaunchedTest) {
  {
    ExecuteArea a;
    const int id = a.add(a.run2, "t1", "", "LAUNCHED", "n/a", "", a.work);
    auto r = a.run_stage_child(
        launch::encode_cmdinfo(a.info(id)), [] { debug::set_verbosity(2); }, nullptr);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(a.row(a.run2, id).state + "/" + a.row(a.run2, id).status, "COMPLETED/PASS");
    EXPECT_NE(r.out.find("Output from running #f, pid #t in work area " + a.work +
                         ":\n====\n exit code #t\n====\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(zvtest::read_file(a.work + "/test-summary.html").find("PASS"), std::string::npos);
    EXPECT_EQ(a.row(a.run2, id).final_logf, "zelvar-rollup-t1.html");
  }
  {
    ExecuteArea a;
    const int id = a.add(a.run2, "t1", "", "LAUNCHED", "n/a", "", a.work);
    launch::CmdInfo c = a.info(id);
    c.runscript = "kill -9 $$";
    auto r = a.run_stage_child(launch::encode_cmdinfo(c), nullptr, nullptr);
    EXPECT_EQ(r.code, 4) << r.out;
    EXPECT_EQ(a.row(a.run2, id).state + "/" + a.row(a.run2, id).status, "COMPLETED/FAIL");
  }
}

namespace {

// A launch of the built harness program, as a run makes it.
struct RealLaunch : LaunchArea {
  RealLaunch() {
    area.configdat->set("setup", "executable", ZV_ZELVAR_EXE);
    fs::create_directories(dir / "links/a/b/r2");
    configf::write_alist(*area.configdat, dir / "links/a/b/r2/.zelvar.cfg");
    env.set("ZV_LINKTREE", dir / "links");
    // No run server: the checks read the run's file directly.
    env.set("ZV_PROGRAM_OPRELAY", "/nonexistent");
  }
  std::string script_source(const std::string& test) {
    const std::string src = source(test);
    zvtest::write_file(src + "/run.sh", "#!/bin/sh\necho hi; exit 0\n", true);
    return src;
  }
  // Waits (bounded) for the test to leave its running states.
  db::test finished(int id) {
    db::test r = row(run2, id);
    for (int i = 0; i < 600 && r.state != "COMPLETED"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = row(run2, id);
    }
    return r;
  }
};

}  // namespace

TEST(Completion, EndToEndScript) {
  RealLaunch l;
  const int id = l.add(l.run2, "t1", "", "NOT_STARTED", "n/a");
  configf::ConfigTable conf;
  conf.set("setup", "runscript", "run.sh");
  const std::string src = l.script_source("t1");
  bool ok = false;
  const std::string err = l.launch(id, "t1", {}, &conf, &ok, src);
  ASSERT_TRUE(ok) << err;
  db::test r = l.finished(id);
  const std::string work = l.link("t1");
  // The test's process writes its pages after it has set its state.
  for (int i = 0; i < 600 && (r.final_logf != "zelvar-rollup-t1.html" ||
                              !fs::exists(work + "/test-summary.html"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = l.row(l.run2, id);
  }
  const std::string log = zvtest::read_file(work + "/zv_launch.log");
  EXPECT_EQ(r.state + "/" + r.status, "COMPLETED/PASS") << log;
  EXPECT_NE(r.host, "n/a");
  EXPECT_NE(r.uname, "n/a");
  EXPECT_GE(r.cpuload, 0.0);
  EXPECT_GE(r.diskfree, 0);
  EXPECT_EQ(r.final_logf, "zelvar-rollup-t1.html");
  for (const char* f : {"run.sh", "zv_launch.log", "zelvar.sh", "zelvar.csh"})
    EXPECT_TRUE(fs::exists(work + "/" + f)) << f;
  EXPECT_NE(
      zvtest::read_file(work + "/test-summary.html").find("<font color=\"green\">PASS</font>"),
      std::string::npos)
      << log;
}

TEST(Completion, EndToEndItems) {
  RealLaunch l;
  const int top = l.add(l.run2, "t3", "", "NOT_STARTED", "n/a");
  const std::string src = l.source("t3");
  configf::ConfigTable conf;
  conf.set("items", "X", "1 2");
  std::vector<int> ids;
  for (const char* item : {"1", "2"}) {
    const int id = l.add(l.run2, "t3", item, "NOT_STARTED", "n/a");
    ids.push_back(id);
    bool ok = false;
    const std::string err = l.launch(id, "t3", {{"X", item}}, &conf, &ok, src);
    ASSERT_TRUE(ok) << err;
  }
  for (int id : ids) EXPECT_EQ(l.finished(id).state, "COMPLETED");
  const std::string dir = l.link("t3");
  // The items run side by side; the last to end writes the roll-up page.
  // The first to end may already list both, so the wait also lasts until
  // both items' processes are gone: the other may be about to take the
  // page's lock.
  for (int i = 0; i < 600; ++i) {
    const std::string page = zvtest::read_file(dir + "/zelvar-rollup-t3.html");
    if (!launch::own_launches_running() && page.find("1/test-summary.html") != std::string::npos &&
        page.find("2/test-summary.html") != std::string::npos &&
        !fs::exists(dir + "/zelvar-rollup-t3.html.lock") &&
        l.row(l.run2, top).final_logf == "zelvar-rollup-t3.html")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const char* item : {"1", "2"}) {
    // The item's directory on the disk, under the top-level test's.
    const fs::path on_disk = fs::canonical(dir + "/" + item);
    EXPECT_TRUE(fs::is_directory(on_disk)) << item;
    EXPECT_EQ(on_disk.parent_path().filename(), "t3");
    EXPECT_EQ(on_disk.string().rfind(fs::canonical(l.disk).string(), 0), 0u) << on_disk;
    EXPECT_TRUE(fs::is_symlink(dir + "/" + item)) << item;
  }
  const std::string page = zvtest::read_file(dir + "/zelvar-rollup-t3.html");
  EXPECT_NE(page.find("<a href=\"1/test-summary.html\"> 1</a>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"2/test-summary.html\"> 2</a>"), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(dir + "/zelvar-rollup-t3.html.lock"));
  EXPECT_EQ(l.row(l.run2, top).final_logf, "zelvar-rollup-t3.html");
}
