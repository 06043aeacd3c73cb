// The monitor database that every process of a run area shares: the server
// registry, the monitor records and the clients table. A process opens it
// once per area and keeps the connection (db::task_db).
#pragma once

#include <optional>
#include <string>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace tasks {

inline constexpr int monitor_busy_timeout_ms = 36000;

// tasks:get-task-db-path: [setup] monitordir, else dbdir, else linktree/.db;
// created with its parents when missing. Without any of the three keys, or
// when the directory cannot be created, prints the ERROR line and ends the
// process with status 1.
std::string get_task_db_path(const zelvar::area& area);

// tasks:open-db: the area's monitor database pair, opened and initialised on
// the first call for the area and kept in db::task_db. Each failed attempt
// is printed; after the last one (numretries + 1 in all, 1 s apart) the
// result is an empty pair and nothing is kept.
db::dbdat open_db(const zelvar::area& area, int numretries = 4);

// Closes the area's monitor database pair and forgets it; the next open_db
// opens it again. Nothing happens when none is kept.
void close_db(const zelvar::area& area);

// tasks:wait-on-journal: polls once a second, at most n times, for the
// rollback journal of the database at path to go. True when it is gone (or
// the wait itself failed), false when it stays. With remove, a journal that
// stays is unlinked when it is a regular file; a link or anything else is
// left alone. The waiting message is printed when the remaining count is a
// multiple of 30.
bool wait_on_journal(const std::string& path, int n, bool remove = false,
                     const std::optional<std::string>& waiting_msg = std::nullopt);

// Unlinks path only when lstat shows a regular file (owned by this user
// when owned_only); never follows a link. True when nothing is left there.
bool remove_regular_file(const std::string& path, bool owned_only = false);

}  // namespace tasks
