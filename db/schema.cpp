/*
 * Creates the tables and indexes of an area's databases and judges whether its configured key
 * names can be columns of runs. initialize_main_db takes the key names from the config, has them
 * checked and then builds the main tables in one transaction; initialize_run_id_db builds the
 * tables of tests, steps and data in another. Both use IF NOT EXISTS and can run again on a filled
 * database, but an existing table then keeps its old columns, whatever the text here says.
 */
#include "db/schema.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/keys.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "platform/sqlite.hpp"

namespace db {

using zv::sqlite::Cell;
using zv::sqlite::quote_identifier;

// An area without a loaded config has no keys, which gives a runs table with the fixed columns
// alone.
std::vector<std::string> area_key_names(const zelvar::area& area) {
  if (!area.configdat) return {};
  return keys::config_get_fields(*area.configdat);
}

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the step through unsigned char
  // where plain char is signed.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Printed on standard output, as the check always has.
[[noreturn]] void refuse(const std::string& line) {
  std::cout << line << std::endl;
  throw zv::Fatal(line, 1);
}

// At namespace scope, so that it outlives an exit procedure registered
// during the run.
const std::vector<std::string> fixed_run_columns{"runname",    "state",      "status",
                                                 "owner",      "event_time", "comment",
                                                 "fail_count", "pass_count", "id"};

}  // namespace

// Compares in lower case because SQLite column names ignore case. The first fault found ends the
// search: Owner clashes with a fixed column, 2nd is no identifier, and target after Target is a
// case duplicate, reported under the later name. An exact repeat counts as a case duplicate too.
std::optional<KeyNameProblem> key_names_problem(const std::vector<std::string>& keys) {
  // This list has to follow the columns of runs in initialize_main_db; a fixed column missing from
  // it would let a key of that name through to a CREATE TABLE that SQLite rejects for a duplicate
  // column.
  const auto& fixed = fixed_run_columns;
  std::vector<std::string> seen;
  for (const auto& key : keys) {
    std::string lc = lower(key);
    if (std::find(fixed.begin(), fixed.end(), lc) != fixed.end())
      return KeyNameProblem{key, KeyNameFault::fixed_column,
                            "the runs table has a field of that name"};
    if (!zv::sqlite::is_plain_identifier(key))
      return KeyNameProblem{
          key, KeyNameFault::not_identifier,
          "a key name must be letters, digits and underscores, not starting with a digit"};
    if (std::find(seen.begin(), seen.end(), lc) != seen.end())
      return KeyNameProblem{key, KeyNameFault::case_duplicate,
                            "another key differs from it only in letter case"};
    seen.push_back(lc);
  }
  return std::nullopt;
}

void check_key_names(const std::vector<std::string>& keys) {
  const auto problem = key_names_problem(keys);
  if (!problem) return;
  const std::string& key = problem->key;
  // No case needs a break, since refuse does not return.
  switch (problem->fault) {
    case KeyNameFault::fixed_column:
      refuse("ERROR: your key cannot be named " + key +
             " as this conflicts with the same named field in the runs table, you must remove "
             "your zelvar.db and <linktree>/.db before trying again.");
    case KeyNameFault::not_identifier:
      refuse("ERROR: your key cannot be named \"" + key +
             "\" as a key name must be letters, digits and underscores, not starting with a "
             "digit; you must remove your zelvar.db and <linktree>/.db before trying again.");
    case KeyNameFault::case_duplicate:
      refuse("ERROR: your key cannot be named " + key +
             " as another key differs from it only in letter case, you must remove your "
             "zelvar.db and <linktree>/.db before trying again.");
  }
}

void initialize_main_db(Connection& db, const zelvar::area& area) {
  const auto keys = area_key_names(area);
  const bool havekeys = !keys.empty();
  // keystr lists the quoted names for the UNIQUE constraint and the index, fieldstr the same names
  // as TEXT column definitions. Both are empty without keys, and havekeys then drops the commas
  // that would join them to the rest.
  std::string keystr, fieldstr;
  for (const auto& k : keys) {
    if (!keystr.empty()) {
      keystr += ',';
      fieldstr += ',';
    }
    keystr += quote_identifier(k);
    fieldstr += quote_identifier(k) + " TEXT";
  }
  // Has to come before the transaction and the first CREATE, so that a refused key leaves the
  // database untouched.
  check_key_names(keys);

  zv::sqlite::Transaction tx(db);
  db.exec(
      "CREATE TABLE IF NOT EXISTS keys (id INTEGER PRIMARY KEY, fieldname TEXT, fieldtype TEXT, "
      "CONSTRAINT keyconstraint UNIQUE (fieldname));");
  // Replacing a row gives it a new id: keys a and b, stored as 1 and 2, become 3 and 4 when this
  // runs again. The ids keep the config order but are no lasting references.
  for (const auto& k : keys)
    db.run("INSERT OR REPLACE INTO keys (fieldname,fieldtype) VALUES (?,?);",
           {Cell(k), Cell(std::string("TEXT"))});
  // The UNIQUE constraint is what lets INSERT OR IGNORE in register_run recognise a run it already
  // has. Columns typed TIMESTAMP have numeric affinity, so the text from strftime is stored as an
  // integer.
  db.exec("CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY, " + fieldstr +
          (havekeys ? "," : "") +
          "runname    TEXT DEFAULT 'norun',"
          "state      TEXT DEFAULT '',"
          "status     TEXT DEFAULT '',"
          "owner      TEXT DEFAULT '',"
          "event_time TIMESTAMP DEFAULT (strftime('%s','now')),"
          "comment    TEXT DEFAULT '',"
          "fail_count INTEGER DEFAULT 0,"
          "pass_count INTEGER DEFAULT 0,"
          "CONSTRAINT runsconstraint UNIQUE (runname" +
          (havekeys ? "," + keystr : std::string()) + "));");
  db.exec(
      "CREATE TABLE IF NOT EXISTS test_meta ("
      "id          INTEGER PRIMARY KEY,"
      "testname    TEXT DEFAULT '',"
      "author      TEXT DEFAULT '',"
      "owner       TEXT DEFAULT '',"
      "description TEXT DEFAULT '',"
      "reviewed    TIMESTAMP,"
      "iterated    TEXT DEFAULT '',"
      "avg_runtime REAL,"
      "avg_disk    REAL,"
      "tags        TEXT DEFAULT '',"
      "jobgroup    TEXT DEFAULT 'default',"
      "CONSTRAINT test_meta_constraint UNIQUE (testname));");
  db.exec(
      "CREATE TABLE IF NOT EXISTS tasks_queue ("
      "id             INTEGER PRIMARY KEY,"
      "action         TEXT DEFAULT '',"
      "owner          TEXT,"
      "state          TEXT DEFAULT 'new',"
      "target         TEXT DEFAULT '',"
      "name           TEXT DEFAULT '',"
      "testpatt       TEXT DEFAULT '',"
      "keylock        TEXT,"
      "params         TEXT,"
      "creation_time  TIMESTAMP DEFAULT (strftime('%s','now')),"
      "execution_time TIMESTAMP);");
  // The three archive tables are linked by plain numbers: archive_blocks names its disk in
  // archive_disk_id, and archive_allocations its block in archive_block_id. No foreign keys are
  // declared, so SQLite does not guard these links.
  db.exec(
      "CREATE TABLE IF NOT EXISTS archive_disks ("
      "id                INTEGER PRIMARY KEY,"
      "archive_area_name TEXT,"
      "disk_path         TEXT,"
      "last_df           INTEGER DEFAULT -1,"
      "last_df_time      TIMESTAMP DEFAULT (strftime('%s','now')),"
      "creation_time     TIMESTAMP DEFAULT (strftime('%s','now')));");
  db.exec(
      "CREATE TABLE IF NOT EXISTS archive_blocks ("
      "id              INTEGER PRIMARY KEY,"
      "archive_disk_id INTEGER,"
      "disk_path       TEXT,"
      "last_du         INTEGER DEFAULT -1,"
      "last_du_time    TIMESTAMP DEFAULT (strftime('%s','now')),"
      "creation_time   TIMESTAMP DEFAULT (strftime('%s','now')));");
  db.exec(
      "CREATE TABLE IF NOT EXISTS archive_allocations ("
      "id               INTEGER PRIMARY KEY,"
      "archive_block_id INTEGER,"
      "testname         TEXT,"
      "item_path        TEXT,"
      "creation_time    TIMESTAMP DEFAULT (strftime('%s','now')));");
  // Clears finished tasks by creation time, not by when they ended. With the clock at 1000000 the
  // limit is 913600: a done task created at 913599 goes, one at 913600 stays, and a task in
  // another state stays whatever its age.
  db.run("DELETE FROM tasks_queue WHERE state='done' AND creation_time < ?;",
         {Cell(static_cast<std::int64_t>(zv::clock::now_seconds() - 86400))});
  db.exec("CREATE INDEX IF NOT EXISTS runs_index ON runs (runname" +
          (havekeys ? "," + keystr : std::string()) + ");");
  db.exec(
      "CREATE TABLE IF NOT EXISTS extradat (id INTEGER PRIMARY KEY, run_id INTEGER, key TEXT, "
      "val TEXT);");
  // UNIQUE (var) makes the INSERT OR REPLACE below keep one row per variable, so the version on
  // record is that of the last process to get here.
  db.exec(
      "CREATE TABLE IF NOT EXISTS metadat (id INTEGER PRIMARY KEY, var TEXT, val TEXT, "
      "CONSTRAINT metadat_constraint UNIQUE (var));");
  db.exec(
      "CREATE TABLE IF NOT EXISTS access_log (id INTEGER PRIMARY KEY, user TEXT, accessed "
      "TIMESTAMP, args TEXT);");
  // Stored as text by the column's affinity, as the version's printed form.
  db.run("INSERT OR REPLACE INTO metadat (var,val) VALUES (?,?);",
         {Cell(std::string("ZELVAR_VERSION")), Cell(common::zelvar_version)});
  debug::print_info(11, "db:initialize END");
  tx.commit();
}

Connection& initialize_run_id_db(Connection& db) {
  zv::sqlite::Transaction tx(db);
  // The default item_path is '' and not null, which matters twice: nulls count as distinct and
  // would slip past the UNIQUE constraint, and test_get_logfile_info looks for ''.
  db.exec(
      "CREATE TABLE IF NOT EXISTS tests ("
      "id           INTEGER PRIMARY KEY,"
      "run_id       INTEGER   DEFAULT -1,"
      "testname     TEXT      DEFAULT 'noname',"
      "host         TEXT      DEFAULT 'n/a',"
      "cpuload      REAL      DEFAULT -1,"
      "diskfree     INTEGER   DEFAULT -1,"
      "uname        TEXT      DEFAULT 'n/a',"
      "rundir       TEXT      DEFAULT '/tmp/badname',"
      "shortdir     TEXT      DEFAULT '/tmp/badname',"
      "item_path    TEXT      DEFAULT '',"
      "state        TEXT      DEFAULT 'NOT_STARTED',"
      "status       TEXT      DEFAULT 'FAIL',"
      "attemptnum   INTEGER   DEFAULT 0,"
      "final_logf   TEXT      DEFAULT 'logs/final.log',"
      "logdat       TEXT      DEFAULT '',"
      "run_duration INTEGER   DEFAULT 0,"
      "comment      TEXT      DEFAULT '',"
      "event_time   TIMESTAMP DEFAULT (strftime('%s','now')),"
      "fail_count   INTEGER   DEFAULT 0,"
      "pass_count   INTEGER   DEFAULT 0,"
      "archived     INTEGER   DEFAULT 0,"
      "CONSTRAINT testsconstraint UNIQUE (run_id, testname, item_path));");
  db.exec("CREATE INDEX IF NOT EXISTS tests_index ON tests (run_id, testname, item_path);");
  // The look-ups and updates of a test by its name alone (its run directory,
  // its items): without it each one read the whole table, and an update held
  // the file's write lock meanwhile.
  db.exec("CREATE INDEX IF NOT EXISTS tests_name_index ON tests (testname, item_path);");
  // The running counts read only this index: state and run id first, and
  // the columns that tell a parent row of items from a test of its own.
  db.exec(
      "CREATE INDEX IF NOT EXISTS tests_state_index ON tests (state, run_id, testname, item_path, "
      "uname);");
  // state is part of the constraint, so a step keeps one row for each state stored for it, and
  // storing the same state again conflicts with its earlier row.
  db.exec(
      "CREATE TABLE IF NOT EXISTS test_steps ("
      "id         INTEGER PRIMARY KEY,"
      "test_id    INTEGER,"
      "stepname   TEXT,"
      "state      TEXT DEFAULT 'NOT_STARTED',"
      "status     TEXT DEFAULT 'n/a',"
      "event_time TIMESTAMP,"
      "comment    TEXT DEFAULT '',"
      "logfile    TEXT DEFAULT '',"
      "CONSTRAINT test_steps_constraint UNIQUE (test_id,stepname,state));");
  // REAL affinity turns numeric text into numbers but leaves other text alone, so tol can hold 0.5
  // as well as a comparator such as >=.
  db.exec(
      "CREATE TABLE IF NOT EXISTS test_data ("
      "id       INTEGER PRIMARY KEY,"
      "test_id  INTEGER,"
      "category TEXT DEFAULT '',"
      "variable TEXT,"
      "value    REAL,"
      "expected REAL,"
      "tol      REAL,"
      "units    TEXT,"
      "comment  TEXT DEFAULT '',"
      "status   TEXT DEFAULT 'n/a',"
      "type     TEXT DEFAULT '',"
      "CONSTRAINT test_data_constraint UNIQUE (test_id,category,variable));");
  // No UNIQUE constraint here, so a test can have several rows.
  db.exec(
      "CREATE TABLE IF NOT EXISTS test_rundat ("
      "id           INTEGER PRIMARY KEY,"
      "test_id      INTEGER,"
      "update_time  TIMESTAMP,"
      "cpuload      INTEGER DEFAULT -1,"
      "diskfree     INTEGER DEFAULT -1,"
      "diskusage    INTEGER DEFAULT -1,"
      "run_duration INTEGER DEFAULT 0);");
  db.exec(
      "CREATE TABLE IF NOT EXISTS archives ("
      "id           INTEGER PRIMARY KEY,"
      "test_id      INTEGER,"
      "state        TEXT DEFAULT 'new',"
      "status       TEXT DEFAULT 'n/a',"
      "archive_type TEXT DEFAULT 'bup',"
      "du           INTEGER,"
      "archive_path TEXT);");
  tx.commit();
  return db;
}

}  // namespace db
