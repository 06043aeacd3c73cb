#include "db/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/settings.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "db/migrate.hpp"
#include "db/schema.hpp"
#include "db/state.hpp"
#include "db/sync.hpp"
#include "db/trace.hpp"
#include "db/unusable_file.hpp"
#include "platform/clock.hpp"
#include "platform/dotlock.hpp"

namespace fs = std::filesystem;

namespace db {

namespace {

using common::file_exists;

bool writable(const std::string& p) { return ::access(p.c_str(), W_OK) == 0; }

std::string parent_dir(const std::string& p) {
  auto parent = fs::path(p).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Moves the finished file to its name, never over a file that appeared there
// meanwhile (one made without the lock): then ours is dropped. False in that
// case.
bool place_new_file(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) {
    ::unlink(tmp.c_str());
    return false;
  }
  // A file system without the no-replace rename: a hard link cannot replace
  // either; without links a plain rename is all that is left (the lock is held).
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  if (errno == EEXIST) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot rename " + tmp + " to " + path + ": " + std::strerror(errno));
  return true;
}

ConnPtr open_file(const std::string& path, const zelvar::area* area) {
  try {
    auto c = Connection::open(path);
    c->busy_timeout(file_busy_timeout_ms);
    set_sync(*c, area);
    return c;
  } catch (const std::exception& e) {
    raise_if_unusable(e, path);
    throw;
  }
}

bool has_tables(Connection& c) {
  for (const auto& r : c.query("SELECT count(*) FROM sqlite_master WHERE type='table';"))
    if (!r.empty() && zv::sqlite::to_text(r[0]) != "0") return true;
  return false;
}

// A file that is there: opened, and given its tables when it has none (an
// empty file that a reader made, a creation cut short). The tables are made
// in one transaction; a second process that finds the file without them
// waits for that transaction and then sees them. True when this call made
// them.
bool open_existing(ConnPtr& c, const std::string& path, const Initialiser& init,
                   const zelvar::area* area) {
  c = open_file(path, area);
  try {
    if (has_tables(*c)) return false;
    if (!writable(path) || directory_read_only(parent_dir(path))) {
      // A process that may not write the file reads it as it is: without
      // tables, so without rows. An in-memory database with the tables
      // stands in for it; this process writes nothing (see db_write_denied).
      c = Connection::open(":memory:");
      init(*c);
      return false;
    }
    zv::sqlite::Transaction tx(*c);
    if (has_tables(*c)) return false;
    init(*c);
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    raise_if_unusable(e, path);
    throw;
  }
}

std::string printed(const dbstruct* h) {
  if (!h) return "#f";
  auto p = const_cast<dbstruct*>(h)->path();
  return "#<dbr:dbstruct " + (p ? *p : std::string("#f")) + ">";
}

}  // namespace

std::string dbfile_path(std::optional<int> run_id, const zelvar::area& area) {
  const auto* cfg = area.configdat.get();
  std::string dbdir;
  if (auto d = configf::lookup(cfg, "setup", "dbdir")) {
    dbdir = *d;
  } else if (auto lt = configf::lookup(cfg, "setup", "linktree")) {
    dbdir = *lt + "/.db";
  } else {
    // The run area's set-up requires the link tree before any database is
    // opened; without either key there is no sound place for the files.
    debug::fatal(
        "ERROR: Couldn't create path to the database directory: neither [setup] "
        "dbdir nor [setup] linktree is set");
  }
  std::error_code ec;
  if (!fs::is_directory(dbdir, ec)) {
    ec.clear();
    // Another process may make it at the same moment: what counts is that it
    // is there afterwards.
    fs::create_directories(dbdir, ec);
    if (!fs::is_directory(dbdir, ec)) {
      debug::fatal("ERROR: Couldn't create path to ", dbdir);
    }
  }
  if (!run_id) return dbdir;
  if (*run_id == 0) return dbdir + "/main.db";
  return dbdir + "/" + std::to_string(*run_id) + ".db";
}

namespace {

void set_synchronous(Connection& db, const zelvar::area* area) {
  std::string value = "1";
  if (area) {
    if (auto v = configf::lookup(area->configdat.get(), "setup", "sychronous")) {
      std::string u;
      for (char ch : *v) u += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Only a value the pragma accepts is placed in the statement.
      if (u == "0" || u == "1" || u == "2" || u == "3" || u == "OFF" || u == "NORMAL" ||
          u == "FULL" || u == "EXTRA")
        value = *v;
    }
  }
  db.exec("PRAGMA synchronous = " + value + ";");
}

}  // namespace

void set_sync(Connection& db, const zelvar::area* area) {
  set_synchronous(db, area);
  set_journal(db, area);
}

bool wal_journal(const zelvar::area* area) {
  if (!area) return false;
  auto v = configf::lookup(area->configdat.get(), "setup", "journal");
  if (!v) return false;
  std::string l;
  for (char ch : *v) l += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (l != "wal" && l != "delete")
    configf::warn_not_understood(configf::area_config_file(*area), "setup", "journal", *v,
                                 "the rollback journal");
  return l == "wal";
}

void set_journal(Connection& db, const zelvar::area* area) {
  // The write-ahead log needs shared memory between all writers, which only
  // one host's processes on its own disk have; the rollback journal is the
  // default because a process cannot tell an exported disk from a local one.
  const bool wal = wal_journal(area);
  std::string mode;
  for (const auto& r : db.query("PRAGMA journal_mode;"))
    if (!r.empty()) mode = zv::sqlite::to_text(r[0]);
  for (auto& ch : mode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (wal && mode != "wal") {
    db.exec("PRAGMA journal_mode = WAL;");
  } else if (!wal && mode == "wal") {
    // Back to the rollback journal once no other process has the file open;
    // until then the file stays as it is.
    try {
      db.exec("PRAGMA journal_mode = DELETE;");
    } catch (const std::exception&) {
    }
  }
}

std::int64_t change_time_ns(const std::string& path) {
  std::int64_t newest = -1;
  for (const std::string& p : {path, path + "-wal"}) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0)
      newest = std::max(
          newest, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  return newest;
}

ConnPtr lock_create_open(const std::string& path, const Initialiser& init, const zelvar::area* area,
                         bool* created) {
  if (created) *created = false;
  ConnPtr c;
  if (file_exists(path)) {
    const bool made = open_existing(c, path, init, area);
    if (created) *created = made;
    return c;
  }
  const std::string dir = parent_dir(path);
  if (directory_read_only(dir)) throw unusable_file(path, unusable_file::why::read_only);
  bool existed = file_exists(path);
  zv::dotlock::Guard lock(path);
  // Another process may have made the file while we waited for the lock.
  existed = existed || file_exists(path);
  if (!existed) {
    // The new file is built under a private name and renamed into place, so
    // the name only ever shows a complete database.
    const std::string tmp = path + ".new-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    ::unlink((tmp + "-journal").c_str());
    bool placed = false;
    try {
      // Built with the rollback journal, so that the renamed file is whole
      // without a log beside it; the opening below sets the area's mode.
      auto c = Connection::open(tmp);
      c->busy_timeout(file_busy_timeout_ms);
      set_synchronous(*c, area);
      init(*c);
      c->close();
      placed = place_new_file(tmp, path);
    } catch (...) {
      ::unlink(tmp.c_str());
      ::unlink((tmp + "-journal").c_str());
      throw;
    }
    if (created) *created = placed;
  }
  const bool made = open_existing(c, path, init, area);
  if (created && made) *created = true;
  return c;
}

dbdat open_zelvar_db(const zelvar::area& area) {
  const std::string path = (area.path.empty() ? std::string(".") : area.path) + "/zelvar.db";
  const bool existed = file_exists(path);
  if (!existed) check_key_names(area_key_names(area));
  auto c = lock_create_open(
      path,
      [&](Connection& db) {
        initialize_main_db(db, area);
        initialize_run_id_db(db);
      },
      &area);
  if (existed && !writable(path)) common::db_write_denied(area);
  return dbdat(c, path);
}

dbdat zelvar_db_of(const zelvar::area& area) {
  const std::string key = common::area_key(area);
  // A connection closed since, or to a file removed since, is replaced.
  auto usable = [](const dbdat& d) {
    return d && d.db->is_open() && d.path && file_exists(*d.path);
  };
  {
    auto m = zelvar_db.lock();
    auto it = m->find(key);
    if (it != m->end() && usable(it->second)) return it->second;
  }
  // Opened outside the lock: a new file waits for its dot-lock.
  dbdat z = open_zelvar_db(area);
  auto m = zelvar_db.lock();
  auto [it, added] = m->try_emplace(key, z);
  if (!added && !usable(it->second)) it->second = z;
  return it->second;
}

dbdat zelvar_db_unless_there(const zelvar::area& area) {
  {
    auto m = zelvar_db.lock();
    auto it = m->find(common::area_key(area));
    if (it != m->end() && it->second && it->second.db->is_open()) return it->second;
  }
  const std::string path = (area.path.empty() ? std::string(".") : area.path) + "/zelvar.db";
  if (!file_exists(path)) return zelvar_db_of(area);
  if (!writable(path)) common::db_write_denied(area);
  return dbdat{};
}

std::shared_ptr<dbstruct> dbstruct_db_of(const zelvar::area& area) {
  const std::string key = common::area_key(area);
  if (auto h = dbstruct_db.with([&](auto& m) {
        auto it = m.find(key);
        return it == m.end() ? nullptr : it->second;
      }))
    return h;
  // Made outside the lock: finding the database directory may create it.
  auto made = setup(std::nullopt, area, true);
  return dbstruct_db.with([&](auto& m) { return m.try_emplace(key, made).first->second; });
}

namespace {
std::condition_variable opening_done;
// Handle sets and databases (main_slot for main.db) being opened right now.
std::set<std::pair<const dbstruct*, int>> opening;
}  // namespace

dbdat open_once(dbstruct& h, int which, const std::function<dbdat()>& found,
                const std::function<dbdat()>& open) {
  const auto key = std::make_pair(static_cast<const dbstruct*>(&h), which);
  {
    std::unique_lock lock(rundb_mutex);
    for (;;) {
      if (dbdat d = found()) return d;
      if (!opening.count(key)) break;
      opening_done.wait(lock);
    }
    opening.insert(key);
  }
  struct Done {
    std::pair<const dbstruct*, int> key;
    ~Done() {
      {
        std::lock_guard lock(rundb_mutex);
        opening.erase(key);
      }
      opening_done.notify_all();
    }
  } done{key};
  return open();
}

dbdat open_main(dbstruct& h, const zelvar::area& area) {
  if (auto m = h.main()) return m;
  bool created = false;
  dbdat m = open_once(
      h, main_slot, [&] { return h.main(); },
      [&] {
        const std::string path = dbfile_path(0, area);
        const bool existed = file_exists(path);
        if (!existed) check_key_names(area_key_names(area));
        auto c = lock_create_open(
            path, [&](Connection& db) { initialize_main_db(db, area); }, &area, &created);
        // The same connection as the run databases' copy target, opened when
        // first written to: most processes never write main.db back.
        dbdat old = zelvar_db_unless_there(area);
        if (existed && !writable(path)) common::db_write_denied(area);
        dbdat opened(c, path);
        auto f = h.fields.lock();
        f->main = opened;
        f->olddb = old;
        return opened;
      });
  if (created && common::db_write_allowed(&area)) migrate_new_main_db(area);
  return m;
}

dbdat open_inmem_db() {
  auto c = Connection::open(":memory:");
  c->busy_timeout(inmem_busy_timeout_ms);
  initialize_run_id_db(*c);
  return dbdat(c, std::nullopt);
}

dbdat get_db(dbstruct& h, const zelvar::area& area, int run_id) {
  if (run_id == 0) return open_main(h, area);
  return open_rundb(h, area, run_id);
}

void done_with(dbstruct& h, int, rw mode) {
  std::lock_guard lock(rundb_mutex);
  auto f = h.fields.lock();
  if (mode == rw::mod)
    f->mtime = zv::clock::now_ms();
  else
    f->rtime = zv::clock::now_ms();
  f->inuse = false;
}

namespace {

thread_local int side_reads_depth = 0;
// Side connections this thread holds now: a read made inside another's body.
thread_local int side_held = 0;
// Connections kept beside one handle set's connection to a file: as many as
// a server has request threads reading at once, most of the time.
constexpr std::size_t side_connections_most = 8;
// And in all, over every file a process reads so (a server may read many
// runs' files): each is a descriptor.
constexpr std::size_t side_connections_kept_most = 32;

struct SidePool {
  std::weak_ptr<Connection> owner;
  std::vector<ConnPtr> idle;
  std::size_t open = 0;
};
std::mutex side_mutex;
// Keyed by the owner's address; the weak owner tells a connection that has
// since been made at the same address from the one the pool belongs to.
std::map<const Connection*, SidePool> side_pools;  // guarded by side_mutex
// Kept connections open, idle or in use, over every pool.
std::size_t side_kept = 0;  // guarded by side_mutex

struct Side {
  ConnPtr c;
  bool kept = false;  // goes back to its pool; otherwise closed after the read
};

// A connection of its own for a read of owner's file; none where owner is to
// be used (not a file, no side reads on this thread).
Side take_side(const ConnPtr& owner, bool is_file) {
  if (side_reads_depth == 0 || !owner || !is_file || owner->path().empty() ||
      owner->path() == ":memory:")
    return {};
  bool keep = false;
  {
    std::lock_guard lock(side_mutex);
    auto it = side_pools.find(owner.get());
    if (it == side_pools.end() || it->second.owner.lock() != owner) {
      for (auto p = side_pools.begin(); p != side_pools.end();) {
        if (p->second.owner.expired() || p->first == owner.get()) {
          side_kept -= p->second.idle.size();
          p = side_pools.erase(p);
        } else {
          ++p;
        }
      }
      it = side_pools.emplace(owner.get(), SidePool{owner, {}, 0}).first;
    }
    SidePool& pool = it->second;
    if (!pool.idle.empty()) {
      Side s{std::move(pool.idle.back()), true};
      pool.idle.pop_back();
      return s;
    }
    if (pool.open < side_connections_most && side_kept < side_connections_kept_most) {
      ++pool.open;
      ++side_kept;
      keep = true;
    } else if (side_held == 0) {
      // Every kept one is in use: the owner's connection serves, as without
      // side reads. Not inside another side read: the owner's connection may
      // wait for a writer that waits for this thread's read to end.
      return {};
    }
  }
  try {
    // The file is there (its owner has it open); a side connection never
    // makes one. The owner's own lock is not taken here, for the reason above.
    ConnPtr c = Connection::open(owner->path(), false);
    c->busy_timeout(file_busy_timeout_ms);
    return {std::move(c), keep};
  } catch (const std::exception&) {
    if (keep) {
      std::lock_guard lock(side_mutex);
      auto it = side_pools.find(owner.get());
      if (it != side_pools.end() && it->second.owner.lock() == owner) --it->second.open;
      --side_kept;
    }
    return {};  // the owner's connection serves
  }
}

void give_back_side(const ConnPtr& owner, Side s) {
  if (s.kept) {
    std::lock_guard lock(side_mutex);
    auto it = side_pools.find(owner.get());
    if (it != side_pools.end() && it->second.owner.lock() == owner) {
      it->second.idle.push_back(std::move(s.c));
      return;
    }
    --side_kept;
  }
  // Not kept, or its owner was closed meanwhile.
  s.c->close();
}

// Closes the connections kept for reads beside c (c is being closed).
void drop_side_connections(const Connection* c) {
  std::vector<ConnPtr> closing;
  {
    std::lock_guard lock(side_mutex);
    auto it = side_pools.find(c);
    if (it == side_pools.end()) return;
    closing = std::move(it->second.idle);
    side_kept -= closing.size();
    side_pools.erase(it);
  }
  for (auto& s : closing) s->close();
}

}  // namespace

namespace {
thread_local int failed_here = 0;
}  // namespace

int failed_calls() { return failed_here; }

SideReads::SideReads() { ++side_reads_depth; }
SideReads::~SideReads() { --side_reads_depth; }

bool with_db_call(dbstruct* h, const dbdat& direct, const zelvar::area& area, int run_id, rw mode,
                  const std::function<void(Connection&)>& body, std::string_view proc,
                  std::string_view params) {
  dbdat d = h ? get_db(*h, area, run_id) : direct;
  ConnPtr c = delay_if_busy(d, area);
  Side side = mode == rw::read ? take_side(c, d.path.has_value()) : Side{};
  struct GiveBack {
    const ConnPtr& owner;
    Side& side;
    explicit GiveBack(const ConnPtr& o, Side& s) : owner(o), side(s) {
      if (side.c) ++side_held;
    }
    ~GiveBack() {
      if (!side.c) return;
      --side_held;
      give_back_side(owner, std::move(side));
    }
  } give_back(c, side);
  try {
    if (!c) throw std::runtime_error("no database");
    body(side.c ? *side.c : *c);
    if (h) done_with(*h, run_id, mode);
    return true;
  } catch (const std::exception& e) {
    ++failed_here;
    // No later call can mend it: the caller is told, once.
    raise_if_unusable(e, d.path.value_or(""));
    debug::print(0, "ERROR: sqlite3 issue in db:with-db, dbstruct=", printed(h),
                 ", run-id=", run_id, ", proc=", proc, ", params=", params, " error: ", e.what());
    print_call_chain("db:with-db");
    return false;
  }
}

void close_main(dbstruct& h, const zelvar::area&) {
  auto f = h.fields.lock();
  if (f->main) {
    drop_side_connections(f->main.db.get());
    f->main.db->close();
    f->main = dbdat{};
  }
}

void close_run_db(dbstruct& h, const zelvar::area& area, int run_id) {
  dbdat d = open_rundb(h, area, run_id, 0, true);
  if (!d) return;
  drop_side_connections(d.db.get());
  d.db->close();
  dbstruct_set_localdb(h, run_id, dbdat{});
  h.fields.lock()->inmem = dbdat{};
}

void close_all(dbstruct& h, const zelvar::area& area) {
  try {
    sync_touched(h, area, 0, true);
  } catch (const sync_failed&) {
    // Already reported in full; the handles are closed all the same, and the
    // exit that called us goes on.
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: write-back of the main tables failed: ", e.what());
  }
  close_main(h, area);
  std::vector<int> ids;
  {
    auto f = h.fields.lock();
    for (const auto& [id, d] : f->localdb) ids.push_back(id);
  }
  for (int id : ids) close_run_db(h, area, id);
  // The local set through which a server read other runs' files.
  std::shared_ptr<dbstruct> others = h.fields.lock()->others;
  if (!others) return;
  ids.clear();
  {
    auto f = others->fields.lock();
    for (const auto& [id, d] : f->localdb) ids.push_back(id);
  }
  for (int id : ids) close_run_db(*others, area, id);
}

zv::Value open_run_close_no_exception_handling(const DbProc& proc, const DbSource& db,
                                               const zv::ValueList& params) {
  const bool given = db.direct || db.produce;
  debug::print_info(11, "open-run-close-no-exception-handling START given a db=",
                    given ? "yes " : "no ", ", params=", zv::Value::list(params));
  if (!common::db_write_allowed(db.area)) {
    bool writes = all_write_procs.with([&](auto& s) { return s.count(proc.name) > 0; });
    if (writes) return zv::Value(false);
  }
  dbdat d = db.direct ? db.direct : (db.produce ? db.produce() : dbdat{});
  if (!d) {
    debug::print(0, "ERROR: cannot open-run-close with #f anymore");
    return zv::Value(false);
  }
  zv::Value result;
  try {
    result = proc.body(*d.db, params);
  } catch (const std::exception& e) {
    raise_if_unusable(e, d.path ? *d.path : d.db->path());
    throw;
  }
  debug::print_info(11, "open-run-close-no-exception-handling END");
  return result;
}

}  // namespace db
