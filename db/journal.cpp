/*
 * Takes run files out of SQLite's write-ahead log and remembers per path whether that worked.
 * try_switch does the work on a connection of its own, leave_wal_unless_wanted records the outcome
 * and warns once per path, and journal_as_configured answers from the record before trying again.
 */
#include "db/journal.hpp"

#include <mutex>
#include <set>

#include "common/debug.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "platform/sqlite.hpp"

namespace db {

namespace {

std::mutex known_mutex;
std::set<std::string> switched;  // guarded by known_mutex
std::set<std::string> warned;    // guarded by known_mutex

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A failure comes back as false with the reason in why, including exceptions from SQLite such as a
// lock held past busy_ms.
bool try_switch(const std::string& path, const zelvar::area& area, int busy_ms, std::string& why) {
  if (wal_journal(&area) || !common::file_exists(path)) return true;
  try {
    auto c = zv::sqlite::Connection::open(path, false);
    c->busy_timeout(busy_ms);
    std::string mode;
    for (const auto& r : c->query("PRAGMA journal_mode;"))
      if (!r.empty()) mode = lower(zv::sqlite::to_text(r[0]));
    if (mode != "wal") return true;
    for (const auto& r : c->query("PRAGMA journal_mode = DELETE;"))
      if (!r.empty()) mode = lower(zv::sqlite::to_text(r[0]));
    if (mode != "wal") return true;
    why = "the file stays in the log";
  } catch (const std::exception& e) {
    why = e.what();
  }
  return false;
}

}  // namespace

bool leave_wal_unless_wanted(const std::string& path, const zelvar::area& area, int busy_ms) {
  std::string why;
  const bool ok = try_switch(path, area, busy_ms, why);
  std::lock_guard lock(known_mutex);
  if (ok) {
    switched.insert(path);
    return true;
  }
  switched.erase(path);
  if (warned.insert(path).second)
    debug::print(0, "WARNING: the run file ", path,
                 " stays in the write-ahead log although [setup] journal is not wal (", why,
                 "); tests are not launched through the launcher until it is switched");
  return false;
}

bool journal_as_configured(const std::string& path, const zelvar::area& area, int busy_ms) {
  {
    // The lock ends with this block because leave_wal_unless_wanted takes the same non-recursive
    // mutex.
    std::lock_guard lock(known_mutex);
    if (switched.count(path)) return true;
  }
  return leave_wal_unless_wanted(path, area, busy_ms);
}

}  // namespace db
