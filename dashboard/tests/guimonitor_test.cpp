// dashboard -guimonitor as a process, on an X server of the test's own:
// it registers as a monitor, shows "Run Controls", hands out a queued run
// task to the harness stand-in, and ends with status 0 on Quit and on TERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "dashboard/tests/dashboard_process.hpp"
#include "db/tests/fixture.hpp"
#include "gui/testing.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using guitest::eventually;
using guitest::exit_status;
using guitest::screenshot;

struct MonitorProcess {
  zvtest::TempDir xdir;
  twtest::WindowArea w{{{"arch", "linux"}, {"os", "x86"}}, false};
  fs::path bin = w.dir.path / "bin";
  fs::path probes = w.dir.path / "probes";
  fs::path starts = w.dir.path / "starts";

  MonitorProcess() {
    dashtest::write_config(w.area.path, w.dir.path / "links");
    zvtest::write_file(bin / "oprelay", "#!/bin/sh\nexit 1\n", true);
    zvtest::write_file(bin / "zelvar",
                       "#!/bin/sh\nf=" + zvtest::shell_quote(starts.string()) +
                           "/$$\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } "
                           ">\"$f.tmp\" && mv \"$f.tmp\" \"$f\"\n",
                       true);
    fs::create_directories(starts);
    fs::create_directory(probes);
    ::chmod(probes.c_str(), 0700);
  }

  pid_t start(const gui::testing::XServer& x, const std::string& name) {
    common::SpawnRequest req;
    req.argv = {DASHBOARD_EXE, "-guimonitor"};
    req.cwd = w.area.path;
    req.env = x.env();
    req.env.push_back({"ZV_GUI_PROBE", probes.string()});
    req.env.push_back({"ZV_ZELVAR", (bin / "zelvar").string()});
    req.env.push_back({"ZV_PROGRAM_OPRELAY", (bin / "oprelay").string()});
    req.env.push_back({"PATH", bin.string() + ":/usr/bin:/bin"});
    req.out = common::Stream::file;
    req.out_file = w.dir / (name + ".out");
    req.err = common::Stream::file;
    req.err_file = w.dir / (name + ".err");
    return common::spawn(req).pid;
  }
  std::string output(const std::string& name) {
    return zvtest::read_file(w.dir / (name + ".out")) + zvtest::read_file(w.dir / (name + ".err"));
  }
  std::string monitors(pid_t pid) {
    const std::string db = tasks::get_task_db_path(w.area) + "/monitor.db";
    if (!fs::exists(db)) return "";
    return dbtest::sqlite3_cmd(
        db, "SELECT count(*) FROM monitors WHERE pid=" + std::to_string(pid) + ";");
  }
};

}  // namespace

TEST(GuiMonitorProcess, RegistersHandsOutATaskAndEndsOnQuitAndOnTerm) {
  MonitorProcess m;
  ZV_GUI_XSERVER(x, m.xdir.str());
  const pid_t pid = m.start(x, "one");
  {
    gui::testing::Probe probe(m.probes.string(), pid);
    EXPECT_TRUE(eventually([&] { return m.monitors(pid) == "1"; })) << m.output("one");
    EXPECT_EQ(probe.find("dialog", "Run Controls").size(), 1u);
    dbtest::sqlite3_cmd(
        db::dbfile_path(0, m.w.area),
        "INSERT INTO tasks_queue (action,owner,state,target,name,testpatt,params,creation_time,"
        "execution_time) VALUES ('run','" +
            stores::login_name() + "','new','linux/x86','r1','%','',strftime('%s','now'),0);");
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : fs::directory_iterator(m.starts))
        if (e.path().extension() != ".tmp") return true;
      return false;
    })) << m.output("one");
    std::vector<std::string> args;
    for (const auto& e : fs::directory_iterator(m.starts))
      args = zvtest::split_lines(zvtest::read_file(e.path()));
    EXPECT_EQ(args, (std::vector<std::string>{fs::canonical(m.w.area.path).string(), "-runtests",
                                              "%", "-target", "linux/x86", "-runname", "r1"}));
    const auto quit = probe.find("button", "Quit");
    ASSERT_EQ(quit.size(), 1u);
    probe.idle();
    const gui::Rect r = probe.rect(quit[0]);
    const auto shot = screenshot(m.w.dir.str());
    // The window is drawn: the face of Quit, not the bare (black) root.
    EXPECT_EQ(gui::testing::to_text(shot.pixel(r.x + 2, r.y + r.h / 2)), "192 192 192");
    try {
      probe.fire(quit[0], "ACTION");
    } catch (const std::runtime_error&) {
      // The process may end before its reply.
    }
  }
  EXPECT_EQ(exit_status(pid), 0) << m.output("one");

  const pid_t other = m.start(x, "two");
  {
    gui::testing::Probe probe(m.probes.string(), other);
    EXPECT_EQ(probe.find("dialog", "Run Controls").size(), 1u);
  }
  ::kill(other, SIGTERM);
  EXPECT_EQ(exit_status(other), 0) << m.output("two");
}
