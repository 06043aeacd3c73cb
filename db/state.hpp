// Process-wide database handles and the run database's own process-wide
// values. Each handle is guarded: threads of a server and the exit threads
// reach them at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "db/records.hpp"
#include "platform/guarded.hpp"

namespace db {

// Guards the opening of a handle set's main and run databases and the use
// stamps of db::done_with. Never taken twice by one thread.
extern std::mutex rundb_mutex;

// Counters that the HTTP server prints in its statistics.
extern std::atomic<std::int64_t> number_of_writes;
extern std::atomic<std::int64_t> number_non_write_queries;
// Their delay totals in milliseconds.
extern std::atomic<std::int64_t> writes_total_delay;
extern std::atomic<std::int64_t> total_non_write_delay;

// Names of the procedures that write; refused while the process has no
// write access (open_run_close_no_exception_handling).
extern zv::Guarded<std::set<std::string>> all_write_procs;

// The handle set of in-process database access; null until made.
extern zv::Guarded<std::shared_ptr<dbstruct>> dbstruct_db;
// The shared connection of zelvar.db once a run database has been opened.
extern zv::Guarded<dbdat> zelvar_db;
// A server process's handle set, the one it serves.
extern zv::Guarded<std::shared_ptr<dbstruct>> inmemdb;
// The cached monitor database.
extern zv::Guarded<dbdat> task_db;

}  // namespace db

namespace db {

// *global-delta* (the launch throttle estimate) and
// *last-global-delta-printed*, both written by db::get_var; guarded by
// global_delta_mutex, since any thread may read a variable.
extern std::mutex global_delta_mutex;
extern double global_delta;               // 0
extern double last_global_delta_printed;  // 0

}  // namespace db
