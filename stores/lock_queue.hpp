// The lock queue: tests that share one resource take turns for a single run
// lock kept in a small SQLite file (<fname>.lockdb) beside the resource. A
// test gives up its place as soon as a test that started waiting later is
// queued; a test that has waited for more than ten hours steals the lock.
//
// Hazard kept on purpose: the error paths of any_younger, get_lock and
// release_lock delete the whole lock database, so a holder may lose its lock
// without notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/records.hpp"

namespace lock_queue {

inline constexpr int busy_timeout_ms = 136000;

// lock-queue:db-dat: the open handle and the path of the lock database.
struct db_dat {
  db::ConnPtr db;
  std::string path;
};

// Opens <fname>.lockdb, creating its tables when the file is new; a failed
// creation is retried after 10 s, count times.
db_dat open_db(const std::string& fname, int count = 10);
// Removes the lock database file and its journal (and -wal, -shm), each only
// when it is a regular file.
void delete_lock_db(const db_dat& d);
// Sets the queue state of the test; false when it gave up after retries.
bool set_state(const db_dat& d, std::int64_t test_id, const std::string& newstate,
               int remtries = 10);
// A test other than test_id queued with a start time later than mystart
// (the last one the query yields), or nothing.
std::optional<std::int64_t> any_younger(const db_dat& d, std::int64_t mystart, std::int64_t test_id,
                                        int remtries = 10);
// Whether test_id holds the lock afterwards; takes it when it is free.
bool get_lock(const db_dat& d, std::int64_t test_id);
// Gives up the test's lock; false when it gave up after retries.
bool release_lock(const std::string& fname, std::int64_t test_id, int count = 10);
// Removes whoever holds the lock and takes it.
bool steal_lock(const db_dat& d, std::int64_t test_id, int count = 10);
// Queues the test and waits for the lock: true when it got it, false as soon
// as a later test is queued (also when one was queued before it started) or
// after errors; steals the lock after more than 36000 s of waiting.
bool wait_turn(const std::string& fname, std::int64_t test_id, int count = 10);

}  // namespace lock_queue
