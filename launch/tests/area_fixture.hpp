// A scratch run area in a fresh directory, and a way to run the set-up in a
// child process (it changes the environment and may end the process).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "testing/support.hpp"

struct ScratchArea {
  zvtest::TempDir dir;
  std::string top = dir / "area";
  std::string linktree = dir / "links";

  explicit ScratchArea(const std::string& extra = "") {
    zvtest::write_file(top + "/zelvar.config",
                       "[fields]\nSYSTEM TEXT\nRELEASE TEXT\n\n[setup]\nlinktree " + linktree +
                           "\nflagonly\n" + extra);
  }
};

// Runs body in a child from inside `cwd` with a clean set-up environment;
// what body returns is written to standard output (empty: all is well).
inline zvtest::ChildResult in_area_child(const std::string& cwd,
                                         const std::function<std::string()>& body) {
  return zvtest::run_in_child([&] {
    for (const char* v :
         {"ZV_RUN_AREA_HOME", "ZV_CMDINFO", "ZV_LINKTREE", "ZV_TARGET", "ZV_RUNNAME"})
      zv::env::set(v, std::nullopt);
    if (::chdir(cwd.c_str()) != 0) throw std::runtime_error("cannot change to " + cwd);
    std::string r = body();
    std::fputs(r.c_str(), stdout);
  });
}
