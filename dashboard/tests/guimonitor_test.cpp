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
  fs::path home = w.dir.path / "home";
  // The harness program the monitor starts: a stand-in that records its
  // arguments, unless a test names the real one.
  fs::path harness = bin / "zelvar";

  MonitorProcess() {
    dashtest::write_config(w.area.path, w.dir.path / "links");
    fs::create_directories(home);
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
    req.env.push_back({"ZV_ZELVAR", harness.string()});
    // Its task secret in the test's own home, never the real one.
    req.env.push_back({"HOME", home.string()});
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
  std::string main_db() { return db::dbfile_path(0, w.area); }
  std::string q(const std::string& sql) { return dbtest::sqlite3_cmd(main_db(), sql); }
  // Types the text into the window's field of that name, as an edit does.
  static void type(gui::testing::Probe& probe, const std::string& field, const std::string& text) {
    const auto box = probe.find("text", field);
    ASSERT_EQ(box.size(), 1u) << field;
    probe.fire(box[0], "ACTION", {{"text", zv::Value(text)}});
  }
  static void start_run(gui::testing::Probe& probe, const std::string& runname) {
    type(probe, "arch", "linux");
    type(probe, "os", "x86");
    type(probe, "runname", runname);
    const auto start = probe.find("button", "Start");
    ASSERT_EQ(start.size(), 1u);
    probe.fire(start[0], "ACTION");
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
    MonitorProcess::start_run(probe, "r1");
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

// Anybody who can write main.db can write a queue row naming this user:
// without its proof the monitor leaves it alone (here one whose params name
// a configuration with a command in it, and a removal), while a task queued
// through the window's own Start runs. The real harness program is started.
TEST(GuiMonitorProcess, RunsOnlyTheTasksItsUserQueued) {
  MonitorProcess m;
  m.harness = ZV_ZELVAR_EXE;
  const fs::path mark = m.w.dir.path / "MARK";
  const fs::path evil = m.w.dir.path / "evil/zelvar.config";
  zvtest::write_file(evil, "[fields]\narch\nos\n\n[setup]\nlinktree " +
                               (m.w.dir.path / "links").string() + "\nmark #{shell touch " +
                               mark.string() + "}\n");
  const std::string me = stores::login_name();
  // A run to be removed, and the two forged rows.
  m.q("INSERT INTO runs (arch,os,runname,state,status) VALUES ('linux','x86','r0','','');");
  const auto forge = [&](const std::string& action, const std::string& params) {
    return m.q(
        "INSERT INTO tasks_queue (action,owner,state,target,name,testpatt,keylock,params,"
        "creation_time,execution_time) VALUES ('" +
        action + "','" + me + "','new','linux/x86','r0','%','k','" + params +
        "',strftime('%s','now'),0); SELECT last_insert_rowid();");
  };
  const std::string run = forge("run", "-config " + evil.string());
  const std::string remove = forge("remove", "");

  ZV_GUI_XSERVER(x, m.xdir.str());
  const pid_t pid = m.start(x, "forged");
  {
    gui::testing::Probe probe(m.probes.string(), pid);
    const auto warned = [&](const std::string& id) {
      const std::string out = m.output("forged");
      const std::string line = "WARNING: task " + id + " carries no proof that " + me;
      const auto at = out.find(line);
      return at != std::string::npos && out.find(line, at + 1) == std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return warned(run) && warned(remove); })) << m.output("forged");
    MonitorProcess::start_run(probe, "r2");
    // The real harness records the run it was asked for.
    ASSERT_TRUE(eventually([&] {
      return m.q("SELECT count(*) FROM runs WHERE runname='r2';") == "1";
    })) << m.output("forged");
    EXPECT_EQ(m.q("SELECT state FROM tasks_queue WHERE name='r2' AND action='run';"), "done");
    probe.idle();
    // Still one WARNING each: a later pass does not repeat it.
    EXPECT_TRUE(warned(run) && warned(remove)) << m.output("forged");
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(exit_status(pid), 0) << m.output("forged");
  EXPECT_FALSE(fs::exists(mark)) << "the forged configuration was read";
  for (const auto& id : {run, remove})
    EXPECT_EQ(m.q("SELECT state||'|'||keylock||'|'||execution_time FROM tasks_queue WHERE id=" +
                  id + ";"),
              "new|k|0");
  EXPECT_EQ(m.q("SELECT count(*) FROM runs WHERE runname='r0';"), "1");
  // The secret was made in the test's home, private.
  struct stat st {};
  ASSERT_EQ(::stat((m.home / ".zelvar/task-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GuiMonitorProcess, AMonitorThatCannotOpenItsWindowTakesItsRowAway) {
  MonitorProcess m;
  ZV_GUI_XSERVER(x, m.xdir.str());
  common::SpawnRequest req;
  req.argv = {DASHBOARD_EXE, "-guimonitor"};
  req.cwd = m.w.area.path;
  req.env = {{"DISPLAY", std::nullopt},
             {"HOME", m.home.string()},
             {"PATH", m.bin.string() + ":/usr/bin:/bin"}};
  req.out = common::Stream::file;
  req.out_file = m.w.dir / "nodisplay.out";
  req.err = common::Stream::file;
  req.err_file = m.w.dir / "nodisplay.err";
  const pid_t pid = common::spawn(req).pid;
  EXPECT_EQ(exit_status(pid), 1) << m.output("nodisplay");
  EXPECT_NE(m.output("nodisplay").find("ERROR: cannot open display"), std::string::npos)
      << m.output("nodisplay");
  EXPECT_EQ(m.monitors(pid), "0") << m.output("nodisplay");
}
