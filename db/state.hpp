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
#include <unordered_map>

#include "db/records.hpp"
#include "platform/guarded.hpp"

namespace db {

// Guards the opening of a handle set's main and run databases and the use
// stamps of db::done_with. Never taken twice by one thread, and held only to
// look up or publish: never across a sleep, a dot-lock wait or a table copy.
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

// What derives from an area is kept per area, by the area's absolute top
// path (common::area_key), so that a process holding two areas never reaches
// one area's files through the other's handles.
//
// Each area's handle set of in-process database access, once made
// (db::dbstruct_db_of).
extern zv::Guarded<std::unordered_map<std::string, std::shared_ptr<dbstruct>>> dbstruct_db;
// The shared connection of each area's zelvar.db once a run database of the
// area has been opened (db::zelvar_db_of).
extern zv::Guarded<std::unordered_map<std::string, dbdat>> zelvar_db;
// A server process's handle set, the one it serves.
extern zv::Guarded<std::shared_ptr<dbstruct>> inmemdb;
// Each area's cached monitor database (tasks::open_db).
extern zv::Guarded<std::unordered_map<std::string, dbdat>> task_db;

}  // namespace db

namespace db {

// *global-delta* (the launch throttle estimate) and
// *last-global-delta-printed*, both written by db::get_var; guarded by
// global_delta_mutex, since any thread may read a variable.
extern std::mutex global_delta_mutex;
extern double global_delta;               // 0
extern double last_global_delta_printed;  // 0

}  // namespace db
