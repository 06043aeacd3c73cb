#include "stores/monitor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/state.hpp"
#include "db/trace.hpp"
#include "db/unusable_file.hpp"
#include "platform/clock.hpp"

namespace fs = std::filesystem;

namespace tasks {

namespace {

// Serialises the first open, so that threads that open at once share one
// connection. Never held across a sleep: the pauses lie outside it.
std::mutex open_mutex;

bool can_access(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0; }

void print_error_block(const std::exception& e, std::string_view where) {
  db::print_call_chain(where);
  debug::print(0, " message: ", e.what());
  debug::print(0, " exn=", db::error_as_list(e));
}

db::dbdat open_once(const zelvar::area& area, const std::string& dir, const std::string& dbpath) {
  const std::string& top = area.path;
  std::error_code ec;
  const bool exists = fs::is_directory(dir, ec);
  const bool writable = can_access(dir, W_OK);
  db::ConnPtr c;
  if ((!top.empty() && can_access(top, W_OK)) || can_access(dir, R_OK))
    c = db::Connection::open(dbpath);
  else
    c = db::Connection::open(":memory:");
  c->busy_timeout(monitor_busy_timeout_ms);
  if (exists && !writable) common::db_write_denied(area);
  db::set_sync(*c, &area);
  // A registry made before has all of it: one read tells, and nothing below
  // needs to run.
  try {
    const auto have = c->query(
        "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('monitors','servers','clients',"
        "'servers_run_state','servers_start_time')),(SELECT count(*) FROM "
        "pragma_table_info('servers') WHERE name='machine');");
    if (!have.empty() && have[0].size() == 2 && zv::sqlite::to_text(have[0][0]) == "5" &&
        zv::sqlite::to_text(have[0][1]) == "1")
      return db::dbdat(c, dbpath);
  } catch (const std::exception&) {
    // Made below, or the error told there.
  }
  c->exec(
      "CREATE TABLE IF NOT EXISTS monitors (id INTEGER PRIMARY KEY, pid INTEGER, start_time "
      "TIMESTAMP, last_update TIMESTAMP, hostname TEXT, username TEXT, CONSTRAINT "
      "monitors_constraint UNIQUE (pid,hostname));"
      "CREATE TABLE IF NOT EXISTS servers (id INTEGER PRIMARY KEY, pid INTEGER, interface TEXT, "
      "hostname TEXT, port INTEGER, pubport INTEGER, start_time TIMESTAMP, priority INTEGER, "
      "state TEXT, zv_version TEXT, heartbeat TIMESTAMP, transport TEXT, run_id INTEGER, "
      "machine TEXT);"
      "CREATE TABLE IF NOT EXISTS clients (id INTEGER PRIMARY KEY, server_id INTEGER, pid "
      "INTEGER, hostname TEXT, cmdline TEXT, login_time TIMESTAMP, logout_time TIMESTAMP "
      "DEFAULT -1, CONSTRAINT clients_constraint UNIQUE (pid,hostname));");
  // Every process of a run without a server leaves a record that ages out
  // only after ten minutes: the look-ups by run and the clean-up by age read
  // these indexes, not the whole table. A registry this process may not
  // write is used without them.
  try {
    c->exec(
        "CREATE INDEX IF NOT EXISTS servers_run_state ON servers (run_id,state);"
        "CREATE INDEX IF NOT EXISTS servers_start_time ON servers (start_time);");
  } catch (const std::exception&) {
  }
  // The machine of a server's process (zv::machine_id) beside its host
  // name: only a row of this machine is judged by its pid. Added to older
  // registries; their readers name their columns and do not see it.
  try {
    if (c->query("SELECT 1 FROM pragma_table_info('servers') WHERE name='machine';").empty())
      c->exec("ALTER TABLE servers ADD COLUMN machine TEXT;");
  } catch (const std::exception& e) {
    debug::print(1, "WARNING: cannot add the machine column to ", dbpath, ": ", e.what());
  }
  return db::dbdat(c, dbpath);
}

}  // namespace

std::string get_task_db_path(const zelvar::area& area) {
  const auto* cfg = area.configdat.get();
  std::string dir;
  if (auto m = configf::lookup(cfg, "setup", "monitordir")) {
    dir = *m;
  } else if (auto d = configf::lookup(cfg, "setup", "dbdir")) {
    dir = *d;
  } else if (auto lt = configf::lookup(cfg, "setup", "linktree")) {
    dir = *lt + "/.db";
  } else {
    // A relative fall-back would put the file wherever the process happens
    // to run.
    debug::fatal(
        "ERROR: Couldn't create path to the monitor database: none of [setup] monitordir, dbdir "
        "and linktree is set");
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    ec.clear();
    // Another process may make it at the same moment: what counts is that it
    // is there afterwards.
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
      debug::fatal("ERROR: Couldn't create path to ", dir);
    }
  }
  return dir;
}

db::dbdat open_db(const zelvar::area& area, int numretries) {
  const std::string key = common::area_key(area);
  auto cached = [&] {
    return db::task_db.with([&](auto& m) {
      auto it = m.find(key);
      return it == m.end() ? db::dbdat{} : it->second;
    });
  };
  for (int left = numretries;; --left) {
    if (auto d = cached()) return d;
    // A directory that cannot be made ends the process; that is no attempt
    // to repeat.
    const std::string dir = get_task_db_path(area);
    const std::string dbpath = dir + "/monitor.db";
    try {
      wait_on_journal(dbpath, 10);
      std::lock_guard g(open_mutex);
      if (auto d = cached()) return d;
      db::dbdat d = open_once(area, dir, dbpath);
      db::task_db.with([&](auto& m) { m[key] = d; });
      return d;
    } catch (const std::exception& e) {
      // A file that is no database, damaged or read-only stays so: its one
      // line goes to the caller instead of a retry.
      db::raise_if_unusable(e, dbpath);
      print_error_block(e, "tasks:open-db");
    }
    if (left <= 0) return {};
    zv::clock::sleep(1);
  }
}

void close_db(const zelvar::area& area) {
  const std::string key = common::area_key(area);
  db::dbdat d;
  db::task_db.with([&](auto& m) {
    if (auto it = m.find(key); it != m.end()) {
      d = it->second;
      m.erase(it);
    }
  });
  if (d.db) d.db->close();
}

bool remove_regular_file(const std::string& path, bool owned_only) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  if (owned_only && st.st_uid != ::geteuid()) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool wait_on_journal(const std::string& path, int n, bool remove,
                     const std::optional<std::string>& waiting_msg) {
  const std::string journal = path + "-journal";
  try {
    for (int count = n;; --count) {
      struct stat st {};
      if (::lstat(journal.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        throw std::system_error(errno, std::generic_category(), "cannot test " + journal);
      }
      if (waiting_msg && count % 30 == 0) debug::print(0, *waiting_msg);
      if (count > 0) {
        // A second a count, looked at every 10 ms: the journal of a writer
        // beside this one (two servers ending together) is gone within a
        // few milliseconds.
        for (int look = 0; look < 100; ++look) {
          zv::clock::sleep(0.01);
          if (::lstat(journal.c_str(), &st) != 0) break;
        }
        continue;
      }
      if (remove) remove_regular_file(journal);
      return false;
    }
  } catch (const std::exception& e) {
    db::print_call_chain("tasks:wait-on-journal");
    debug::print(0, " message: ", e.what(), " exn=", db::error_as_list(e),
                 "tasks:wait-on-journal failed. Continuing on, you can ignore this call-chain");
    return true;
  }
}

}  // namespace tasks
