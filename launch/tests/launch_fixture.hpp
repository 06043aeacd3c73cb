// A scratch area for launching: the two runs of StatusArea, a disk, test
// sources, and a stand-in harness program that writes its arguments,
// working directory and environment into the work area and prints a line.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/args.hpp"
#include "launch/launch_test.hpp"
#include "launch/tests/status_fixture.hpp"

struct LaunchArea : StatusArea {
  zvtest::ScopedEnv env;
  zvtest::ScopedCwd cwd{std::filesystem::current_path()};
  std::string disk = dir / "disk";
  std::string bin = dir / "bin";
  std::string zelvar = bin + "/zelvar";
  keys::KeyValList keyvals{{"SYSTEM", "a"}, {"RELEASE", "b"}};

  LaunchArea() {
    for (const char* v : {"ZV_RUN_AREA_HOME", "ZV_TEST_NAME", "ZV_RUNNAME", "ZV_ITEMPATH"})
      env.keep(v);
    args::clear_arg_hash();
    std::filesystem::create_directories(disk);
    area.configdat->set("disks", "disk1", disk);
    area.configdat->set("setup", "executable", zelvar);
    stand_in("zelvar",
             "out=\"${ZV_TEST_RUN_DIR:-/nonexistent}\"\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/standin.args\"\n"
             "pwd > \"$out/standin.cwd\"\nenv > \"$out/standin.env\"\n"
             "echo \"stand-in for $1\"\n");
  }
  ~LaunchArea() { args::clear_arg_hash(); }

  void stand_in(const std::string& name, const std::string& script) {
    zvtest::write_file(bin + "/" + name, "#!/bin/sh\n" + script, true);
  }
  std::string source(const std::string& test) {
    const std::string src = dir / ("src/" + test);
    zvtest::write_file(src + "/file1", "one\n");
    return src;
  }
  // Launches the test of run r2 and gives what was printed on standard error.
  std::string launch(std::int64_t id, const std::string& test, const items::Combination& items = {},
                     const configf::ConfigTable* conf = nullptr, bool* result = nullptr,
                     const std::string& src_dir = "", int run = 0,
                     const std::string& runname = "r2") {
    const std::string src = src_dir.empty() ? source(test) : src_dir;
    testing::internal::CaptureStderr();
    const bool r = launch::launch_test(id, run ? run : run2, runname, keyvals, runname, conf, test,
                                       src, items, nullptr, area);
    if (result) *result = r;
    return testing::internal::GetCapturedStderr();
  }
  std::string link(const std::string& test, const std::string& item = "",
                   const std::string& runname = "r2") {
    return (dir / ("links/a/b/" + runname + "/" + test)) + (item.empty() ? "" : "/" + item);
  }
  // Waits (bounded) until the file holds the text.
  static bool wait_for(const std::string& file, const std::string& text, int tries = 500) {
    for (int i = 0; i < tries; ++i) {
      if (zvtest::read_file(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};
