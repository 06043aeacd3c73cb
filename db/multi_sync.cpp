/*
 * Copies records between the single zelvar.db and the split files, and runs the clean-up steps
 * around that. multi_db_sync opens zelvar.db, settles which runs to treat, and then performs the
 * chosen steps from stopping servers to copying. old2new writes the main tables first and then
 * each run's tests; new2old walks main.db and the run files back into zelvar.db, cleaning each
 * after its copy. The installed functions are shared by the process and guarded by a mutex.
 */
#include "db/multi_sync.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/debug.hpp"
#include "common/utils.hpp"
#include "db/cleanup.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/runkeys.hpp"
#include "db/runlist.hpp"
#include "db/schema.hpp"
#include "db/sync.hpp"
#include "db/test_housekeeping.hpp"
#include "db/test_queries.hpp"

namespace db {

namespace {

std::mutex needs_mutex;
MigrationNeeds installed;

// Returns a copy, so the installed functions are later called without the lock held.
MigrationNeeds needs() {
  std::lock_guard lock(needs_mutex);
  return installed;
}

bool has(const std::vector<std::string>& options, const char* name) {
  return std::find(options.begin(), options.end(), name) != options.end();
}

// An absent list becomes an empty one.
std::vector<int> as_ints(const std::optional<std::vector<std::int64_t>>& ids) {
  std::vector<int> out;
  if (ids)
    for (auto id : *ids) out.push_back(static_cast<int>(id));
  return out;
}

// A handle set whose main database is the given file, for the queries that
// read runs through a handle set.
std::shared_ptr<dbstruct> set_on(const dbdat& d, const std::string& top) {
  auto h = make_dbstruct(top);
  h->fields.lock()->main = d;
  return h;
}

// A run's handle set is closed as soon as the run is done: an area with
// hundreds of runs would otherwise run out of file descriptors.
void close_set(dbstruct& h, const zelvar::area& area, int run_id) {
  if (run_id != 0) close_run_db(h, area, run_id);
  close_main(h, area);
}

void remove_file(const std::string& path) {
  ::unlink(path.c_str());
  // A journal left behind would be rolled into a later file of the same run.
  ::unlink((path + "-journal").c_str());
}

// The main tables go through the shared handle set, while each run gets a set of its own that is
// closed before the next run is opened.
void old2new(const std::vector<int>& run_ids, dbstruct& shared, const dbdat& zdb,
             const std::string& top, const zelvar::area& area) {
  sync_tables(area, sync_main_list(zdb, area), zdb, get_db(shared, area, 0));
  for (int run_id : run_ids) {
    delay_if_busy(zdb, area);
    auto tests = get_all_tests_info_by_run_id(zdb, area, run_id);
    auto local = make_dbstruct(top, true);
    debug::print(0, "INFO: Propagating ", tests.size(), " records for run-id=", run_id,
                 " to run specific db");
    replace_test_records(*local, area, run_id, tests);
    close_set(*local, area, run_id);
  }
}

void new2old(const dbdat& zdb, const std::string& top, const zelvar::area& area) {
  std::vector<int> runs;
  {
    auto listing = make_dbstruct(top, true);
    get_db(*listing, area, 0);
    runs = as_ints(get_all_run_ids(*listing, area));
    close_set(*listing, area, 0);
  }
  // Id 0 stands for main.db. With positive run ids the sort puts it first, so 3, 1, 3 becomes 0,
  // 1, 3 and main.db is copied before the run files.
  runs.push_back(0);
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());

  std::vector<int> deleted;
  const std::size_t total = runs.size();
  std::size_t counter = 1;
  for (int id : runs) {
    if (id == 0)
      debug::print(0, "Processing run ", " main.db ", ", ", counter, " of ", total);
    else
      debug::print(0, "Processing run ", id, ", ", counter, " of ", total);
    ++counter;
    auto s = make_dbstruct(top, true);
    dbdat d = get_db(*s, area, id);
    if (id == 0) {
      // The copy comes before the clean-up, so zelvar.db receives the main records as they were
      // before clean_up_maindb works on them.
      sync_tables(area, sync_main_list(d, area), d, zdb);
      deleted = clean_up_maindb(d, area);
    } else {
      sync_tables(area, sync_tests_only(), d, zdb);
      clean_up_rundb(d, area);
    }
    close_set(*s, area, id);
  }
  // Files of deleted runs go last: their runs may still be in the list read at the start, and by
  // now each handle set of the loop has been closed.
  for (int id : deleted) {
    const std::string path = dbfile_path(id, area);
    if (!common::file_exists(path)) continue;
    debug::print(0, "Removing database file for deleted run ", path);
    remove_file(path);
  }
}

}  // namespace

void set_migration_needs(MigrationNeeds n) {
  std::lock_guard lock(needs_mutex);
  installed = std::move(n);
}

void multi_db_sync(const std::optional<std::vector<int>>& run_ids, zelvar::area& area,
                   const std::vector<std::string>& options) {
  const MigrationNeeds n = needs();
  // The set-up function gets the area by mutable reference, so it runs before the area is used to
  // open anything.
  const std::string top = n.setup_for_run ? n.setup_for_run(area) : area.path;
  if (top.empty()) {
    debug::print(0, "ERROR: the run area has no top directory; no database maintenance done");
    return;
  }
  auto shared = make_dbstruct(top);
  const dbdat zdb = open_zelvar_db(area);
  std::vector<int> ids;
  // A given but empty list differs from none: old2new then copies the main tables and no run's
  // tests.
  if (run_ids) {
    ids = *run_ids;
  } else {
    delay_if_busy(zdb, area);
    ids = as_ints(get_all_run_ids(*set_on(zdb, top), area));
  }
  // Without an installed opener the empty handle tests as false and the server list stays empty,
  // so "killservers" has nothing to do.
  const dbdat mdb = n.open_task_db ? n.open_task_db(area) : dbdat{};
  std::vector<server_entry> servers;
  if (mdb && n.get_all_servers)
    if (ConnPtr c = delay_if_busy(mdb, area)) servers = n.get_all_servers(*c);

  if (has(options, "killservers")) {
    for (const auto& row : servers) {
      ConnPtr c = delay_if_busy(mdb, area);
      // The registry row is marked before the kill is requested, and the kill is requested even if
      // no connection could be had for the marking.
      if (c && n.server_delete_record) n.server_delete_record(*c, row.id, "dbmigration");
      if (n.kill_server) n.kill_server(row.hostname, row.pid);
    }
  }
  if (has(options, "dejunk")) {
    delay_if_busy(zdb, area);
    clean_up(zdb, area);
  }
  if (has(options, "adj-testids")) {
    delay_if_busy(zdb, area);
    prep_zelvar_db_for_migration(zdb, area);
  }
  // A zelvar.db of another main configuration in the same top directory
  // (other keys) is neither read into this area's files nor written from
  // them: either would give one area the other's keys.
  if (has(options, "old2new") || has(options, "new2old")) {
    bool ok = false;
    const auto theirs = get_keys(zdb, area, &ok);
    const auto ours = area_key_names(area);
    // Names are compared in order, so the same keys in another order count as different. If the
    // keys could not be read or there are none, the copy goes ahead. The return skips both copy
    // directions, while the earlier steps stay done.
    if (ok && !theirs.empty() && theirs != ours) {
      const auto list = [](const std::vector<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
        return "(" + out + ")";
      };
      debug::print(0, "WARNING: ", zdb.path.value_or("zelvar.db"), " holds the keys ",
                   list(theirs), ", this run area has ", list(ours),
                   "; its runs are not copied in and this area's are not written to it");
      return;
    }
  }
  if (has(options, "old2new")) old2new(ids, *shared, zdb, top, area);
  // The run list is not passed on: new2old reads its runs from main.db, and so includes those that
  // old2new has just added there.
  if (has(options, "new2old")) new2old(zdb, top, area);
}

}  // namespace db
