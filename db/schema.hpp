// The tables of a run area's database files and the two procedures that
// create them: the main tables (main.db, zelvar.db) and the per-run tables
// (each <run-id>.db, the in-memory copies, zelvar.db).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// The area's key names: the variables of the [fields] section in file order.
std::vector<std::string> area_key_names(const zelvar::area& area);

// Why a list of key names cannot become columns of `runs`: the first key
// that cannot, and what is wrong with it.
enum class KeyNameFault {
  fixed_column,    // one of the fixed columns of `runs`, in any letter case
  not_identifier,  // not letters, digits and "_" starting with no digit
  case_duplicate,  // an earlier key differs from it only in letter case
};
struct KeyNameProblem {
  std::string key;
  KeyNameFault fault;
  std::string reason;  // a short text saying what is wrong
};
// Nothing when every key can be a column of `runs`.
std::optional<KeyNameProblem> key_names_problem(const std::vector<std::string>& keys);

// Ends the process with status 1 (after the error line on standard output)
// when a key cannot become a column of `runs` (see key_names_problem).
// Called before any file is created.
void check_key_names(const std::vector<std::string>& keys);

// db:initialize-main-db
void initialize_main_db(Connection& db, const zelvar::area& area);
inline void initialize_main_db(const dbdat& d, const zelvar::area& area) {
  initialize_main_db(*d.db, area);
}
// db:initialize-run-id-db
Connection& initialize_run_id_db(Connection& db);

}  // namespace db
