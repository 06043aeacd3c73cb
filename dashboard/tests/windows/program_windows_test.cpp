// The dashboard program's test window as a process on an X server of the
// test's own, reached through its probe: the face of a state button after
// the status changes, the ends by TERM and by Close, and the step re-runs
// still going when the program ends.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/examine_test.hpp"
#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "db/tests/fixture.hpp"
#include "gui/testing.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using guitest::screenshot;
using guitest::within;
using zv::Value;

// The processes whose working directory is dir.
int processes_in(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Processes are the entries of /proc with purely numeric names; the rest, such as "self", are
    // passed over.
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read, or its link may not be readable. With
    // the error code such entries are skipped instead of throwing.
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd == dir) ++n;
  }
  return n;
}

class DashboardWindows : public guitest::XvfbSuite<DashboardWindows> {};

// A scratch area with keys arch and os and a run r1: t1 COMPLETED/PASS, and
// t3 whose one ezstep s1 sleeps.
struct Area {
  twtest::WindowArea w{{{"arch", "x86"}, {"os", "linux"}}, false};
  fs::path bin = w.dir.path / "bin";
  std::string probes = (w.dir.path / "probes").string();
  std::string rundir3 = (w.dir.path / "runs" / "t3").string();
  int t1 = 0, t3 = 0;

  Area() {
    zvtest::write_file(w.area.path + "/zelvar.config", "[fields]\narch\nos\n\n[setup]\nlinktree " +
                                                           (w.dir.path / "links").string() + "\n");
    zvtest::write_file(bin / "oprelay", "#!/bin/sh\nexit 1\n", true);
    fs::create_directory(probes);
    ::chmod(probes.c_str(), 0700);
    t1 = w.add("t1", "", "COMPLETED", "PASS", "", (w.dir.path / "runs" / "t1").string());
    fs::create_directories(w.dir.path / "runs" / "t1");
    fs::create_directories(rundir3);
    // The step sleeps for 300 seconds, far beyond any wait in these tests, so if it is gone in
    // time it was stopped and did not simply finish.
    zvtest::write_file(rundir3 + "/testconfig", "[ezsteps]\ns1 sleep 300\n");
    t3 = w.add("t3", "", "COMPLETED", "PASS", "", rundir3);
    // An earlier run of the step, so that the window lists it.
    rmt::teststep_set_status(w.run, t3, "s1", "start", "-", Value(false), Value(false), w.area);
    rmt::teststep_set_status(w.run, t3, "s1", "end", "0", Value(false), "s1.log", w.area);
  }
};

// Owns one dashboard process opened on a single test's window. Either wait() collects it, or the
// destructor kills and collects it, so a failed assertion leaves no process behind.
struct Dashboard {
  pid_t pid = -1;
  std::string err_file;
  Dashboard(Area& a, const gui::testing::XServer& x, int test_id) {
    err_file = (a.w.dir.path / ("err-" + std::to_string(test_id))).string();
    common::SpawnRequest req;
    // The option takes the run and the test as one argument joined by a comma: run 1 and test 2
    // give "1,2".
    req.argv = {DASHBOARD_EXE, "-test", std::to_string(a.w.run) + "," + std::to_string(test_id)};
    req.env = x.env();
    req.env.push_back({"ZV_GUI_PROBE", a.probes});
    req.env.push_back({"PATH", a.bin.string() + ":/usr/bin:/bin"});
    req.env.push_back({"ZV_PROGRAM_OPRELAY", (a.bin / "oprelay").string()});
    // Step re-runs are started through zv_ezstep, so the program is pointed at the one belonging
    // to this build.
    req.env.push_back({"ZV_PROGRAM_ZV_EZSTEP", ZV_EZSTEP_EXE});
    req.cwd = a.w.area.path;
    req.out = common::Stream::null;
    req.err = common::Stream::file;
    req.err_file = err_file;
    pid = common::spawn(req).pid;
  }
  // Collects the process and forgets its pid, since that number may be reused and the destructor
  // must not signal a stranger. An end by signal is reported as 128 plus its number, for example
  // 143 for TERM, which keeps it apart from a normal 0.
  int wait() {
    const int st = common::wait_status(pid);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~Dashboard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      common::wait_status(pid);
    }
  }
  std::string err() const { return zvtest::read_file(err_file); }
};

// Used for callbacks that may end the program before it answers; the exit status is then checked
// through wait().
void fire_quietly(gui::testing::Probe& p, int id, const std::string& cb) {
  try {
    p.fire(id, cb);
  } catch (const std::runtime_error&) {
    // The reply may be lost as the program ends.
  }
}

}  // namespace

TEST_F(DashboardWindows, TheStatusShowsOnTheButtonFaceAndTermEndsWith0) {
  Area a;
  Dashboard d(a, *server, a.t1);
  gui::testing::Probe probe(a.probes, d.pid);
  ASSERT_TRUE(within(5, [&] { return probe.find("dialog", "t1/").size() == 1; })) << d.err();
  // The status is changed in the database file directly, behind the running program, so the window
  // can only learn of it by its own periodic update.
  dbtest::sqlite3_cmd(db::dbfile_path(a.w.run, a.w.area),
                      "UPDATE tests SET status='FAIL' WHERE id=" + std::to_string(a.t1) + ";");
  const auto fail = probe.find("button", "FAIL");
  ASSERT_EQ(fail.size(), 1u);
  // The attribute can change before the button is redrawn. The test therefore waits for the value,
  // then for the program to be idle, and only then takes the screenshot.
  ASSERT_TRUE(within(10, [&] { return probe.get(fail[0], "BGCOLOR") == "223 33 49"; }));
  probe.idle();
  const gui::Rect r = probe.rect(fail[0]);
  // A face pixel away from the label's text.
  EXPECT_EQ(gui::testing::to_text(screenshot(a.w.dir.str()).pixel(r.x + 2, r.y + r.h / 2)),
            "223 33 49");
  ::kill(d.pid, SIGTERM);
  // The handler turns TERM into a normal end; without it wait() would give 143.
  EXPECT_EQ(d.wait(), 0);
  EXPECT_NE(d.err().find("ERROR: Received signal 15 exiting promptly"), std::string::npos)
      << d.err();
}

TEST_F(DashboardWindows, CloseThroughTheProbeEndsWith0) {
  Area a;
  Dashboard d(a, *server, a.t1);
  gui::testing::Probe probe(a.probes, d.pid);
  ASSERT_TRUE(within(5, [&] { return probe.find("button", "Close").size() == 1; })) << d.err();
  fire_quietly(probe, probe.find("button", "Close").at(0), "ACTION");
  EXPECT_EQ(d.wait(), 0) << d.err();
}

TEST_F(DashboardWindows, AReRunStillGoingIsStoppedWithItsEndRow) {
  // Each round gets its own area and process, so the step rows and sleeping processes of the first
  // cannot satisfy the checks of the second.
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "TERM" : "Close");
    Area a;
    Dashboard d(a, *server, a.t3);
    gui::testing::Probe probe(a.probes, d.pid);
    ASSERT_TRUE(within(5, [&] { return probe.find("dialog", "t3/").size() == 1; })) << d.err();
    // The steps matrix has no title: it is the element whose first column
    // title is "Step Name".
    int matrix = -1;
    // Element numbers are tried in turn up to 399. Asking for a cell of an element that cannot
    // answer throws, and the loop simply moves on to the next.
    for (int id = 1; id < 400 && matrix < 0; ++id) {
      try {
        if (probe.get(id, "0:1") == "Step Name") matrix = id;
      } catch (const std::runtime_error&) {
      }
    }
    ASSERT_GT(matrix, 0);
    probe.fire(matrix, "CLICK_CB", {{"line", Value(1)}, {"column", Value(1)}});
    ASSERT_TRUE(within(5, [&] { return probe.find("dialog", "s1").size() == 1; }));
    const auto rerun = probe.find("button", "Re-run");
    ASSERT_EQ(rerun.size(), 1u);
    probe.fire(rerun[0], "ACTION");
    // zv_ezstep and the step's shell or sleep.
    ASSERT_TRUE(within(10, [&] { return processes_in(a.rundir3) >= 2; })) << d.err();
    if (by_signal)
      ::kill(d.pid, SIGTERM);
    else
      fire_quietly(probe, probe.find("button", "Close").at(0), "ACTION");
    EXPECT_EQ(d.wait(), 0) << d.err();
    // Checked after the dashboard has ended: its children could outlive it, and a step left alone
    // would still be sleeping when the 30 seconds are up.
    EXPECT_TRUE(within(30, [&] { return processes_in(a.rundir3) == 0; }));
    // The fixture's earlier run also has an end row for s1, but without this comment, so a count
    // of 1 means that exactly one row was written for the stopped re-run.
    EXPECT_EQ(dbtest::sqlite3_cmd(
                  db::dbfile_path(a.w.run, a.w.area),
                  "SELECT count(*) FROM test_steps WHERE test_id=" + std::to_string(a.t3) +
                      " AND stepname='s1' AND state='end' AND "
                      "comment='dashboard closed';"),
              "1")
        << d.err();
  }
}

TEST_F(DashboardWindows, InProcessTheRealTimerRecoloursTheFace) {
  Area a;
  // Here the window lives in the test's own process, so the test sets up the timer itself, with a
  // tick every 300 ms.
  dashboard::tim = gui::timer();
  gui::set(dashboard::tim, "TIME", "300");
  gui::set(dashboard::tim, "RUN", "YES");
  dtests::examine_test(a.w.run, a.t1, a.w.area);
  dbtest::sqlite3_cmd(db::dbfile_path(a.w.run, a.w.area),
                      "UPDATE tests SET status='FAIL' WHERE id=" + std::to_string(a.t1) + ";");
  const gui::Handle fail = twtest::only("button", "FAIL");
  const gui::Handle dialog = twtest::only("dialog", "t1/");
  std::string face;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Alternates between running the loop and looking at the pixel. The deadline of 10 seconds ends
  // the attempt, and the check after the loop then shows the last colour seen.
  while (face != "223 33 49" && std::chrono::steady_clock::now() < end) {
    // The loop runs the timer for 100 ms at a time.
    std::thread stop([] {
      // The helper thread only sleeps and posts; the quit itself runs inside the loop, on the
      // thread that owns the window.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gui::post([] { gui::quit(0); });
    });
    gui::main_loop();
    // Joined in every round, because destroying a std::thread that is still joinable terminates
    // the program.
    stop.join();
    // Both rectangles share one origin but the capture begins at the dialog's corner, so the
    // dialog's position is subtracted. A button at x 110 in a dialog at x 100 is sampled in column
    // 12, near its left edge and clear of the label.
    const gui::Rect r = gui::testing::rect(fail);
    const gui::Rect d = gui::testing::rect(dialog);
    face = gui::testing::to_text(
        gui::testing::capture(dialog).pixel(r.x - d.x + 2, r.y - d.y + r.h / 2));
  }
  EXPECT_EQ(face, "223 33 49");
  gui::destroy(dialog);
}
