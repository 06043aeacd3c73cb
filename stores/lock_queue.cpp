/*
 * Lets tests that compete for one resource agree, through a small SQLite file beside it, on who
 * goes ahead. wait_turn queues a test and polls until it gets the lock or sees a younger waiter,
 * in which case it steps back and returns false. The holder calls release_lock when done.
 * Processes share only the file: table queue holds the waiters with their start times, table
 * runlocks the current holder. Errors are retried after a sleep, with a count that falls at each
 * attempt.
 */
#include "stores/lock_queue.hpp"

#include "common/debug.hpp"
#include "common/utils.hpp"
#include "db/trace.hpp"
#include "platform/clock.hpp"
#include "stores/monitor.hpp"

namespace lock_queue {

namespace {

constexpr int journal_polls = 1200;

void close(const db_dat& d) {
  if (d.db) d.db->close();
}

// Callers go on when the wait ends, whether or not the journal is gone; what is still locked then
// shows up as an exception from their statement.
void wait_journal(const db_dat& d, const char* message) {
  tasks::wait_on_journal(d.path, journal_polls, false,
                         message ? std::optional<std::string>(message) : std::nullopt);
}

}  // namespace

db_dat open_db(const std::string& fname, int count) {
  const std::string path = fname + ".lockdb";
  const bool existed = common::file_exists(path);
  auto c = db::Connection::open(path);
  if (!existed) {
    try {
      // One transaction, so that another process sees both tables or neither. The unique run_lock
      // allows a single 'locked' row, and the unique test_id a single queue row for each test.
      zv::sqlite::Transaction tx(*c);
      c->exec(
          "CREATE TABLE IF NOT EXISTS queue (id INTEGER PRIMARY KEY, test_id INTEGER, "
          "start_time INTEGER, state TEXT, CONSTRAINT queue_constraint UNIQUE (test_id));"
          "CREATE TABLE IF NOT EXISTS runlocks (id INTEGER PRIMARY KEY, test_id INTEGER, "
          "run_lock TEXT, CONSTRAINT runlock_constraint UNIQUE (run_lock));");
      tx.commit();
    } catch (const std::exception&) {
      zv::clock::sleep(10);
      if (count > 0) {
        // Closed before the retry, which opens a handle of its own.
        c->close();
        return open_db(fname, count - 1);
      }
    }
  }
  c->busy_timeout(busy_timeout_ms);
  return {c, path};
}

void delete_lock_db(const db_dat& d) {
  // Only the database's own files: others whose names share the prefix
  // belong to whoever made them.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    tasks::remove_regular_file(d.path + suffix);
}

// Changes a row that wait_turn has made; for a test not in the queue nothing is updated and the
// result is still true. With remtries 2 there are three attempts and two sleeps of 30 seconds.
bool set_state(const db_dat& d, std::int64_t test_id, const std::string& newstate, int remtries) {
  wait_journal(d, nullptr);
  try {
    d.db->run("UPDATE queue SET state=? WHERE test_id=?;", {newstate, test_id});
    return true;
  } catch (const std::exception& e) {
    if (remtries > 0) {
      debug::print(0, "WARNING: exception on lock-queue:set-state. Trying again in 30 seconds.");
      debug::print(0, " message: ", e.what());
      zv::clock::sleep(30);
      return set_state(d, test_id, newstate, remtries - 1);
    }
    debug::print(0, "ERROR:  Failed to set lock state for test with id ", test_id,
                 ", error: ", e.what(), ", giving up.");
    return false;
  }
}

// Strictly later starts count: with mystart 1000, a waiter from 1003 is younger and one from 1000
// is not. If there are several, the one read last is returned. Empty means none was found, or that
// the retries ran out.
std::optional<std::int64_t> any_younger(const db_dat& d, std::int64_t mystart, std::int64_t test_id,
                                        int remtries) {
  try {
    std::optional<std::int64_t> found;
    for (const auto& r :
         d.db->query("SELECT test_id FROM queue WHERE start_time > ?;", {mystart})) {
      const auto* id = std::get_if<std::int64_t>(&r[0]);
      // Leaves out this test's own row, which can carry a later start if the same test was queued
      // again elsewhere.
      if (id && *id != test_id) found = *id;
    }
    return found;
  } catch (const std::exception& e) {
    if (remtries > 0) {
      debug::print(0,
                   "WARNING: exception on lock-queue:any-younger. Removing lockdb and trying "
                   "again in 5 seconds.");
      debug::print(0, " message: ", e.what());
      zv::clock::sleep(5);
      delete_lock_db(d);
      return any_younger(d, mystart, test_id, remtries - 1);
    }
    debug::print(0, "ERROR:  Failed to find younger locks for test with id ", test_id,
                 ", error: ", e.what(), ", giving up.");
    return std::nullopt;
  }
}

bool get_lock(const db_dat& d, std::int64_t test_id) {
  // Waited on, never removed: a journal that outlives the wait may be a hot
  // journal, which SQLite rolls back on the next open.
  wait_journal(d, "lock-queue:get-lock, waiting on journal");
  auto query = d.db->prepare("SELECT test_id,run_lock FROM runlocks WHERE run_lock='locked';");
  auto insert = d.db->prepare("INSERT INTO runlocks (test_id,run_lock) VALUES (?,'locked');");
  try {
    // Looking for a holder and inserting the new one belong to one transaction, so the lock is
    // judged and taken as a unit.
    zv::sqlite::Transaction tx(*d.db);
    std::optional<zv::sqlite::Cell> holder;
    while (query.step()) holder = query.column(0);
    bool result;
    if (holder) {
      // A test that holds the lock already gets true again, without a second row.
      result = *holder == zv::sqlite::Cell(test_id);
    } else {
      insert.bind(1, test_id);
      insert.step();
      result = true;
    }
    tx.commit();
    return result;
  } catch (const std::exception& e) {
    debug::print(0, "WARNING: failed to get queue lock. Removing lock db and returning fail");
    debug::print(0, " message: ", e.what());
    zv::clock::sleep(10);
    delete_lock_db(d);
    return false;
  }
}

bool release_lock(const std::string& fname, std::int64_t test_id, int count) {
  db_dat d = open_db(fname);
  wait_journal(d, "lock-queue:release-lock; waiting on journal");
  try {
    // Matches by test, so a lock held by another test stays; true means the statement ran, not
    // that a lock was there.
    d.db->run("DELETE FROM runlocks WHERE test_id=?;", {test_id});
    close(d);
    return true;
  } catch (const std::exception& e) {
    debug::print(0, "WARNING: Failed to release queue lock. Will try again in few seconds");
    debug::print(0, " message: ", e.what());
    // The pause shrinks with the count: 1 second at 10, 0.5 at 5, none at 0.
    zv::clock::sleep(count / 10.0);
    close(d);
    if (count > 0) return release_lock(fname, test_id, count - 1);
    tasks::remove_regular_file(d.path + "-journal");
    tasks::remove_regular_file(d.path);
    return false;
  }
}

bool steal_lock(const db_dat& d, std::int64_t test_id, int count) {
  debug::print_info(0, "Attempting to steal lock at ", d.path);
  wait_journal(d, "lock-queue:steal-lock; waiting on journal");
  try {
    // Removes the lock whoever holds it, but does not grant it: get_lock below competes like any
    // other caller and returns false if another test was quicker.
    d.db->run("DELETE FROM runlocks WHERE run_lock='locked';");
  } catch (const std::exception& e) {
    debug::print(0, "WARNING: Failed to steal queue lock. Will try again in few seconds");
    debug::print(0, " message: ", e.what());
    zv::clock::sleep(10);
    // The result can be dropped, because a lock won by the inner call is recognised as this test's
    // own by get_lock below.
    if (count > 0) steal_lock(d, test_id, count - 1);
  }
  return get_lock(d, test_id);
}

bool wait_turn(const std::string& fname, std::int64_t test_id, int count) {
  db_dat d = open_db(fname);
  // Taken before the sleep, so a test that queues during those 10 seconds already counts as
  // younger.
  const std::int64_t mystart = zv::clock::now_seconds();
  try {
    zv::clock::sleep(10);
    if (any_younger(d, mystart, test_id)) {
      close(d);
      return false;
    }
    wait_journal(d, "lock-queue:wait-turn; waiting on journal file");
    // Replaces the row of an earlier attempt by this test, which the unique test_id would
    // otherwise reject.
    d.db->run("INSERT OR REPLACE INTO queue (test_id,start_time,state) VALUES (?,?,'waiting');",
              {test_id, mystart});
    bool result;
    // Younger waiters are looked for before each try at the lock, so a test that has been
    // overtaken gives up even if the lock is free.
    for (auto younger = any_younger(d, mystart, test_id);;
         younger = any_younger(d, mystart, test_id)) {
      if (younger) {
        result = false;
        break;
      }
      if (get_lock(d, test_id)) {
        result = true;
        break;
      }
      // After 36000 seconds, ten hours, the holder is taken to be gone and its lock is removed.
      if (zv::clock::now_seconds() - mystart > 36000) {
        result = steal_lock(d, test_id);
        break;
      }
      zv::clock::sleep(1);
    }
    close(d);
    return result;
  } catch (const std::exception& e) {
    debug::print(0,
                 "WARNING: Failed to find out if it is ok to skip the wait queue. Will try again "
                 "in few seconds");
    debug::print(0, " message: ", e.what());
    db::print_call_chain("lock-queue:wait-turn");
    zv::clock::sleep(10);
    close(d);
    // The new attempt opens the file again and takes a fresh start time, so it counts as younger
    // than before.
    if (count > 0) return wait_turn(fname, test_id, count - 1);
    debug::print(0, "Giving up calls to lock-queue:wait-turn for test-id ", test_id, " at path ",
                 fname, ", printing call chain");
    db::print_call_chain("lock-queue:wait-turn");
    return false;
  }
}

}  // namespace lock_queue
