// The built dashboard as a process of the tests: an area's
// zelvar.config with the keys arch and os, and the program started in the
// area on the test's X server, reached through its probe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/spawn.hpp"
#include "gui/testing.hpp"
#include "platform/env.hpp"
#include "testing/support.hpp"

namespace dashtest {

// The area's zelvar.config: the keys arch and os, and the link tree.
inline void write_config(const std::filesystem::path& area, const std::filesystem::path& links) {
  zvtest::write_file(area / "zelvar.config",
                     "[fields]\narch\nos\n\n[setup]\nlinktree " + links.string() + "\n");
}

// HOME and the probe directory (private to the user) of a dashboard, made
// under dir.
struct DashboardDirs {
  std::filesystem::path home, probes;
  explicit DashboardDirs(const std::filesystem::path& dir)
      : home(dir / "home"), probes(dir / "probes") {
    std::filesystem::create_directories(home);
    std::filesystem::create_directory(probes);
    ::chmod(probes.c_str(), 0700);
  }
};

// Starts the built dashboard in area on the X server x with the probe and
// HOME of d and the extra environment; its standard output goes to out
// (nowhere when empty), its standard error to err. Gives its pid.
inline pid_t start_dashboard(const gui::testing::XServer& x, const std::string& area,
                             const DashboardDirs& d, const std::filesystem::path& err,
                             const zv::env::Changes& extra = {},
                             const std::filesystem::path& out = {}) {
  common::SpawnRequest req;
  req.argv = {DASHBOARD_EXE};
  req.cwd = area;
  req.env = x.env();
  req.env.push_back({"ZV_GUI_PROBE", d.probes.string()});
  req.env.push_back({"HOME", d.home.string()});
  req.env.insert(req.env.end(), extra.begin(), extra.end());
  req.out = out.empty() ? common::Stream::null : common::Stream::file;
  req.out_file = out.string();
  req.err = common::Stream::file;
  req.err_file = err.string();
  return common::spawn(req).pid;
}

}  // namespace dashtest
