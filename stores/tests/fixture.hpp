// A scratch run area whose monitor database starts unopened, the port
// registry moved into the test's own directory, and small helpers for rows
// whose age counts in whole seconds.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/state.hpp"
#include "db/state.hpp"
#include "db/tests/fixture.hpp"
#include "stores/monitor.hpp"
#include "stores/portlogger.hpp"

namespace storetest {

// The monitor database is process-wide: each test starts without it and
// leaves none behind, so tests run alike alone or in one process.
// The user's home lies in the test's directory too, so that no test makes
// or reads a real ~/.zelvar.
struct MonitorArea : dbtest::ScratchArea {
  std::optional<std::string> saved_home = common::home.get();
  MonitorArea() : ScratchArea(std::vector<std::string>{}) {
    db::task_db.set({});
    std::filesystem::create_directories(dir / "home");
    common::home.set((dir / "home").string());
  }
  ~MonitorArea() {
    db::task_db.set({});
    common::db_write_access = true;
    common::home.set(saved_home);
  }
  std::string monitor_db() const { return dbdir() + "/monitor.db"; }
  // The area's monitor database, opened afresh.
  db::Connection& mdb() {
    conn = tasks::open_db(area);
    if (!conn) throw std::runtime_error("monitor database did not open");
    return *conn.db;
  }
  db::dbdat conn;
};

// The registry lies in the test's directory for the life of the object.
struct RegistryDir {
  zvtest::TempDir tmp;
  RegistryDir() { portlogger::set_registry_dir(tmp.str()); }
  ~RegistryDir() { portlogger::set_registry_dir(std::nullopt); }
  std::string file() const { return portlogger::registry_path(); }
};

// Runs attempt (which sets up its rows and observes) until the database
// clock shows the same second before and after it, so that a row made
// "exactly N s old" keeps that age while it is tested; gives what the stable
// attempt observed.
template <class F>
auto within_one_second(db::Connection& c, F&& attempt) {
  for (int i = 0;; ++i) {
    auto before = c.query("SELECT strftime('%s','now');");
    auto seen = attempt();
    auto after = c.query("SELECT strftime('%s','now');");
    if (before == after || i == 4) return seen;
  }
}

inline void drop_to_nobody() {
  if (auto bad = zvtest::drop_root_in_child(); !bad.empty()) throw std::runtime_error(bad);
}

}  // namespace storetest
