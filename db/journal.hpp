// A run's file leaves the write-ahead log once the area's setting asks for
// the rollback journal again. The switch needs the file to itself, so the
// run process makes it before it starts the run's server, its watch or any
// launch; a launcher that runs tests on other hosts is not used while the
// file is still in the log, which those hosts cannot share.
#pragma once

#include <string>

#include "common/zelvar.hpp"

namespace db {

// Puts the file into the rollback journal when it is in the write-ahead log
// and the area does not ask for the log: one connection, waiting at most
// busy_ms for others to let go. True when the file is in the area's mode
// (or not there yet: it is made in that mode); false with a WARNING naming
// the file when it could not be switched. The outcome is kept per file.
bool leave_wal_unless_wanted(const std::string& path, const zelvar::area& area, int busy_ms = 2000);

// Whether the file is known to be in the area's mode; otherwise tries the
// switch again (quietly after the first WARNING).
bool journal_as_configured(const std::string& path, const zelvar::area& area, int busy_ms = 500);

}  // namespace db
