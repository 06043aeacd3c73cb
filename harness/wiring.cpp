/*
 * Fills the process-wide hooks that zelvar's main needs before it runs its body: signal handling,
 * then the seams of the harness layers, then the callbacks of the database migration. Through
 * those callbacks the migration reaches the launch and tasks functions.
 */
#include "harness/wiring.hpp"

#include <vector>

#include "common/exit.hpp"
#include "db/multi_sync.hpp"
#include "launch/setup.hpp"
#include "runs/wiring.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"
#include "stores/stopping.hpp"

void wire_zelvar() {
  // First, before any other thread exists: every later thread inherits the
  // blocked INT and TERM.
  common::install_signal_handling();
  wiring::wire_harness_layers();
  db::MigrationNeeds needs;
  needs.setup_for_run = [](zelvar::area& area) { return launch::setup_for_run(area); };
  needs.open_task_db = [](const zelvar::area& area) { return tasks::open_db(area); };
  needs.get_all_servers = [](db::Connection& mdb) {
    std::vector<db::server_entry> rows;
    // Copies id, pid and hostname into the db layer's own row type, in that order, since the
    // braces fill server_entry by position.
    for (const auto& r : tasks::get_all_servers(mdb)) rows.push_back({r.id, r.pid, r.hostname});
    return rows;
  };
  needs.server_delete_record = [](db::Connection& mdb, std::int64_t id, const std::string& tag) {
    tasks::server_delete_record(mdb, id, tag);
  };
  needs.kill_server = [](const std::string& host, std::int64_t pid) {
    tasks::kill_server(host, pid);
  };
  db::set_migration_needs(std::move(needs));
}
