// The per-process database handle set, the connection pair it stores, and the
// row shapes in which test, step, data and metadata rows travel between the
// queries, the servers and the dashboard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/sqlite.hpp"
#include "platform/value.hpp"

namespace db {

using Connection = zv::sqlite::Connection;
using ConnPtr = std::shared_ptr<zv::sqlite::Connection>;

// A connection pair: the handle and the file's path; an in-memory database
// (or a bare handle) has no path. An empty dbdat stands for "none".
struct dbdat {
  ConnPtr db;
  std::optional<std::string> path;

  dbdat() = default;
  dbdat(ConnPtr c, std::optional<std::string> p = std::nullopt)
      : db(std::move(c)), path(std::move(p)) {}
  explicit operator bool() const { return db != nullptr; }
  bool operator==(const dbdat& o) const { return db == o.db && path == o.path; }
};

inline ConnPtr dbdat_get_db(const dbdat& d) { return d.db; }
inline std::optional<std::string> dbdat_get_path(const dbdat& d) { return d.path; }

// How a call through with_db used the database: `mod` stamps mtime, any
// other use rtime.
enum class rw { read, mod };

struct dbstruct;

// The fields of a handle set, in their order. Reached only through
// dbstruct::fields, which holds its own small lock; rundb_mutex (db/state.hpp)
// additionally serialises the opening of databases.
struct dbstruct_fields {
  dbdat main;
  std::optional<std::string> path;
  bool local = false;
  dbdat rundb;
  dbdat inmem;
  std::optional<std::int64_t> mtime;
  std::optional<std::int64_t> rtime;
  std::optional<std::int64_t> stime;
  bool inuse = false;
  dbdat refdb;
  std::unordered_map<int, dbdat> localdb;
  dbdat olddb;
  // A server's set reads other runs' files through this local set (made on
  // first use); its in-memory copy holds the served run only.
  std::shared_ptr<dbstruct> others;
};

// dbr:dbstruct. Shared between the threads of a process.
struct dbstruct {
  zv::Guarded<dbstruct_fields> fields;

  dbstruct() = default;
  dbstruct(const dbstruct&) = delete;
  dbstruct& operator=(const dbstruct&) = delete;

  // Snapshots of single fields.
  dbdat main() { return fields.lock()->main; }
  bool local() { return fields.lock()->local; }
  dbdat inmem() { return fields.lock()->inmem; }
  dbdat refdb() { return fields.lock()->refdb; }
  dbdat rundb() { return fields.lock()->rundb; }
  dbdat olddb() { return fields.lock()->olddb; }
  std::optional<std::string> path() { return fields.lock()->path; }
};

// make-dbr:dbstruct
std::shared_ptr<dbstruct> make_dbstruct(std::optional<std::string> path = std::nullopt,
                                        bool local = false);

// dbr:dbstruct-get-localdb / dbr:dbstruct-set-localdb! (an empty dbdat forgets it)
dbdat dbstruct_get_localdb(dbstruct& h, int run_id);
void dbstruct_set_localdb(dbstruct& h, int run_id, dbdat d);

// --- rows -------------------------------------------------------------------
// db:test, in the column order of test_record_fields.
struct test {
  std::int64_t id = 0;
  std::int64_t run_id = 0;
  std::string testname;
  std::string state;
  std::string status;
  std::int64_t event_time = 0;
  std::string host;
  double cpuload = 0;
  std::int64_t diskfree = 0;
  std::string uname;
  std::string rundir;
  std::string item_path;
  std::int64_t run_duration = 0;
  std::string final_logf;
  std::string comment;
  std::string shortdir;
  std::int64_t attemptnum = 0;
  std::int64_t archived = 0;
  // Bit i set: numeric field i (in test_record_fields order) was stored as
  // something that is no number; the field holds 0 and its wire value is
  // false, so the row never passes it on as a real 0.
  std::uint32_t unreadable = 0;
  bool is_unreadable(int field) const { return (unreadable >> field) & 1u; }

  // The wire form: a vector of the 18 fields (15 for a widened short row).
  zv::Value to_value() const;
  static test from_value(const zv::Value& v);
  static test from_row(const zv::sqlite::Row& r);
};

inline const std::vector<std::string> test_record_fields{
    "id",           "run_id",     "testname", "state",    "status",     "event_time",
    "host",         "cpuload",    "diskfree", "uname",    "rundir",     "item_path",
    "run_duration", "final_logf", "comment",  "shortdir", "attemptnum", "archived"};
// db:test-record-qry-selector
std::string test_record_qry_selector();

// A run directory that says the test never had one: the empty text, "n/a",
// or the table's default "/tmp/badname" (a path any local user could make
// first), so nothing may be written or removed there.
inline bool is_placeholder_rundir(const std::string& rundir) {
  return rundir.empty() || rundir == "n/a" || rundir == "/tmp/badname";
}

// The short row "id,run_id,testname,item_path,state,status".
struct short_test {
  std::int64_t id = 0;
  std::int64_t run_id = 0;
  std::string testname;
  std::string item_path;
  std::string state;
  std::string status;
};
inline constexpr const char* short_test_selector = "id,run_id,testname,item_path,state,status";
// db:test-short-record->norm: the first 15 fields of a test row.
zv::Value test_short_record_to_norm(const short_test& s);

// db:mintest
struct mintest {
  std::int64_t id = 0;
  std::int64_t run_id = 0;
  std::string testname;
  std::string state;
  std::string status;
  std::int64_t event_time = 0;
  std::string item_path;
  zv::Value to_value() const;
};
inline constexpr const char* mintest_selector =
    "id,run_id,testname,state,status,event_time,item_path";

// db:test-get-is-toplevel: the parent record of an iterated test.
inline bool test_get_is_toplevel(const test& t) { return t.item_path.empty() && t.uname == "n/a"; }

// db:testmeta; make_testmeta gives the empty one (every field empty text).
struct testmeta {
  zv::Value id = std::string();
  std::string testname, author, owner, description;
  zv::Value reviewed = std::string();
  std::string iterated;
  zv::Value avg_runtime = std::string();
  zv::Value avg_disk = std::string();
  std::string tags, jobgroup;
  zv::Value to_value() const;
};
inline testmeta make_testmeta() { return {}; }

// db:step
struct step {
  std::int64_t id = 0;
  std::int64_t test_id = 0;
  std::string stepname;
  std::string state;
  std::string status;
  std::int64_t event_time = 0;
  std::string logfile;
  zv::Value to_value() const;
};

// db:test-data; value, expected and tol may be numbers or texts.
struct test_data {
  std::int64_t id = 0;
  std::int64_t test_id = 0;
  std::string category;
  std::string variable;
  zv::Value value, expected, tol;
  std::string units;
  std::string comment;
  std::string status;
  std::string type;
  zv::Value to_value() const;
};

// db:header-rows
struct header_rows {
  std::vector<std::string> header;
  std::vector<zv::ValueList> rows;
};
inline const std::vector<std::string>& get_header(const header_rows& r) { return r.header; }
inline const std::vector<zv::ValueList>& get_rows(const header_rows& r) { return r.rows; }
// db:get-value-by-header: the first column of that name; nothing when absent.
std::optional<zv::Value> get_value_by_header(const zv::ValueList& row,
                                             const std::vector<std::string>& header,
                                             const std::string& name);

// A cell of a query result as a wire value (NULL becomes false).
zv::Value cell_to_value(const zv::sqlite::Cell& c);
// A wire value as a bound parameter (false becomes NULL, true 1).
zv::sqlite::Cell value_to_cell(const zv::Value& v);

}  // namespace db
