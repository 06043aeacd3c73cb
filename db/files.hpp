// Where a run area's database files lie, how a missing one is created safely
// while other processes may race for it, and how a query gets its connection
// from a handle set (get_db, with_db) and records its use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "db/rundb.hpp"

namespace db {

inline constexpr int file_busy_timeout_ms = 136000;
inline constexpr int inmem_busy_timeout_ms = 3600;

// db:dbfile-path: the database directory for no run id, <dbdir>/main.db for
// run 0, <dbdir>/<run-id>.db otherwise. Creates the directory when missing;
// ends the process with status 1 when it cannot.
std::string dbfile_path(std::optional<int> run_id, const zelvar::area& area);

// db:set-sync: PRAGMA synchronous from [setup] sychronous (default 1), and
// the journal mode of set_journal.
void set_sync(Connection& db, const zelvar::area* area);

// [setup] journal wal: the area's databases use a write-ahead log; without
// it (the default) the rollback journal. Safe only when every process that
// writes the area runs on the host whose local disk holds it.
bool wal_journal(const zelvar::area* area);
// Puts the connection's file into the area's journal mode.
void set_journal(Connection& db, const zelvar::area* area);
// When a database file last changed, in nanoseconds since the epoch: the
// newer of the file and its write-ahead log; -1 when neither is there.
std::int64_t change_time_ns(const std::string& path);

using Initialiser = std::function<void(Connection&)>;

// db:lock-create-open: opens path; a missing file is created and initialised
// under the dot-lock of its path, only by the process that finds it still
// missing once the lock is held. The file appears under its name only once
// the initialiser has finished, so no other process ever opens a half-made
// database; so even when the lock cannot be had within its bounded wait (a
// live holder on this host keeps it), the file is still made safely.
// `created` (when given) tells whether this call made the file.
// An initialiser's error leaves no file behind and is raised to the caller.
ConnPtr lock_create_open(const std::string& path, const Initialiser& init, const zelvar::area* area,
                         bool* created = nullptr);

// db:open-main
dbdat open_main(dbstruct& h, const zelvar::area& area);
// db:open-zelvar-db: a new connection to the area's zelvar.db.
dbdat open_zelvar_db(const zelvar::area& area);
// The area's shared zelvar.db connection (db::zelvar_db), opened on first use.
dbdat zelvar_db_of(const zelvar::area& area);
// For a handle set's copy target: the shared connection when the file has to
// be made now; nothing (opened by the first write-back, see sync_touched) when
// the file is there, whose writability is checked all the same.
dbdat zelvar_db_unless_there(const zelvar::area& area);
// The area's local handle set of in-process database access
// (db::dbstruct_db), made with db::setup on first use.
std::shared_ptr<dbstruct> dbstruct_db_of(const zelvar::area& area);

// The slot of main.db in open_once.
inline constexpr int main_slot = -1;
// Gives found() when it holds the database; otherwise runs open(), which
// opens it and stores it in the handle set. Only one thread at a time opens
// a given database of a set (run id, or main_slot); the others wait for it
// and take what it stored. rundb_mutex is held only to look and to mark, so
// openings of other databases never wait for this one's lock files.
dbdat open_once(dbstruct& h, int which, const std::function<dbdat()>& found,
                const std::function<dbdat()>& open);
// db:open-inmem-db
dbdat open_inmem_db();

// db:get-db: main.db for run 0, otherwise the run's connection (its file for
// a local set, the in-memory working copy otherwise).
dbdat get_db(dbstruct& h, const zelvar::area& area, int run_id);
inline dbdat get_db(const dbdat& d, const zelvar::area&, int) { return d; }

// db:done-with
void done_with(dbstruct& h, int run_id, rw mode);

// While one lives on a thread, a read through with_db of a database file (not
// an in-memory copy) takes a connection of its own, from a few kept for that
// file, instead of the handle set's one: the read-only requests of a server
// then run their queries side by side rather than in turn. Only for work that
// writes nothing meanwhile on this thread, so that no read waits for a lock
// its own thread holds. The reads see what is committed to the file.
class SideReads {
 public:
  SideReads();
  ~SideReads();
  SideReads(const SideReads&) = delete;
  SideReads& operator=(const SideReads&) = delete;
};

// How many with_db calls of this thread have failed (their error printed,
// no result given): a caller that runs several as one change tells by it
// that one of them failed.
int failed_calls();

// The body of with_db; false when the procedure raised an error (printed).
bool with_db_call(dbstruct* h, const dbdat& direct, const zelvar::area& area, int run_id, rw mode,
                  const std::function<void(Connection&)>& body, std::string_view proc,
                  std::string_view params);

// db:with-db: runs proc with the run's connection after the busy back-off and
// stamps the handle set's use. An error inside proc is printed and gives no
// result (nothing for a value, false for a procedure without one).
template <class F>
auto with_db(dbstruct& h, const zelvar::area& area, int run_id, rw mode, F&& proc,
             std::string_view what = "", std::string_view params = "()") {
  using R = std::invoke_result_t<F, Connection&>;
  if constexpr (std::is_void_v<R>) {
    return with_db_call(
        &h, {}, area, run_id, mode, [&](Connection& c) { proc(c); }, what, params);
  } else {
    std::optional<R> out;
    with_db_call(
        &h, {}, area, run_id, mode, [&](Connection& c) { out.emplace(proc(c)); }, what, params);
    return out;
  }
}
template <class F>
auto with_db(const dbdat& d, const zelvar::area& area, int run_id, rw mode, F&& proc,
             std::string_view what = "", std::string_view params = "()") {
  using R = std::invoke_result_t<F, Connection&>;
  if constexpr (std::is_void_v<R>) {
    return with_db_call(
        nullptr, d, area, run_id, mode, [&](Connection& c) { proc(c); }, what, params);
  } else {
    std::optional<R> out;
    with_db_call(
        nullptr, d, area, run_id, mode, [&](Connection& c) { out.emplace(proc(c)); }, what, params);
    return out;
  }
}

// db:close-main, db:close-run-db, db:close-all
void close_main(dbstruct& h, const zelvar::area& area);
void close_run_db(dbstruct& h, const zelvar::area& area, int run_id);
void close_all(dbstruct& h, const zelvar::area& area);

// What open_run_close hands its procedure: a connection pair, or a procedure
// that produces one.
// With the area given, the area's own write permission counts as well as the
// process's.
struct DbSource {
  dbdat direct;
  std::function<dbdat()> produce;
  const zelvar::area* area = nullptr;
  DbSource() = default;
  DbSource(dbdat d) : direct(std::move(d)) {}
  DbSource(std::function<dbdat()> p) : produce(std::move(p)) {}
  DbSource(dbdat d, const zelvar::area& a) : direct(std::move(d)), area(&a) {}
  DbSource(std::function<dbdat()> p, const zelvar::area& a) : produce(std::move(p)), area(&a) {}
};
// A procedure run through open_run_close: its name (checked against
// all_write_procs) and its body, given the handle and the parameters.
struct DbProc {
  std::string name;
  std::function<zv::Value(Connection&, const zv::ValueList&)> body;
};

// open-run-close-no-exception-handling: false without running the procedure
// when the database is missing or the process (or the source's area) may not
// write and the procedure writes. Errors of the procedure reach the caller.
zv::Value open_run_close_no_exception_handling(const DbProc& proc, const DbSource& db,
                                               const zv::ValueList& params);

// db:test-make-full-name
inline std::string test_make_full_name(const std::string& testname, const std::string& item_path) {
  return item_path.empty() ? testname : testname + "/" + item_path;
}

}  // namespace db
