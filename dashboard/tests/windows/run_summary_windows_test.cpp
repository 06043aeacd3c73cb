// The Run Summary tab of the dashboard program in a real window on an X
// server of the test's own: the tab reached by a real click on its title, a
// run's leaf selected through the probe, and a real click on a PASS cell
// starting a second dashboard for that test.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "gui/testing.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using guitest::click;
using guitest::within;

// The pids of the processes whose command line holds text and whose working
// directory is dir (other tests may start the same ids in their own areas).
std::vector<pid_t> pgrep(const std::string& text, const std::string& dir) {
  const auto c = common::run_argv_capture({"pgrep", "-af", "--", text});
  std::vector<pid_t> out;
  for (const std::string& line : c.lines) {
    if (line.find(text) == std::string::npos) continue;
    const pid_t pid = std::stoi(line);
    std::error_code ec;
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (!ec && cwd == fs::path(dir)) out.push_back(pid);
  }
  return out;
}

struct Process {
  pid_t pid = -1;
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      common::wait_status(pid);
    }
  }
};

TEST(RunSummaryWindow, ARealClickOnAPassCellStartsATestWindow) {
  zvtest::TempDir xdir;
  ZV_GUI_XSERVER(x, xdir.str());
  twtest::WindowArea w{{{"arch", "x86"}, {"os", "linux"}}, false};
  const std::string probes = (w.dir.path / "probes").string();
  fs::create_directory(probes);
  ::chmod(probes.c_str(), 0700);
  zvtest::write_file(w.area.path + "/zelvar.config", "[fields]\narch\nos\n\n[setup]\nlinktree " +
                                                         (w.dir.path / "links").string() + "\n");
  const auto t1 = w.add("t1", "", "COMPLETED", "PASS", "", (w.dir.path / "runs" / "t1").string());
  fs::create_directories(w.dir.path / "runs" / "t1");

  Process main;
  {
    common::SpawnRequest req;
    req.argv = {DASHBOARD_EXE};
    req.env = x.env();
    req.env.push_back({"ZV_GUI_PROBE", probes});
    req.cwd = w.area.path;
    req.out = common::Stream::file;
    req.out_file = (w.dir.path / "out").string();
    req.err = common::Stream::file;
    req.err_file = (w.dir.path / "err").string();
    main.pid = common::spawn(req).pid;
  }
  gui::testing::Probe p(probes, main.pid);
  std::vector<int> tabs;
  ASSERT_TRUE(within(20, [&] { return !(tabs = p.find("", "tabs")).empty(); }));
  // The first click may come before the window is on screen: click again
  // until the tab shows.
  bool shown = false;
  for (int i = 0; i < 10 && !shown; ++i) {
    click(p.rect(tabs[0], 2));
    shown = within(1, [&] { return p.get(tabs[0], "VALUEPOS") == "2"; });
  }
  ASSERT_TRUE(shown);

  const int tree = p.find("tree", "Runs").at(0);
  const int matrix = p.find("matrix", "run-matrix").at(0);
  // The refresh fills the tree: Runs, x86, linux, r1 depth first.
  ASSERT_TRUE(within(10, [&] { return p.get(tree, "TITLE3") == "r1"; }));
  p.fire(tree, "SELECTION_CB", {{"id", 3}, {"state", 1}});
  ASSERT_TRUE(within(10, [&] { return p.get(matrix, "0:1") == "t1"; }));
  EXPECT_EQ(p.get(matrix, "1:1"), "PASS");

  const std::string wanted = "-test " + std::to_string(w.run) + "," + std::to_string(t1);
  EXPECT_TRUE(pgrep(wanted, w.area.path).empty());
  std::vector<pid_t> started;
  for (int i = 0; i < 3 && started.empty(); ++i) {
    click(p.rect(matrix, 1, 1));
    within(3, [&] { return !(started = pgrep(wanted, w.area.path)).empty(); });
  }
  EXPECT_FALSE(started.empty()) << zvtest::read_file((w.dir.path / "out").string())
                                << zvtest::read_file((w.dir.path / "err").string());
  for (const pid_t pid : started) ::kill(pid, SIGTERM);
  EXPECT_TRUE(within(10, [&] { return pgrep(wanted, w.area.path).empty(); }));

  ::kill(main.pid, SIGTERM);
  const int st = common::wait_status(main.pid);
  main.pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
