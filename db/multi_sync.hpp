// Maintenance over both forms of a run area's records: the older single-file
// zelvar.db and the split form, main.db with one file per run. Each step is
// asked for by an option; the steps run in a fixed order whatever the order
// of the options.
//
// The database layer does not reach the layers above it: the run-area
// set-up and the server registry come through functions installed once at
// start-up (set_migration_needs). Without them the top path is the area's
// path and there are no servers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// The fields of a server registry row that the migration uses.
struct server_entry {
  std::int64_t id = 0;
  std::int64_t pid = 0;
  std::string hostname;
};

struct MigrationNeeds {
  // launch:setup-for-run: the area's top directory.
  std::function<std::string(zelvar::area&)> setup_for_run;
  // tasks:open-db: the monitor database.
  std::function<dbdat(const zelvar::area&)> open_task_db;
  // tasks:get-all-servers: the registry's rows that are not defunct.
  std::function<std::vector<server_entry>(Connection&)> get_all_servers;
  // tasks:server-delete-record: marks the row defunct with the tag.
  std::function<void(Connection&, std::int64_t id, const std::string& tag)> server_delete_record;
  // tasks:kill-server
  std::function<void(const std::string& host, std::int64_t pid)> kill_server;
};
// seam: db::set_migration_needs
void set_migration_needs(MigrationNeeds needs);

// db:multi-db-sync. run_ids: the runs for old2new, nothing for every run of
// zelvar.db that is not deleted. Options, by name: "killservers", "dejunk",
// "adj-testids", "old2new", "new2old"; others are ignored. Errors of the
// steps reach the caller; the steps done before stay done.
void multi_db_sync(const std::optional<std::vector<int>>& run_ids, zelvar::area& area,
                   const std::vector<std::string>& options);

}  // namespace db
