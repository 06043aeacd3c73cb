// The run database's spreadsheet extract: the results of the runs matching a
// run-name pattern and key patterns, written as one spreadsheet. Its first
// sheet "Runs" has one row per test; then comes one sheet per test name with
// that test's measured data from every run of the area.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// A key name (a key of the area) and an SQL LIKE pattern for its value.
using key_like = std::pair<std::string, std::string>;

// db:extract-ods-file: true when the spreadsheet was written to outputfile
// (absolute; "~" and "~user" stand for home directories; a relative name is
// taken in the current directory). runs and test_meta are read from main.db,
// tests and test data from each run's own database file where it exists.
// pathmod, when given, rewrites the final-log cells to pathmod followed by
// the log's full path (backslashes for slashes when pathmod holds one).
bool extract_ods_file(dbstruct& h, const zelvar::area& area, const std::string& outputfile,
                      const std::vector<key_like>& keypatt_alist, const std::string& runspatt,
                      const std::optional<std::string>& pathmod);

// The per-user directory in which the extract makes its temporary package
// directories: below TMPDIR (or /tmp), private to this user.
std::string extract_tmp_parent();

}  // namespace db
