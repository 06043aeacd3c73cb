// A scratch area for the Run Control tab: keys arch and os, runs r1 and r2
// on linux/x86 and r3 on linux/arm (r2 the newest), runconfigs.config with
// the sections default, linux/x86 and sun/sparc, and five tests, beta
// waiting on alpha. The dashboard's values point at it while it lives.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/config_table.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/state.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "db/runs.hpp"
#include "platform/sqlite.hpp"
#include "testing/support.hpp"

namespace rctest {

// Kept in alphabetical order. The names are both the test directories made below and the boxes
// that the canvas tests click on.
inline const std::vector<std::string> test_names{"alpha", "beta", "delta", "eps", "gamma"};

// The three saved members copy the dashboard's globals in their initialisers, before the
// constructor body overwrites them. Two areas alive at once must therefore end in reverse order.
struct RunControlArea {
  zvtest::TempDir dir;
  zelvar::area saved_area = dashboard::area_dat;
  std::shared_ptr<db::dbstruct> saved_local = dashboard::dbstruct_local;
  std::vector<std::string> saved_keys = dashboard::keys;

  explicit RunControlArea(std::vector<std::string> keys = {"arch", "os"}) {
    zelvar::area a;
    a.name = "default";
    a.transport = "http";
    a.path = dir.str();
    a.configdat = std::make_shared<configf::ConfigTable>();
    a.configdat->set("setup", "linktree", dir / "lt");
    // With no keys the fields section is left out altogether instead of being made empty.
    if (!keys.empty()) a.configdat->ensure_section("fields");
    for (const auto& k : keys) a.configdat->set("fields", k, "TEXT");
    for (const auto& t : test_names)
      zvtest::write_file(dir / ("tests/" + t + "/testconfig"),
                         t == "beta" ? "[requirements]\nwaiton alpha\n" : "[ezsteps]\n");
    // The sections are deliberately not in sorted order, so a reader that relies on the order in
    // the file can be told from one that sorts.
    zvtest::write_file(dir / "runconfigs.config",
                       "[default]\nA 1\n\n[sun/sparc]\nC 3\n\n[linux/x86]\nB 2\n");
    dashboard::area_dat = a;
    dashboard::dbstruct_local = db::make_dbstruct(db::dbfile_path(std::nullopt, a), true);
    dashboard::keys = keys;
    dashboard::data = {};
    // run() supplies exactly the two values arch and os, so an area with other keys starts without
    // runs.
    if (keys.size() == 2) {
      run("linux", "x86", "r1", 100);
      run("linux", "x86", "r2", 200);
      run("linux", "arm", "r3", 300);
    }
  }
  ~RunControlArea() {
    // Closes through the area's own globals, so it has to come before they are put back.
    db::close_all(*dashboard::dbstruct_local, dashboard::area_dat);
    dashboard::area_dat = saved_area;
    dashboard::dbstruct_local = saved_local;
    dashboard::keys = saved_keys;
    dashboard::data = {};
  }
  // Registers a run and then sets its event_time directly in main.db, as register_run takes no
  // time. The small values 100, 200 and 300 fix which run is newest. A failed assertion here
  // leaves just this function, not the constructor.
  void run(const std::string& arch, const std::string& os, const std::string& name, int when) {
    const auto id = db::register_run(*dashboard::dbstruct_local, dashboard::area_dat,
                                     {{"arch", arch}, {"os", os}}, name, "new", "n/a", "me");
    ASSERT_TRUE(id.has_value());
    auto c = zv::sqlite::Connection::open(db::dbfile_path(std::nullopt, dashboard::area_dat) +
                                          "/main.db");
    c->run("UPDATE runs SET event_time=? WHERE id=?;",
           {zv::sqlite::Cell(std::int64_t{when}), zv::sqlite::Cell(std::int64_t{*id})});
  }
};

}  // namespace rctest
