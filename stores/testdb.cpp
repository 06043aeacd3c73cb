/*
 * Opens the SQLite database testdat.db in a test's run directory, makes its tables when it is new,
 * and reads and writes the test's data. The ways to open it settle on a directory and end in
 * open_test_db, which falls back to a database in memory when the directory or file cannot be
 * used. The handle's fallback flag tells callers that what they write there will not last.
 * Operations that have a remote form use the function installed through set_remote, and otherwise
 * run in this process on the area's own set of handles.
 */
#include "stores/testdb.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "db/steps.hpp"
#include "db/test_queries.hpp"
#include "db/trace.hpp"
#include "platform/guarded.hpp"

namespace tdb {

namespace {

using zv::sqlite::Cell;

// IF NOT EXISTS lets testdb_initialize run on a file that already has some of the tables. The
// unique constraints allow one test_data row for a test, category and variable, and one test_steps
// row for a test, step and state.
const char* const create_tables[] = {
    "CREATE TABLE IF NOT EXISTS test_rundat (id INTEGER PRIMARY KEY,update_time TIMESTAMP,"
    "cpuload INTEGER DEFAULT -1,diskfree INTEGER DEFAULT -1,diskusage INTEGER DEFAULT -1,"
    "run_duration INTEGER DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS test_data (id INTEGER PRIMARY KEY,test_id INTEGER,"
    "category TEXT DEFAULT '',variable TEXT,value REAL,expected REAL,tol REAL,units TEXT,"
    "comment TEXT DEFAULT '',status TEXT DEFAULT 'n/a',type TEXT DEFAULT '',"
    "CONSTRAINT test_data_constraint UNIQUE (test_id,category,variable));",
    "CREATE TABLE IF NOT EXISTS test_steps (id INTEGER PRIMARY KEY,test_id INTEGER,"
    "stepname TEXT,state TEXT DEFAULT 'NOT_STARTED',status TEXT DEFAULT 'n/a',"
    "event_time TIMESTAMP,comment TEXT DEFAULT '',logfile TEXT DEFAULT '',"
    "CONSTRAINT test_steps_constraint UNIQUE (test_id,stepname,state));",
    "CREATE TABLE IF NOT EXISTS test_meta (id INTEGER PRIMARY KEY,var TEXT,val TEXT,"
    "ackstate INTEGER DEFAULT 0,CONSTRAINT metadat_constraint UNIQUE (var));",
};

// Also false for a path that is missing or names a plain file, which sends open_test_db to memory.
bool is_readable_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

bool writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

// -override-timeout in milliseconds, else 136000; a value that is not a
// number of milliseconds is reported and the default used.
int busy_timeout() { return args::override_timeout_ms(testdb_busy_timeout_ms); }

std::string shown(const std::optional<std::string>& work_area) {
  return work_area ? *work_area : std::string("#f");
}

// The true sets the fallback mark, by which remote_update_testdat_meta_info knows that there is no
// file behind the handle.
handle in_memory() { return {db::Connection::open(":memory:"), true}; }

// The handle set of requests run in this process: the area's own, so that
// one area's files are never read through another's set.
std::shared_ptr<db::dbstruct> in_process_set(const zelvar::area& area) {
  return db::dbstruct_db_of(area);
}

// The run directory is looked up only when no work area is given. If the lookup finds none,
// open_test_db receives nothing and uses memory.
handle local_open_by_test_id(int run_id, std::int64_t test_id, const zelvar::area& area,
                             const std::optional<std::string>& work_area) {
  std::optional<std::string> dir = work_area;
  if (!dir) dir = db::test_get_rundir_from_test_id(*in_process_set(area), area, run_id, test_id);
  debug::print(3, "TEST PATH: ", shown(dir));
  return open_test_db(dir, area);
}

zv::Value local_csv_to_test_data(int run_id, std::int64_t test_id, const std::string& csv,
                                 const zelvar::area& area) {
  db::csv_to_test_data(*in_process_set(area), area, run_id, test_id, csv);
  return zv::Value(true);
}

zv::Value local_test_data_rollup(int run_id, std::int64_t test_id, const zv::Value& status,
                                 const zelvar::area& area) {
  return zv::Value(db::test_data_rollup(*in_process_set(area), area, run_id, test_id, status));
}

zv::Guarded<remote_calls> installed;

}  // namespace

// Returns a copy, so a caller that tests a function and then calls it is not affected by a
// set_remote in between.
remote_calls remote() { return installed.get(); }

void set_remote(remote_calls calls) { installed.set(std::move(calls)); }

// One transaction for all the tables, so that a failure partway does not leave a file with only
// some of them.
void testdb_initialize(db::Connection& c) {
  debug::print(11, "db:testdb-initialize START");
  zv::sqlite::Transaction tx(c);
  for (const char* sql : create_tables) c.exec(sql);
  tx.commit();
  debug::print(11, "db:testdb-initialize END");
}

// Tries the file first if it exists or could be made, and replaces it with memory if opening
// throws. A database that is new, on disk or in memory, gets its tables before it is returned.
handle open_test_db(const std::optional<std::string>& work_area, const zelvar::area& area) {
  debug::print_info(11, "open-test-db ", shown(work_area));
  if (work_area && db::is_placeholder_rundir(*work_area)) {
    // Once per directory: a window re-reads its test several times a second.
    static std::mutex told_mutex;
    static std::set<std::string> told;
    bool first = false;
    {
      std::lock_guard lock(told_mutex);
      // insert reports true only for a directory not seen before, and the message is printed after
      // the lock is released.
      first = told.insert(*work_area).second;
    }
    if (first)
      debug::print(0, "ERROR: the test has no run directory (", *work_area,
                   "), its test database is kept in memory");
  }
  if (!work_area || db::is_placeholder_rundir(*work_area) || !is_readable_dir(*work_area)) {
    handle t = in_memory();
    debug::print_info(11, "open-test-db END (unsucessful)", shown(work_area));
    // A database in memory starts empty, so without its tables the caller's first query would
    // fail.
    testdb_initialize(*t.db);
    return t;
  }
  const std::string& dir = *work_area;
  const std::string dbpath = dir + "/testdat.db";
  // Must be asked before the open, which can create the file; afterwards a new database could not
  // be told from an old one, and its tables would not be made.
  bool existed = common::file_exists(dbpath);
  const bool dir_writable = writable(dir);
  handle t;
  try {
    // An existing file is opened even in a directory that cannot be written, so that finished
    // tests can still be read. Without a file there, none could be created, and memory is used.
    if (dir_writable || existed)
      t.db = db::Connection::open(dbpath);
    else
      t = in_memory();
  } catch (const std::exception& e) {
    db::print_call_chain("open-test-db");
    debug::print(2, "ERROR: problem accessing test db ", dir,
                 ", you probably should clean and re-run this test", e.what());
    // The file may exist, but the database now in use is an empty one in memory; clearing this
    // makes the step below create its tables.
    existed = false;
    t = in_memory();
  }
  if (dir_writable && writable(dbpath) && common::db_write_allowed(&area))
    t.db->busy_timeout(busy_timeout());
  if (!existed) {
    db::set_sync(*t.db, &area);
    debug::print_info(11, "Initialized test database ", dbpath);
    testdb_initialize(*t.db);
  }
  debug::print_info(11, "open-test-db END (sucessful)", dir);
  try {
    // A trial read that brings out a damaged file, or one without the test_data table, while the
    // directory is at hand for the message. The handle is returned all the same.
    t.db->query("SELECT id FROM test_data LIMIT 1;");
  } catch (const std::exception& e) {
    db::print_call_chain("open-test-db");
    debug::print(0, "ERROR: problem accessing test db ", dir,
                 ", you probably should clean and re-run this test or remove the file ", dbpath,
                 ".\n  ", e.what());
  }
  return t;
}

std::optional<std::string> test_work_area(db::dbstruct& h, const zelvar::area& area, int run_id,
                                          std::int64_t test_id,
                                          const std::optional<std::string>& work_area) {
  if (work_area) return work_area;
  return db::test_get_rundir_from_test_id(h, area, run_id, test_id);
}

handle open_test_db_by_test_id_local(db::dbstruct& h, const zelvar::area& area, int run_id,
                                     std::int64_t test_id,
                                     const std::optional<std::string>& work_area) {
  auto dir = test_work_area(h, area, run_id, test_id, work_area);
  debug::print(3, "TEST PATH: ", shown(dir));
  return open_test_db(dir, area);
}

// Finding the run directory takes a run id, which this form does not have, so without a work area
// it reports the matter and gives an empty database in memory.
handle open_test_db_by_test_id(std::int64_t test_id, const zelvar::area& area,
                               const std::optional<std::string>& work_area) {
  if (!work_area) {
    debug::print(0, "ERROR: no work area given for test ", test_id,
                 ", its run directory cannot be found without the run id; using a test database "
                 "in memory");
    return open_test_db(std::nullopt, area);
  }
  debug::print(3, "TEST PATH: ", *work_area);
  return open_test_db(work_area, area);
}

// Uses up the handle: the connection is closed once the rows are read, so the caller must not go
// on using it. The category is a LIKE pattern, "%" matching all but NULL.
std::vector<db::test_data> read_test_data(handle t, std::int64_t test_id,
                                          const std::string& category_pattern) {
  auto rows = t.db->query(
      "SELECT id,test_id,category,variable,value,expected,tol,units,comment,status,type "
      "FROM test_data WHERE test_id=? AND category LIKE ? ORDER BY category,variable;",
      {Cell(test_id), Cell(category_pattern)});
  t.db->close();
  auto text = [](const Cell& c) { return zv::sqlite::to_text(c); };
  // NULL, or a cell of another type, gives 0.
  auto integer = [](const Cell& c) {
    const auto* i = std::get_if<std::int64_t>(&c);
    return i ? *i : std::int64_t{0};
  };
  std::vector<db::test_data> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    db::test_data d;
    d.id = integer(r[0]);
    d.test_id = integer(r[1]);
    d.category = text(r[2]);
    d.variable = text(r[3]);
    d.value = db::cell_to_value(r[4]);
    d.expected = db::cell_to_value(r[5]);
    d.tol = db::cell_to_value(r[6]);
    d.units = text(r[7]);
    d.comment = text(r[8]);
    d.status = text(r[9]);
    d.type = text(r[10]);
    out.push_back(std::move(d));
  }
  return out;
}

// Adds a new row at each call, so earlier measurements stay. The column diskusage is not named and
// keeps its default of -1.
void remote_update_testdat_meta_info(int run_id, std::int64_t test_id,
                                     const std::optional<std::string>& work_area, double cpuload,
                                     double diskfree, double minutes, const zelvar::area& area) {
  auto open = remote().open_test_db_by_test_id;
  handle t = open ? open(run_id, test_id, area, work_area)
                  : local_open_by_test_id(run_id, test_id, area, work_area);
  // A row written to a database in memory would be lost when it is closed, so a fallback handle is
  // closed unused.
  if (!t || t.fallback) {
    debug::print(2, "Can't update testdat.db for test ", test_id, " read-only or non-existant");
    if (t) t.db->close();
    return;
  }
  t.db->run(
      "INSERT INTO test_rundat (update_time,cpuload,diskfree,run_duration) "
      "VALUES (strftime('%s','now'),?,?,?);",
      {Cell(cpuload), Cell(diskfree), Cell(minutes)});
  t.db->close();
}

// Passes on the input line by line and rolls up once at the end, even when there were no lines, so
// the result covers all that was loaded.
zv::Value load_test_data(int run_id, std::int64_t test_id, const zelvar::area& area,
                         std::istream& in) {
  // Taken once, so the lines and the rollup use the same functions even if set_remote is called
  // meanwhile. Each of the two falls back to the local form on its own.
  const remote_calls calls = remote();
  for (std::string line; std::getline(in, line);) {
    debug::print(4, line);
    if (calls.csv_to_test_data)
      calls.csv_to_test_data(run_id, test_id, line, area);
    else
      local_csv_to_test_data(run_id, test_id, line, area);
  }
  return calls.test_data_rollup ? calls.test_data_rollup(run_id, test_id, false, area)
                                : local_test_data_rollup(run_id, test_id, false, area);
}

}  // namespace tdb
