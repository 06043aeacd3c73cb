// The dashboard's main window as a process on an X server of the test's
// own, reached through its probe: the window with its menu bar opens
// (also when a value option stands last), the menu's Exit ends it with 0,
// and INT and TERM end it with their line and 0.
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
#include <vector>

#include "common/spawn.hpp"
#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "dashboard/tests/dashboard_process.hpp"
#include "gui/testing.hpp"
#include "stores/identity.hpp"
#include "testing/gui_process.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using guitest::eventually;
using guitest::exit_status;

// A scratch area together with all that the program finds around it: a configuration, a stub for
// oprelay, a home directory and a place for the probe. The paths are built from w, so w has to be
// declared before them.
struct MainWindow {
  zvtest::TempDir xdir;
  twtest::WindowArea w{{{"arch", "x86"}, {"os", "linux"}}, false};
  fs::path bin = w.dir.path / "bin";
  fs::path home = w.dir.path / "home";
  fs::path probes = w.dir.path / "probes";

  MainWindow() {
    dashtest::write_config(w.area.path, w.dir.path / "links");
    // This stub fails at once, and start() points the program at it, so no real oprelay is run.
    zvtest::write_file(bin / "oprelay", "#!/bin/sh\nexit 1\n", true);
    fs::create_directories(home);
    // Created first and then narrowed to its owner, since the mode of a new directory depends on
    // the umask.
    fs::create_directory(probes);
    ::chmod(probes.c_str(), 0700);
  }

  // Starts the dashboard and returns without waiting. The caller has to collect the process with
  // exit_status, and can read its output through out() and err() under the same name.
  pid_t start(const gui::testing::XServer& x, const std::string& name,
              const std::vector<std::string>& args = {}) {
    common::SpawnRequest req;
    req.argv = {DASHBOARD_EXE};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.cwd = w.area.path;
    req.env = x.env();
    req.env.push_back({"ZV_GUI_PROBE", probes.string()});
    req.env.push_back({"ZV_PROGRAM_OPRELAY", (bin / "oprelay").string()});
    req.env.push_back({"PATH", bin.string() + ":/usr/bin:/bin"});
    // The program reads .dashboardrc from the home directory, so a scratch one keeps the settings
    // of whoever runs the tests out of the result.
    req.env.push_back({"HOME", home.string()});
    req.out = common::Stream::file;
    req.out_file = w.dir / (name + ".out");
    req.err = common::Stream::file;
    req.err_file = w.dir / (name + ".err");
    return common::spawn(req).pid;
  }
  std::string out(const std::string& name) { return zvtest::read_file(w.dir / (name + ".out")); }
  std::string err(const std::string& name) { return zvtest::read_file(w.dir / (name + ".err")); }
};

// For callbacks that end the program: the reply may be lost with the process, so a failed call is
// not an error here. The exit status checked afterwards tells whether the callback worked.
void fire_quietly(gui::testing::Probe& p, int id, const std::string& cb) {
  try {
    p.fire(id, cb);
  } catch (const std::runtime_error&) {
    // The process may end before its reply.
  }
}

}  // namespace

TEST(DashboardMainWindow, OpensWithItsTitleAndMenuAndExitEndsWith0) {
  MainWindow m;
  ZV_GUI_XSERVER(x, m.xdir.str());
  // The title carries the canonical path, so the expected text must have its symbolic links
  // resolved as well.
  const std::string title =
      "Zelvar dashboard " + stores::login_name() + ":" + fs::canonical(m.w.area.path).string();
  // The second round passes "-rows" with no value after it, which must still open the window.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-rows"}}) {
    SCOPED_TRACE(args.empty() ? "no options" : args[0]);
    const pid_t pid = m.start(x, "exit", args);
    {
      gui::testing::Probe probe(m.probes.string(), pid);
      // The menu's Exit item serves as the sign that the window is up; the other lookups do not
      // wait and rely on it.
      ASSERT_TRUE(eventually([&] { return probe.find("item", "Exit").size() == 1; }))
          << m.err("exit");
      EXPECT_EQ(probe.find("dialog", title).size(), 1u) << title;
      EXPECT_EQ(probe.find("item", "Open").size(), 1u);
      EXPECT_EQ(probe.find("item", "Create new blah").size(), 1u);
      // Save is pressed before Exit so that its line must be on standard output by the time the
      // process has ended.
      probe.fire(probe.find("item", "Save").at(0), "ACTION");
      fire_quietly(probe, probe.find("item", "Exit").at(0), "ACTION");
    }
    EXPECT_EQ(exit_status(pid), 0) << m.err("exit");
    // rfind with position 0 tests for a prefix only, as the rest of the line is a handle that
    // differs between runs.
    EXPECT_EQ(m.out("exit").rfind("File->save ", 0), 0u) << m.out("exit");
    EXPECT_EQ(m.err("exit"), "");
  }
}

TEST(DashboardMainWindow, IntAndTermEndItWithTheirLineAnd0) {
  MainWindow m;
  ZV_GUI_XSERVER(x, m.xdir.str());
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // A name for each signal, such as sig15 for TERM, keeps the error files of the two rounds
    // apart.
    const std::string name = "sig" + std::to_string(sig);
    const pid_t pid = m.start(x, name);
    {
      gui::testing::Probe probe(m.probes.string(), pid);
      // The signal is sent only once the menu exists, so it meets a running main window and not a
      // program still starting.
      ASSERT_TRUE(eventually([&] { return probe.find("item", "Exit").size() == 1; }))
          << m.err(name);
    }
    ::kill(pid, sig);
    // Status 0 means the program handled the signal and left by itself; the default action would
    // have ended it by the signal.
    EXPECT_EQ(exit_status(pid), 0) << m.err(name);
    EXPECT_NE(
        m.err(name).find("ERROR: Received signal " + std::to_string(sig) + " exiting promptly"),
        std::string::npos)
        << m.err(name);
  }
}

TEST(DashboardMainWindow, AStartUpFileWithAnErrorIsReportedAndTheWindowStillOpens) {
  MainWindow m;
  ZV_GUI_XSERVER(x, m.xdir.str());
  // The first line is well formed and the second opens three lists that are not closed, so reading
  // fails part of the way through the file.
  zvtest::write_file(m.home / ".dashboardrc", "(set! *num-tests* 12)\n(((\n");
  const pid_t pid = m.start(x, "rc");
  {
    gui::testing::Probe probe(m.probes.string(), pid);
    ASSERT_TRUE(eventually([&] { return probe.find("item", "Exit").size() == 1; })) << m.err("rc");
    fire_quietly(probe, probe.find("item", "Exit").at(0), "ACTION");
  }
  EXPECT_EQ(exit_status(pid), 0) << m.err("rc");
  // Only the path and the fixed words are compared; the text after the colon is the reader's own
  // description of the problem.
  EXPECT_NE(m.err("rc").find("ERROR: problem in " + (m.home / ".dashboardrc").string() + ": "),
            std::string::npos)
      << m.err("rc");
}
