// Times test launches: a launcher that only echoes the command (an empty
// source tree, waiting for the launcher), and launches whose work areas get
// a copy of a 10 MB source tree by rsync.
#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/runs.hpp"
#include "db/state.hpp"
#include "launch/launch_test.hpp"
#include "platform/env.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/wiring.hpp"

namespace fs = std::filesystem;

namespace {

// Builds an area under root and registers one run with count tests, all before the clock starts;
// only the launch_test calls are timed. The root should be a fresh directory for each call.
void bench(const std::string& label, const std::string& root, int count, bool big_source) {
  zelvar::area area;
  area.path = root + "/area";
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", root + "/links");
  area.configdat->set("fields", "SYSTEM", "TEXT");
  area.configdat->set("fields", "RELEASE", "TEXT");
  area.configdat->set("disks", "disk1", root + "/disk");
  area.configdat->set("jobtools", "launcher", "echo");
  area.configdat->set("setup", "executable", root + "/zelvar");
  fs::create_directories(area.path);
  fs::create_directories(root + "/disk");
  const std::string src = root + "/src";
  fs::create_directories(src);
  if (big_source) {
    // 100 files of 100 * 1024 bytes make 10,240,000 bytes, the 10 MB of the label.
    const std::string block(100 * 1024, 'x');
    for (int i = 0; i < 100; ++i) std::ofstream(fmt::format("{}/f{:03}", src, i)) << block;
  }
  auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
  // Has to name the same keys and values as the registration below, because the launches pass it
  // along with the run id that comes from there.
  const keys::KeyValList kv{{"SYSTEM", "a"}, {"RELEASE", "b"}};
  const int run = static_cast<int>(
      db::register_run(*h, area, {{"SYSTEM", "a"}, {"RELEASE", "b"}}, "r1", "new", "n/a", "me")
          .value_or(0));
  db::close_all(*h, area);
  // Position i holds the id of the test named t{i}. The timed loop builds the names again from i
  // and relies on this match.
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("t{:04}", i);
    rmt::general_call(zv::Value::symbol("register-test"), run, area, {run, name, ""});
    ids.push_back(static_cast<int>(rmt::get_test_id(run, name, "", area).as_integer()));
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    launch::launch_test(ids[i], run, std::string("r1"), kv, "r1", nullptr, fmt::format("t{:04}", i),
                        src, {}, nullptr, area);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{}: {} launches in {:.2f} s, {:.1f} launches/s\n", label, count, s, count / s);
}

}  // namespace

int main() {
  wiring::wire_remote_call_path();
  debug::set_verbosity(0);
  const fs::path here = fs::current_path();
  for (const bool big : {false, true}) {
    // Declared inside the loop because mkdtemp overwrites the X's and needs them again for the
    // second directory.
    char tmpl[] = "/tmp/zvbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    // The two rounds use different areas in one process, so nothing cached for the first should
    // reach the second.
    common::clear_caches();
    if (big)
      bench("10 MB source tree copied by rsync", tmpl, 20, true);
    else
      bench("echoing launcher, empty source", tmpl, 200, false);
    // Goes back before deleting, because a current directory inside the removed tree would leave
    // the next round without a valid one.
    fs::current_path(here);
    fs::remove_all(tmpl);
  }
  return 0;
}
