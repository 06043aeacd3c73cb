#include "db/rundb.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <random>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/schema.hpp"
#include "db/state.hpp"
#include "db/sync.hpp"
#include "db/trace.hpp"
#include "db/unusable_file.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace db {

using zv::sqlite::Cell;

std::shared_ptr<dbstruct> setup(std::optional<int>, const zelvar::area& area, bool local) {
  return make_dbstruct(dbfile_path(std::nullopt, area), local);
}

namespace {

dbdat candidate(dbstruct& h, int run_id) {
  auto f = h.fields.lock();
  if (f->local) {
    auto it = f->localdb.find(run_id);
    return it == f->localdb.end() ? dbdat{} : it->second;
  }
  return f->inmem;
}

void initialize_run_file(Connection& db, int run_id) {
  initialize_run_id_db(db);
  // The placeholder reserves the run's id range: later tests of the run get
  // ids from run-id * 30000 + 1 upward.
  db.run(
      "INSERT OR IGNORE INTO tests (id,run_id,testname,event_time,item_path,state,status) "
      "VALUES (?,?,'bogustest',strftime('%s','now'),'nowherepath','DELETED','n/a');",
      {Cell(static_cast<std::int64_t>(run_id) * 30000), Cell(static_cast<std::int64_t>(run_id))});
}

// Pause between two attempts at creating a run's file, in seconds.
constexpr double creation_retry_pause = 1.0;

// Opens the run's file (creating it when missing) and, for a set that is not
// local, fills the working and reference copies; publishes them in the set.
// Runs inside open_once, without rundb_mutex.
dbdat open_rundb_unlocked(dbstruct& h, const zelvar::area& area, int run_id, int attemptnum) {
  const bool local = h.local();
  const std::string path = dbfile_path(run_id, area);
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  ConnPtr file;
  for (int attempt = attemptnum;; ++attempt) {
    try {
      file = lock_create_open(
          path, [&](Connection& db) { initialize_run_file(db, run_id); }, &area);
      break;
    } catch (const unusable_file&) {
      throw;  // the same on every attempt
    } catch (const std::exception& e) {
      if (attempt > 2) {
        debug::print(0, "ERROR: tried twice, cannot create/initialize db for run-id ", run_id,
                     ", at path ", path);
        throw;
      }
      debug::print(2, "WARNING: creating the db for run-id ", run_id,
                   " failed, trying again: ", e.what());
      zv::clock::sleep(creation_retry_pause);
    }
  }
  // A local set writes the run's file itself; the copy target is opened
  // when a write-back first needs it.
  dbdat old = local ? zelvar_db_unless_there(area) : zelvar_db_of(area);
  if (existed && ::access(path.c_str(), W_OK) != 0) common::db_write_denied(area);
  dbdat filedat(file, path);
  if (local) {
    {
      auto f = h.fields.lock();
      f->rundb = filedat;
      f->inuse = true;
      f->olddb = old;
    }
    dbstruct_set_localdb(h, run_id, filedat);
    return filedat;
  }
  // The copies are private until published, so they are filled without the
  // process's table-copy lock, and no other thread of a server ever sees a
  // half-filled copy or opens a second.
  dbdat work = open_inmem_db();
  dbdat ref = open_inmem_db();
  copy_tables(area, sync_tests_only(), filedat, work);
  // The reference copy starts as the working copy, page for page.
  zv::sqlite::copy_database(*work.db, *ref.db);
  // From here on the working copy records the rows it writes, so that a
  // write-back compares only those with the reference copy.
  work.db->track_changes(ref.db.get());
  auto f = h.fields.lock();
  f->rundb = filedat;
  f->inuse = true;
  f->olddb = old;
  f->inmem = work;
  f->refdb = ref;
  return work;
}

std::mutex pause_mutex;
std::function<int()> pause_source;

int random_pause() {
  std::lock_guard g(pause_mutex);
  if (pause_source) return pause_source();
  static std::mt19937 gen(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 29)(gen);
}

// The set's zelvar.db connection, opened now when its opening was put off.
dbdat copy_target(dbstruct& h, const dbstruct_fields& f, const zelvar::area& area) {
  if (f.olddb) return f.olddb;
  dbdat old = zelvar_db_of(area);
  auto l = h.fields.lock();
  if (!l->olddb) l->olddb = old;
  return l->olddb;
}

}  // namespace

dbdat open_rundb(dbstruct& h, const zelvar::area& area, int run_id, int attemptnum,
                 bool do_not_open) {
  dbdat c = candidate(h, run_id);
  if (c || do_not_open) return c;
  return open_once(
      h, run_id, [&] { return candidate(h, run_id); },
      [&] { return open_rundb_unlocked(h, area, run_id, attemptnum); });
}

std::optional<int> sync_touched(dbstruct& h, const zelvar::area& area, int run_id, bool force_sync,
                                const SourceHold& hold) {
  debug::print_info(4, "Syncing for run-id: ", run_id);
  dbstruct_fields f = [&] {
    auto l = h.fields.lock();
    return *l;
  }();
  const bool due = force_sync || !f.mtime || !f.stime || *f.mtime > *f.stime;
  if (run_id == 0) {
    if (!f.main) {
      debug::print(3, "WARNING: call to sync main.db to zelvar.db but main not initialized");
      return 0;
    }
    if (!due) return std::nullopt;
    f.olddb = copy_target(h, f, area);
    delay_if_busy(f.main, area);
    delay_if_busy(f.olddb, area);
    TableList tables;
    const auto read_keys = [&] { tables = sync_main_list(f.main, area); };
    if (hold)
      hold(read_keys);
    else
      read_keys();
    int n = sync_tables(area, tables, f.main, f.olddb, {}, hold);
    // Not written back: the next call is still due.
    if (n != sync_tables_failed) h.fields.lock()->stime = zv::clock::now_ms();
    return n;
  }
  if (!due) return std::nullopt;
  f.olddb = copy_target(h, f, area);
  delay_if_busy(f.rundb, area);
  delay_if_busy(f.olddb, area);
  const std::int64_t stamp = zv::clock::now_ms();
  h.fields.lock()->stime = stamp;
  auto not_written = [&] {
    // Not written back: the next call is still due.
    auto l = h.fields.lock();
    if (l->stime == stamp) l->stime = f.stime;
  };
  try {
    int n = sync_tables(area, sync_tests_only(), f.inmem, f.refdb, {f.rundb, f.olddb}, hold);
    if (n == sync_tables_failed) not_written();
    return n;
  } catch (...) {
    not_written();
    throw;
  }
}

void set_random_pause(std::function<int()> source) {
  std::lock_guard g(pause_mutex);
  pause_source = std::move(source);
}

bool error_can_pass(const std::optional<std::string>& status) {
  return status &&
         (*status == "busy" || *status == "locked" || *status == "ioerr" || *status == "cantopen");
}

zv::Value open_run_close(const DbProc& proc, const DbSource& db, const zv::ValueList& params) {
  // A file that cannot be opened (a missing directory, a permission) seldom
  // comes right by itself: a few tries, then it is reported like any other
  // lasting error. Busy, locked and I/O errors pass, and are tried again.
  constexpr int cantopen_retries = 3;
  int cantopen_tries = 0;
  for (;;) {
    try {
      return open_run_close_no_exception_handling(proc, db, params);
    } catch (const unusable_file&) {
      throw;  // its caller says so, once
    } catch (const std::exception& e) {
      const auto status = error_status(e);
      const bool given_up = status && *status == "cantopen" && ++cantopen_tries > cantopen_retries;
      if (!error_can_pass(status) || given_up) {
        // Trying again would give the same error for ever.
        debug::print(0, "ERROR: database call ", proc.name, " failed: ", e.what(),
                     ", status: ", status ? *status : std::string("#f"));
        print_call_chain("open-run-close");
        throw;
      }
      const int pause = random_pause();
      if (*status == "busy") {
        zv::clock::sleep(pause);
        continue;
      }
      debug::print(0, "EXCEPTION: database probably overloaded or unreadable.");
      debug::print(0, " message: ", e.what());
      std::cout << "exn=" << error_as_list(e) << std::endl;
      debug::print(0, " status:  ", *status);
      print_call_chain("open-run-close");
      zv::clock::sleep(pause);
      debug::print_info(0,
                        "trying db call one more time....this may never recover, if necessary "
                        "kill process ",
                        static_cast<long long>(::getpid()), " on host ", zv::host_name(),
                        " to clean up");
    }
  }
}

Cell first_result_default(Connection& db, const std::string& stmt, const Cell& default_,
                          const zv::sqlite::Row& params) {
  try {
    auto st = db.prepare(stmt);
    st.bind_all(params);
    if (st.step()) return st.column(0);
    return default_;
  } catch (const std::exception& e) {
    zv::ValueList ps;
    for (const auto& p : params) ps.push_back(cell_to_value(p));
    debug::print(0, "ERROR:  query ", stmt, " failed, params: ", zv::Value::list(ps),
                 ", error: ", e.what());
    print_call_chain("db:first-result-default");
    return default_;
  }
}

ConnPtr delay_if_busy(const dbdat& d, const zelvar::area& area, int count) {
  if (!configf::lookup(area.configdat.get(), "server", "delay-on-busy")) return d.db;
  if (!d) return nullptr;
  for (;;) {
    if (!d.path) return d.db;
    const std::string journal = *d.path + "-journal";
    struct stat st {};
    bool present = true;
    if (::stat(journal.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        present = false;
      } else {
        debug::print_info(0, "WARNING: failed to test for existance of ", journal);
        zv::clock::sleep(1);
        --count;  // and the journal counts as present
      }
    }
    if (!present) return d.db;
    if (count < 1 || count > 6) {
      debug::print_info(0, "delaying db access due to high database load.");
      zv::clock::sleep(12.8);
      return d.db;
    }
    zv::clock::sleep(0.2 * static_cast<double>(1 << (6 - count)));
    --count;
  }
}

}  // namespace db
