/*
 * Records in a per-user SQLite file which ports are taken, released or failed, and picks ports for
 * servers. A call through open_run_close_call checks the path, waits for a journal, opens the
 * file, runs the body and closes it again; main opens and closes the registry itself. Choosing a
 * port prefers a released one over a random draw and then marks it through take_port. An error
 * during a wrapped call discards the registry, except when the path was refused. Within the
 * process only the directory override is shared, under its mutex; the port states live in the
 * file.
 */
#include "stores/portlogger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/trace.hpp"
#include "platform/env.hpp"
#include "platform/value.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "stores/random.hpp"

namespace portlogger {

namespace {

std::mutex dir_mutex;
// Only an unset value selects the default directory; an empty string counts as set.
std::optional<std::string> dir_override;

// A registry path that is a link, another user's file or not a file at all
// is refused and left as it is.
struct Unsafe : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Does not return, so the checks below need no else branches. The type thrown lets
// open_run_close_call tell a refusal from a database error and leave the file alone.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  debug::print(0, "ERROR: refusing to use the port registry file ", path, ": ", why);
  throw Unsafe("port registry file " + path + " " + why);
}

// Checks what lies at path (nothing is fine) and tightens wider permission
// bits to 0600.
void check_safe(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, where stat would report on its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    refuse(path, "cannot be examined");
  }
  if (S_ISLNK(st.st_mode)) refuse(path, "is a symbolic link");
  if (!S_ISREG(st.st_mode)) refuse(path, "is not a regular file");
  if (st.st_uid != ::geteuid()) refuse(path, "belongs to another user");
  // Mode 0644 leaves 0044 here and goes on to be tightened; 0600 and 0400 leave 0 and pass as they
  // are.
  if ((st.st_mode & 07777 & ~mode_t(0600)) == 0) return;
  // The path may have changed since lstat: O_NOFOLLOW fails on a link, and O_NONBLOCK keeps the
  // open from hanging on a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) refuse(path, "cannot be opened to restrict its permissions");
  struct stat now {};
  // Same inode and device means the descriptor is the file examined above. fchmod then acts on
  // that descriptor, so a later swap of the path cannot redirect the change.
  bool same = ::fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
  bool ok = same && ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!ok) refuse(path, "cannot be restricted to its owner");
}

void ensure_file(const std::string& path) {
  // O_EXCL creates the file only when nothing has the name. An existing entry gives EEXIST, which
  // is accepted here and left to the check that open_db makes next.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) refuse(path, "cannot be created");
}

// The reset: the file and its journal go together, so that no hot journal is
// ever applied to a fresh file.
void delete_registry(const std::string& fname) {
  // With the owner flag set, both removals pass over links and other users' files. Their results
  // are not used.
  tasks::remove_regular_file(fname + "-journal", true);
  tasks::remove_regular_file(fname, true);
}

void print_exception_block(const std::exception& e) {
  debug::print(0,
               "EXCEPTION: portlogger database probably overloaded or unreadable. If you see "
               "this message again remove /tmp/.$USER-portlogger.db");
  debug::print(0, " message: ", e.what());
  debug::print(0, "exn=", db::error_as_list(e));
  db::print_call_chain("portlogger");
  debug::print(0, "Continuing anyway.");
}

// Only the int range is checked, not the range of ports: 70000 passes, while 3000000000 gives
// nothing.
std::optional<int> whole_number(const std::string& text) {
  auto n = common::text_to_number(text);
  if (!n || !n->is_integer()) return std::nullopt;
  auto v = n->as_integer();
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

int lowport(const zelvar::area* area) {
  auto v = configf::lookup(area ? area->configdat.get() : nullptr, "server", "lowport");
  if (!v) return default_lowport;
  auto n = common::text_to_number(*v);
  if (!n || !n->is_integer()) return default_lowport;
  // The upper bound keeps the span 64000 - low in find_port at 1 or more: a lowport of 63999
  // leaves exactly one port to draw. A value that is no whole number falls back without a warning.
  if (n->as_integer() < 1 || n->as_integer() > 63999) {
    debug::print(0, "WARNING: [server] lowport ", *v, " is not from 1 to 63999, using ",
                 default_lowport);
    return default_lowport;
  }
  return static_cast<int>(n->as_integer());
}

}  // namespace

void set_registry_dir(std::optional<std::string> dir) {
  std::lock_guard g(dir_mutex);
  dir_override = std::move(dir);
}

std::string registry_dir() {
  std::lock_guard g(dir_mutex);
  if (dir_override) return *dir_override;
  // The system's temporary directory: TMPDIR when it names a directory.
  if (auto t = zv::env::get("TMPDIR"); t && !t->empty() && t->front() == '/') {
    struct stat st;
    // stat follows links, so a TMPDIR that is a link to a directory is accepted. A relative path
    // is passed over, since it would depend on the working directory.
    if (::stat(t->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *t;
  }
  return "/tmp";
}

std::string registry_path() {
  return registry_dir() + "/." + stores::login_name() + "-portlogger.db";
}

db::ConnPtr open_db(const std::string& fname, const zelvar::area* area) {
  check_safe(fname);
  check_safe(fname + "-journal");
  // A journal that outlasts the wait gives false even when the wait has just unlinked it, so the
  // main file is dropped as well and the registry starts empty.
  if (!tasks::wait_on_journal(fname, 5, true)) delete_registry(fname);
  ensure_file(fname);
  // Checked again because another process may have created the file since the first check, and
  // ensure_file accepts whatever already exists.
  check_safe(fname);
  auto c = db::Connection::open(fname, true, true);
  c->busy_timeout(busy_timeout_ms);
  db::set_sync(*c, area);
  c->exec(
      "CREATE TABLE IF NOT EXISTS ports (port INTEGER PRIMARY KEY, state TEXT DEFAULT "
      "'not-used', fail_count INTEGER DEFAULT 0, update_time TIMESTAMP DEFAULT "
      "(strftime('%s','now')));");
  return c;
}

std::string printed_arg(const zelvar::area* area) {
  return area ? "#<zelvar:area " + area->path + ">" : "#f";
}
std::string printed_arg(const std::string& s) { return zv::Value(s).write(); }
std::string printed_arg(const char* s) { return zv::Value(s).write(); }
std::string printed_arg(long long n) { return std::to_string(n); }

bool open_run_close_call(std::string_view proc_name, std::string_view args_text,
                         const zelvar::area* area, const std::function<void(Connection&)>& body) {
  const std::string fname = registry_path();
  try {
    // Refused before the waits: a planted link is not worth 15 s.
    check_safe(fname);
    check_safe(fname + "-journal");
    // The result is not needed: open_db waits once more and deals with a journal that stays.
    tasks::wait_on_journal(fname, 10);
    auto c = open_db(fname, area);
    body(*c);
    c->close();
    return true;
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: portlogger:open-run-close failed. ", proc_name, " ", args_text);
    debug::print(0, " message: ", e.what());
    debug::print(0, "exn=", db::error_as_list(e));
    // Any error but a refusal, also one thrown by the body, drops all recorded ports, so the next
    // call begins with a new file.
    if (!dynamic_cast<const Unsafe*>(&e)) delete_registry(fname);
    db::print_call_chain("portlogger:open-run-close");
    return false;
  }
}

std::string take_port(Connection& db, int port) {
  auto insert = db.prepare("INSERT INTO ports (port,state) VALUES (?,?);");
  auto update =
      db.prepare("UPDATE ports SET state=?, update_time=strftime('%s','now') WHERE port=?;");
  auto select = db.prepare("SELECT state FROM ports WHERE port=?;");
  // The look-up and the write that depends on it belong to one transaction.
  zv::sqlite::Transaction tx(db);
  select.bind(1, std::int64_t(port));
  // A port without a row counts as "not-tried", which selects the insert below; a released port
  // has its row already and needs the update. For a new port 40000 the first call gives "taken"
  // and the second "already-taken".
  std::string state = select.step() ? zv::sqlite::to_text(select.column(0)) : "not-tried";
  // Ends the SELECT, which would otherwise keep its read lock on the file past the commit.
  select.reset();
  std::string result;
  if (state == "released") {
    update.bind_all({std::string("taken"), std::int64_t(port)});
    update.step();
    result = "taken";
  } else if (state == "not-tried") {
    insert.bind_all({std::int64_t(port), std::string("taken")});
    insert.step();
    result = "taken";
  } else if (state == "taken") {
    result = "already-taken";
  } else if (state == "failed") {
    result = "failed";
  } else {
    // Reached by any other stored state, for example the column default "not-used"; the row stays
    // as it is.
    result = "error";
  }
  tx.commit();
  return result;
}

std::optional<int> get_prev_used_port(Connection& db) {
  try {
    auto rows = db.query("SELECT port FROM ports WHERE state='released' ORDER BY port LIMIT 1;");
    if (rows.empty()) return std::nullopt;
    if (auto* p = std::get_if<std::int64_t>(&rows[0][0])) return static_cast<int>(*p);
    return std::nullopt;
  } catch (const std::exception& e) {
    // An error is treated like an empty result, so find_port goes on to a random draw.
    print_exception_block(e);
    return std::nullopt;
  }
}

int find_port(Connection& db, const zelvar::area* area) {
  const int low = lowport(area);
  int candidate;
  // With the default of 32768 the draw is below 31232, which gives ports from 32768 to 63999.
  if (auto prev = get_prev_used_port(db))
    candidate = *prev;
  else
    candidate = low + static_cast<int>(stores::random_below(64000 - low));
  try {
    // An error here costs only the record, not the result: the candidate is still returned.
    take_port(db, candidate);
  } catch (const std::exception& e) {
    print_exception_block(e);
  }
  return candidate;
}

// Any text is accepted as the state. Setting "released" offers the port to get_prev_used_port
// again; fail_count is left alone.
void set_port(Connection& db, int port, const std::string& state) {
  db.run("UPDATE ports SET state=?, update_time=strftime('%s','now') WHERE port=?;",
         {state, std::int64_t(port)});
}

// A failed port is reported as "failed" by take_port until set_port gives it another state.
void set_failed(Connection& db, int port) {
  db.run(
      "UPDATE ports SET state='failed', fail_count=fail_count+1, "
      "update_time=strftime('%s','now') WHERE port=?;",
      {std::int64_t(port)});
}

std::optional<std::string> main(const std::vector<std::string>& args) {
  // The open lies outside the try block below, so a refused or unreadable registry reaches the
  // caller as an exception. It also comes before the arguments are looked at.
  const std::string fname = registry_path();
  // No area record here: the synchronous setting is the default.
  auto c = open_db(fname, nullptr);
  std::optional<std::string> result;
  if (args.size() > 1) {
    auto port = whole_number(args[1]);
    if (!port) {
      debug::print(0, "ERROR: portlogger: the port ", args[1], " is not a number");
      c->close();
      return std::nullopt;
    }
    try {
      const std::string& cmd = args[0];
      if (cmd == "take") {
        result = take_port(*c, *port);
      } else if (cmd == "set") {
        // Thrown into the handler below, so a missing state changes no row and gives no result.
        if (args.size() < 3) throw std::invalid_argument("set needs a state after the port");
        set_port(*c, *port, args[2]);
        result = args[2];
      } else if (cmd == "failed") {
        set_failed(*c, *port);
        result = "failed";
      }
    } catch (const std::exception& e) {
      // Unlike open_run_close_call, a failed command leaves the registry in place.
      debug::print(0, "EXCEPTION: portlogger database at ", fname,
                   " probably overloaded or unreadable. Try removing it.");
      debug::print(0, " message: ", e.what());
      std::cout << "exn=" << db::error_as_list(e) << std::endl;
      auto st = db::error_status(e);
      debug::print(0, " status:  ", st ? *st : std::string("#f"));
      db::print_call_chain("portlogger:main");
      result.reset();
    }
  }
  c->close();
  return result;
}

}  // namespace portlogger
