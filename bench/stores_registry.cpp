// Cost of the registries on the paths every server start takes: the start-up
// race and the client's look-up with 1000 and 10000 rows in the server
// registry, and a port choice through the port registry, which opens and
// closes its file on every call. Prints microseconds per call.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"
#include "db/state.hpp"
#include "platform/clock.hpp"
#include "stores/monitor.hpp"
#include "stores/portlogger.hpp"
#include "stores/servers.hpp"

namespace fs = std::filesystem;

namespace {

double us_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Rows of finished servers of many runs, and one running server of run 1.
void fill(db::Connection& c, int rows) {
  c.run("DELETE FROM servers;");
  zv::sqlite::Transaction tx(c);
  auto st = c.prepare(
      "INSERT INTO servers (pid,interface,hostname,port,pubport,start_time,priority,state,"
      "zv_version,heartbeat,transport,run_id) VALUES (?,'10.0.0.1','h',?,-1,"
      "CAST(strftime('%s','now') AS INTEGER) - ?,0,?,'v',-1,'http',?);");
  for (int i = 0; i < rows; ++i) {
    st.bind_all({std::int64_t(1000 + i), std::int64_t(30000 + i), std::int64_t(i % 3000),
                 std::string(i == 0 ? "running" : "defunct normal"), std::int64_t(1 + i % 500)});
    st.step();
    st.reset();
  }
  tx.commit();
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "zvbench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  zelvar::area area;
  area.path = dir.string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "monitordir", (dir / "mon").string());
  // The race's random pause is not what is measured.
  zv::clock::ScopedFake clock;

  db::dbdat mdb = tasks::open_db(area);
  if (!mdb) return 1;
  for (int rows : {1000, 10000}) {
    fill(*mdb.db, rows);
    constexpr int calls = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) tasks::server_lock_slot(*mdb.db, 100000 + i, area);
    const double lock_us = us_since(t0) / calls;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) tasks::get_server(*mdb.db, 1);
    const double get_us = us_since(t0) / calls;
    fmt::print("servers rows {:6}: server-lock-slot {:9.1f} us/call, get-server {:9.1f} us/call\n",
               rows, lock_us, get_us);
  }

  portlogger::set_registry_dir(dir.string());
  constexpr int calls = 200;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i)
    portlogger::open_run_close("portlogger:find-port", portlogger::find_port, &area, &area);
  fmt::print("port registry: find-port through open-run-close {:9.1f} us/call\n",
             us_since(t0) / calls);

  db::task_db.set({});
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
