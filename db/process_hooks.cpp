// The run database's part of the orderly exit and of debug printing,
// installed by each program at start-up.
#include <sqlite3.h>

#include "common/debug.hpp"
#include "common/exit.hpp"
#include "db/eventlog.hpp"
#include "db/files.hpp"
#include "db/multi_sync.hpp"
#include "db/state.hpp"

namespace db {

namespace {

void close_set_of(zv::Guarded<std::shared_ptr<dbstruct>>& var, const zelvar::area& area) {
  // The variable keeps its value: only the connections are closed.
  if (auto h = var.get()) close_all(*h, area);
}

// A statement still running on the connection (another thread's) is
// interrupted; the connection is then closed and the variable cleared.
void close_connection_of(zv::Guarded<dbdat>& var) {
  ConnPtr c = var.with([](dbdat& d) {
    ConnPtr open = d.db && d.db->is_open() ? d.db : nullptr;
    if (open) d = dbdat{};
    return open;
  });
  if (!c) return;
  try {
    sqlite3_interrupt(c->raw());
  } catch (const zv::sqlite::Error&) {
    // Closed by another thread meanwhile.
  }
  c->close();
}

}  // namespace

void install_process_hooks() {
  common::set_exit_steps({
      [](const std::vector<int>& run_ids, const zelvar::area& area) {
        zelvar::area a = area;
        multi_db_sync(run_ids, a, {"new2old"});
      },
      [](const zelvar::area& area) {
        close_set_of(dbstruct_db, area);
        close_set_of(inmemdb, area);
      },
      [] { close_connection_of(zelvar_db); },
      [] { close_connection_of(task_db); },
  });
  debug::set_log_event_hook([](const std::string& line) { log_event(line); });
}

}  // namespace db
