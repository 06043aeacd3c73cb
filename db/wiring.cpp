// The database layer's part of the programs' wiring: the run database's
// part of the orderly exit and of debug printing.
#include "db/wiring.hpp"

#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/state.hpp"
#include "db/eventlog.hpp"
#include "db/files.hpp"
#include "db/multi_sync.hpp"
#include "db/state.hpp"

namespace db {

namespace {

// The variable keeps its entry: only the connections are closed.
void close_set(const std::shared_ptr<dbstruct>& h, const zelvar::area& area) {
  if (h) close_all(*h, area);
}

// Each open connection of every area is taken out of the table; a statement
// still running on it (another thread's) is interrupted, then it is closed.
void close_connections_of(zv::Guarded<std::unordered_map<std::string, dbdat>>& var) {
  std::vector<ConnPtr> open;
  var.with([&](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.db && it->second.db->is_open()) {
        open.push_back(it->second.db);
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (const auto& c : open) {
    try {
      sqlite3_interrupt(c->raw());
    } catch (const zv::sqlite::Error&) {
      // Closed by another thread meanwhile.
    }
    c->close();
  }
}

}  // namespace
}  // namespace db

namespace wiring {

void wire_db_layer() {
  using namespace db;
  common::set_exit_steps({
      [](const std::vector<int>& run_ids, const zelvar::area& area) {
        zelvar::area a = area;
        multi_db_sync(run_ids, a, {"new2old"});
      },
      [](const zelvar::area& area) {
        const std::string key = common::area_key(area);
        close_set(dbstruct_db.with([&](auto& table) {
          auto it = table.find(key);
          return it == table.end() ? nullptr : it->second;
        }),
                  area);
        close_set(inmemdb.get(), area);
      },
      [] { close_connections_of(zelvar_db); },
      [] { close_connections_of(task_db); },
  });
  debug::set_log_event_hook([](const std::string& line) { log_event(line); });
}

}  // namespace wiring
