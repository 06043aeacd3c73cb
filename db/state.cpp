/*
 * Gives the process-wide handles, locks and counters their single definition; the handle maps
 * start empty and the counters at zero.
 */
#include "db/state.hpp"

namespace db {
std::mutex rundb_mutex;
std::atomic<std::int64_t> number_of_writes{0};
std::atomic<std::int64_t> number_non_write_queries{0};
std::atomic<std::int64_t> writes_total_delay{0};
std::atomic<std::int64_t> total_non_write_delay{0};
zv::Guarded<std::set<std::string>> all_write_procs;

zv::Guarded<std::unordered_map<std::string, std::shared_ptr<dbstruct>>> dbstruct_db;
zv::Guarded<std::unordered_map<std::string, dbdat>> zelvar_db;
zv::Guarded<std::shared_ptr<dbstruct>> inmemdb;
zv::Guarded<std::unordered_map<std::string, dbdat>> task_db;
}  // namespace db

namespace db {
std::mutex global_delta_mutex;
// Plain doubles, unlike the atomic counters above, so unlocked use by two threads would be a data
// race.
double global_delta = 0;
double last_global_delta_printed = 0;
}  // namespace db
