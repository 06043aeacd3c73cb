// The event log: logging.db, one row per diagnostic line with where, by which
// command and by which process it was written. Every event opens the file,
// appends its row and closes it again, so any number of processes can log
// into the same file.
#pragma once

#include <string>

#include "common/debug.hpp"
#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

inline constexpr int logging_busy_timeout_ms = 136000;

// open-logging-db: <area top>/logging.db, or logging.db in the current
// directory without an area (or without its path). A new file gets table
// log and the synchronous setting; an existing one is used as it is. The busy
// time-out is -override-timeout in milliseconds when given, else 136000.
ConnPtr open_logging_db(const zelvar::area* area = nullptr);

// db:log-event: appends the line, the current directory, the command line and
// the process id to the current directory's event log. Errors (no table log,
// the file locked past the time-out) reach the caller. Returns the line.
std::string log_event(const std::string& line);

// db:log-local-event: the parts' display forms joined without separators.
template <class... Parts>
std::string log_local_event(const Parts&... parts) {
  return log_event(debug::concat(parts...));
}

}  // namespace db
