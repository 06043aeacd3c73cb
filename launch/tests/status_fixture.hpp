// A scratch area whose databases hold two runs of target a/b (r1, then
// r2), reached through the in-process path of the remote calls; tests with
// a testconfig, run directories, and a recorder of the trigger hook.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/runs.hpp"
#include "db/state.hpp"
#include "launch/orchestration.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/wiring.hpp"
#include "testing/support.hpp"

// Member order matters: hooks comes last, so it is built after the mutex and vector its callback
// uses and destroyed before them. The temporary directory comes first and so outlives the rest.
struct StatusArea {
  zvtest::TempDir dir;
  zelvar::area area;
  int run1 = 0;  // the earlier run
  int run2 = 0;
  debug::Level verbosity = debug::verbosity();
  std::mutex m;
  std::vector<std::string> triggers;  // "run test state status"
  launch::orchestration::ScopedHooks hooks{recording_hooks()};

  // Starts from the hooks now in place and replaces only process_triggers, so the others keep
  // their behaviour.
  launch::orchestration::Hooks recording_hooks() {
    launch::orchestration::Hooks h = launch::orchestration::hooks();
    h.process_triggers = [this](int run, std::int64_t id, const std::string& st,
                                const std::string& ss, const zelvar::area&) {
      std::lock_guard lock(m);
      triggers.push_back(std::to_string(run) + " " + std::to_string(id) + " " + st + " " + ss);
    };
    return h;
  }

  // Caches are cleared first so that nothing from an earlier fixture is reused, and the area
  // record is filled in before the database calls receive it. A failed registration becomes id 0,
  // which the last check reports without stopping the test.
  StatusArea() {
    wiring::wire_remote_call_path();
    common::clear_caches();
    area.path = dir / "area";
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", dir / "links");
    area.configdat->set("fields", "SYSTEM", "TEXT");
    area.configdat->set("fields", "RELEASE", "TEXT");
    std::filesystem::create_directories(area.path);
    auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
    const db::keyval_list kv{{"SYSTEM", "a"}, {"RELEASE", "b"}};
    run1 = static_cast<int>(db::register_run(*h, area, kv, "r1", "new", "n/a", "me").value_or(0));
    run2 = static_cast<int>(db::register_run(*h, area, kv, "r2", "new", "n/a", "me").value_or(0));
    db::close_all(*h, area);
    if (run1 <= 0 || run2 <= 0) ADD_FAILURE() << "the runs were not registered";
  }
  // Runs before the members are destroyed, so the caches are dropped while the scratch directory
  // still exists.
  ~StatusArea() {
    common::clear_caches();
    debug::set_verbosity(verbosity);
  }
  // The installed callback holds this, so a copy would still record into the original object.
  StatusArea(const StatusArea&) = delete;
  StatusArea& operator=(const StatusArea&) = delete;

  void testconfig(const std::string& test, const std::string& text) {
    zvtest::write_file(area.path + "/tests/" + test + "/testconfig", text);
  }
  // Registers the test in the run with its state, status, comment and run
  // directory; gives its id.
  int add(int run, const std::string& name, const std::string& item, const std::string& state,
          const std::string& status, const std::string& comment = "",
          const std::string& rundir = "") {
    using zv::Value;
    // Registration comes first because the later calls need the id, which is looked up by run,
    // name and item.
    rmt::general_call(Value::symbol("register-test"), run, area, {run, name, item});
    const int id = static_cast<int>(rmt::get_test_id(run, name, item, area).as_integer());
    // Status goes before state here, the reverse of the order in add's own parameters.
    rmt::test_set_status_state(run, id, status, state, comment, area);
    if (!rundir.empty())
      rmt::general_call(Value::symbol("test-set-rundir-shortdir"), run, area,
                        {rundir, rundir, name, item});
    return id;
  }
  db::test row(int run, int id) {
    return db::test::from_value(rmt::get_test_info_by_id(run, id, area));
  }
  // Returns a copy made under the lock, so a caller can inspect it while the hook goes on
  // appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return triggers;
  }
};
