// Making target databases agree with a source for a list of tables: every
// source row missing from the first target, or differing from it in a listed
// column (typed: 1 and 1.0 differ), is written to every target. Nothing is
// ever deleted.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "db/runkeys.hpp"

namespace db {

// A table and the columns to copy, the row key first.
struct TableSpec {
  std::string name;
  std::vector<std::string> columns;
};
using TableList = std::vector<TableSpec>;

// Raised by sync_tables when a copy fails while the process serves
// (common::server_run is true); a server's threads catch it and go on.
struct sync_failed : std::runtime_error {
  sync_failed() : std::runtime_error("db:sync-tables failed in a server context.") {}
};

// What sync_tables gives after a failure that it caught and reported while
// the process is not serving: apart from 0, "nothing to write".
inline constexpr int sync_tables_failed = -5;

// db:sync-tables: -1/-2 for a missing source/target, -3/-4 for one without a
// handle; else the number of rows written over all targets (sync_tables_failed
// after a caught failure outside a server). Takes common::db_sync_mutex.
//
// `hold`, when given, is taken once around the reads of the source (the
// touched rows are collected under it, and the sync lock is taken before it
// is let go) and not around the writes: a server passes its dispatch lock,
// so that requests are answered while the rows are written to the files.
using SourceHold = std::function<void(const std::function<void()>& read)>;
int sync_tables(const zelvar::area& area, const TableList& tbls, const dbdat& fromdb,
                const dbdat& todb, const std::vector<dbdat>& slaves = {},
                const SourceHold& hold = nullptr);
// The same without db_sync_mutex, for targets that no other thread can reach
// yet (copies being made before they are published).
int copy_tables(const zelvar::area& area, const TableList& tbls, const dbdat& fromdb,
                const dbdat& todb, const std::vector<dbdat>& slaves = {},
                const SourceHold& hold = nullptr);

// db:sync-tests-only: tests, test_steps and test_data with all their columns.
const TableList& sync_tests_only();
// db:sync-main-list: keys, metadat, runs (with the key columns named by the
// keys table of db) and test_meta. Raises an error when the keys cannot be
// read: a runs copy without its key columns would empty them in the target.
TableList sync_main_list(const dbdat& db, const zelvar::area& area);

}  // namespace db
