// What the tab tests share: a scratch area with the keys arch and os whose
// runs and tests are made through the run-database procedures, the
// dashboard's values restored after each test, and the recording backend
// under a fake clock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dashboard/main_window.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/state.hpp"
#include "db/files.hpp"
#include "db/runs.hpp"
#include "db/test_queries.hpp"
#include "db/test_state.hpp"
#include "db/tests/fixture.hpp"
#include "gui/testing.hpp"
#include "platform/clock.hpp"

namespace tabtest {

using Strings = std::vector<std::string>;

struct SavedDashboard {
  zelvar::area area_dat = dashboard::area_dat;
  std::vector<std::string> keys = dashboard::keys;
  int num_tests = dashboard::num_tests;
  ~SavedDashboard() {
    dashboard::area_dat = area_dat;
    dashboard::keys = keys;
    dashboard::num_tests = num_tests;
    dashboard::update_summary_tab = nullptr;
    dashboard::update_servers_table = nullptr;
    dashboard::update_run_summary_tab = nullptr;
    dashboard::data = {};
    dashboard::searchpatts.clear();
    dashboard::status_ignore_hash.clear();
    dashboard::state_ignore_hash.clear();
    dashboard::hide_not_hide = true;
    dashboard::set_start_test_window(nullptr);
  }
};

struct Area {
  zv::clock::ScopedFake clock;
  gui::testing::Recorder rec;
  SavedDashboard saved;
  dbtest::KeyArea a{{"arch", "os"}};
  std::shared_ptr<db::dbstruct> h = a.local();

  Area() {
    dashboard::area_dat = a.area;
    dashboard::keys = {"arch", "os"};
    dashboard::num_tests = 15;
  }
  ~Area() { db::close_all(*h, a.area); }

  // A run with its event time set, so that the order of runs is known.
  int run(const std::string& arch, const std::string& os, const std::string& name,
          std::int64_t event_time) {
    const auto id =
        db::register_run(*h, a.area, {{"arch", arch}, {"os", os}}, name, "new", "n/a", "me");
    if (!id) return -1;
    dbtest::sqlite3_cmd(a.main_db(), "UPDATE runs SET event_time=" + std::to_string(event_time) +
                                         " WHERE id=" + std::to_string(*id) + ";");
    return static_cast<int>(*id);
  }
  // A test of the run in the state and status; its id.
  std::int64_t test(int run_id, const std::string& name, const std::string& item,
                    const std::string& state, const std::string& status) {
    db::register_tests(*h, a.area, run_id, {name, item});
    const auto id = db::get_test_id(*h, a.area, run_id, name, item);
    if (!id) return -1;
    db::test_set_state_status_by_id(*h, a.area, run_id, *id, state, status, std::nullopt);
    return *id;
  }
};

inline std::string at(gui::Handle m, int line, int column) {
  return gui::get(m, std::to_string(line) + ":" + std::to_string(column)).value_or("");
}

}  // namespace tabtest
