// Opening a run's database into a handle set (with in-memory working and
// reference copies in a server), writing touched copies back, and the
// waiting and retrying wrappers put around database calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "db/sync.hpp"

namespace db {

struct DbProc;
struct DbSource;

// db:setup: a handle set on the area's database directory.
std::shared_ptr<dbstruct> setup(std::optional<int> run_id, const zelvar::area& area,
                                bool local = false);

// db:open-rundb: the run's file (local set) or the in-memory working copy.
dbdat open_rundb(dbstruct& h, const zelvar::area& area, int run_id, int attemptnum = 0,
                 bool do_not_open = false);

// db:sync-touched: writes the touched copies back. Returns the rows written
// when a write-back ran (0 after the run-0 warning, sync_tables_failed after
// a failure outside a server), nothing when none was due. A failure of the
// table copy in a server (sync_failed) reaches the caller.
// `hold` as for sync_tables: taken only around the reads of the working copy.
std::optional<int> sync_touched(dbstruct& h, const zelvar::area& area, int run_id,
                                bool force_sync = false, const SourceHold& hold = nullptr);

// Whether an SQLite status names a failure that can pass by itself: busy,
// locked, an I/O error, a file that cannot be opened (yet).
bool error_can_pass(const std::optional<std::string>& status);

// open-run-close (open-run-close-exception-handling): runs the procedure,
// retrying after a random pause, without limit, while it fails with an error
// that can pass (error_can_pass); any other error prints its ERROR line once
// and is raised to the caller.
zv::Value open_run_close(const DbProc& proc, const DbSource& db, const zv::ValueList& params);
// The pause source of open_run_close: whole seconds 0 to 29 (replaceable for
// tests; an empty function restores the default).
// test seam: db::set_random_pause
void set_random_pause(std::function<int()> source);

// db:first-result-default: first column of the first row, or the default
// when there is no row or the query fails (the failure is printed).
zv::sqlite::Cell first_result_default(Connection& db, const std::string& stmt,
                                      const zv::sqlite::Cell& default_,
                                      const zv::sqlite::Row& params = {});

// db:delay-if-busy: with [server] delay-on-busy set, waits while the file's
// journal exists (0.2 s doubling up to 6.4 s, then a final 12.8 s).
// Returns the handle; nothing when no database is given.
ConnPtr delay_if_busy(const dbdat& d, const zelvar::area& area, int count = 6);

}  // namespace db
