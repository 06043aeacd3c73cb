/*
 * Stores paths as trees of name components in SQLite, where each row of paths points to its parent
 * row and a parent of 0 marks the top. Registering walks a path from the top down and inserts what
 * is missing; get_path climbs from a row back to the top. An fdb carries the handle and the caches
 * between calls. open_db leaves it without a handle: register_path and get_path then open one
 * themselves, while update, find_all and the child listings need reopen_db first.
 */
#include "stores/filedb.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>

#include "common/process.hpp"
#include "common/utils.hpp"
#include "platform/clock.hpp"

namespace filedb {

namespace {

// Guards real_path_program, which set_real_path may change while another thread resolves a path.
std::mutex real_path_mutex;
std::optional<std::string> real_path_program;

// Checks only that a handle is present. One closed by finalize_db passes, so a caller that goes on
// with the record calls reopen_db first.
db::Connection& handle(fdb& f) {
  if (!f.db) throw std::runtime_error("filedb: no open handle for " + f.path);
  return *f.db;
}

// When several rows match, the one read last wins; a first column that is not an integer is passed
// over.
std::optional<std::int64_t> last_id(db::Connection& db, const std::string& sql,
                                    const zv::sqlite::Row& params) {
  std::optional<std::int64_t> id;
  for (const auto& r : db.query(sql, params))
    if (auto* i = std::get_if<std::int64_t>(&r[0])) id = *i;
  return id;
}

// Empty pieces are dropped, so "/a//b/" gives a and b, just as "a/b" does, and both spellings lead
// to the same row. "." and ".." are kept as ordinary names.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= path.size()) {
    auto slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (slash > from) out.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return out;
}

std::vector<child_row> children(db::Connection& db, const std::string& sql,
                                const zv::sqlite::Row& params) {
  std::vector<child_row> out;
  for (const auto& r : db.query(sql, params))
    out.push_back(
        {std::get<std::int64_t>(r[0]), zv::sqlite::to_text(r[1]), std::get<std::int64_t>(r[2])});
  // The listings give the row read last first; the queries name no order of their own.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::int64_t> get_base_id(db::Connection& db, const std::string& dir) {
  return last_id(db, "SELECT id FROM bases WHERE base=?;", {dir});
}

bool add_base(db::Connection& db, const std::string& dir) {
  // Table bases has no unique constraint, so this look-up is what keeps a known base from being
  // added again.
  if (get_base_id(db, dir)) return false;
  db.run("INSERT INTO bases (base,updated) VALUES (?,?);", {dir, get_current_time_string()});
  return true;
}

// A name alone is ambiguous, since many directories may hold the same one; name and parent
// together identify a component, and path_index covers that pair.
std::optional<std::int64_t> get_path_id(db::Connection& db, const std::string& name,
                                        std::int64_t parent_id) {
  return last_id(db, "SELECT id FROM paths WHERE path=? AND parent_id=?;", {name, parent_id});
}

// Mode, owner, size and time are left to the column defaults, so -1 marks a component stored
// without status.
void add_path(db::Connection& db, const std::string& name, std::int64_t parent_id) {
  db.run("INSERT INTO paths (path,parent_id) VALUES (?,?);", {name, parent_id});
}

void add_path_stat(db::Connection& db, const std::string& name, std::int64_t parent_id,
                   const struct stat& st) {
  db.run("INSERT INTO paths (path,parent_id,mode,uid,gid,size,mtime) VALUES (?,?,?,?,?,?,?);",
         {name, parent_id, std::int64_t(st.st_mode), std::int64_t(st.st_uid),
          std::int64_t(st.st_gid), std::int64_t(st.st_size), std::int64_t(st.st_mtime)});
}

fdb open_db(const std::string& path) {
  fdb f;
  // Asked before the open, which may itself create the file and would make a new catalogue look
  // like an old one.
  const bool existed = common::file_exists(path);
  f.path = path;
  f.db = db::Connection::open(path);
  f.db->busy_timeout(busy_timeout_ms);
  if (!existed) {
    f.db->exec(
        "PRAGMA synchronous = OFF;"
        "CREATE TABLE IF NOT EXISTS names (id INTEGER PRIMARY KEY, name TEST);"
        "CREATE INDEX IF NOT EXISTS name_index ON names (name);"
        "CREATE TABLE IF NOT EXISTS paths (id INTEGER PRIMARY KEY, path TEXT, parent_id INTEGER, "
        "mode INTEGER DEFAULT -1, uid INTEGER DEFAULT -1, gid INTEGER DEFAULT -1, size INTEGER "
        "DEFAULT -1, mtime INTEGER DEFAULT -1);"
        "CREATE INDEX IF NOT EXISTS path_index ON paths (path,parent_id);"
        "CREATE TABLE IF NOT EXISTS bases (id INTEGER PRIMARY KEY, base TEXT, updated "
        "TIMESTAMP);");
  }
  finalize_db(f);
  // Must be empty rather than closed: register_path and get_path reopen only when there is no
  // handle at all.
  f.db = nullptr;
  return f;
}

void reopen_db(fdb& f) {
  f.db = db::Connection::open(f.path);
  // The timeout belongs to the connection, not to the file, so each new handle needs it set again.
  f.db->busy_timeout(busy_timeout_ms);
}

void finalize_db(fdb& f) {
  if (f.db) f.db->close();
}

// For "/a/b" in an empty catalogue, a is stored under parent 0 and gets id 1, then b under 1 gets
// id 2, which is returned. A later "/a/c" finds a and inserts only c. Rows already present are
// left as they are, also with save_stat.
std::int64_t register_path(fdb& f, const std::string& path, bool save_stat) {
  struct stat st {};
  // Comes before the cache look-up, so with save_stat even a path registered earlier must still
  // exist. A symbolic link is read itself, not its target.
  if (save_stat && ::lstat(path.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read the status of " + path);
  if (!f.db) reopen_db(f);
  if (auto it = f.path_to_id.find(path); it != f.path_to_id.end()) return it->second;
  const auto parts = components(path);
  if (parts.empty()) throw std::invalid_argument("filedb: no path component in \"" + path + "\"");
  db::Connection& db = handle(f);
  std::int64_t parent = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto id = get_path_id(db, parts[i], parent);
    if (!id) {
      if (save_stat)
        add_path_stat(db, parts[i], parent, st);
      else
        add_path(db, parts[i], parent);
      // Read back because the insert does not return the id that becomes the next component's
      // parent.
      id = get_path_id(db, parts[i], parent);
      if (!id) throw std::runtime_error("filedb: " + parts[i] + " was not stored");
    }
    parent = *id;
  }
  f.path_to_id[path] = parent;
  return parent;
}

void update_recursively(fdb& f, const std::string& dir, bool save_stat) {
  // An argument that begins with "-" would be read as an option.
  const std::string start = !dir.empty() && dir[0] == '-' ? "./" + dir : dir;
  std::cout << "processed 0 files..." << std::endl;
  long count = 0;
  // Names are NUL-separated, so a name holding a line break stays one path;
  // the runner hands the output over in pieces split at line breaks.
  std::string pending;
  // A piece arrives without its line break, which is put back at the end. For "d/a", NUL, "d/x",
  // line break, "y", NUL, the first piece registers "d/a" and leaves "d/x" plus the break; the
  // second completes the name. What remains after the last NUL is never registered.
  auto take = [&](const std::string& piece) {
    pending += piece;
    std::size_t from = 0, nul;
    while ((nul = pending.find('\0', from)) != std::string::npos) {
      register_path(f, pending.substr(from, nul - from), save_stat);
      if (count % 100 == 0) std::cout << "          " << count << " files" << std::endl;
      ++count;
      from = nul + 1;
    }
    pending.erase(0, from);
    pending += '\n';
  };
  common::stream_lines("find", {"-L", start, "-print0"}, take);
  std::cout << "          " << count << " files" << std::endl;
}

void update(fdb& f, const std::string& dir, bool save_stat) {
  add_base(handle(f), dir);
  update_recursively(f, dir, save_stat);
}

// The pattern is matched against single component names, not whole paths, with SQL's % and _ as
// wildcards. The action sees the ids in the order read, while the returned list is reversed.
std::vector<std::int64_t> find_all(fdb& f, const std::string& patt,
                                   const std::function<void(std::int64_t)>& action) {
  std::vector<std::int64_t> out;
  for (const auto& r : handle(f).query("SELECT id FROM paths WHERE path LIKE ?;", {patt})) {
    const auto id = std::get<std::int64_t>(r[0]);
    action(id);
    out.push_back(id);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::int64_t> search(fdb& f, const std::string& patt) {
  return find_all(f, patt, [&](std::int64_t id) {
    auto p = get_path(f, id);
    std::cout << (p ? *p : std::string("#f")) << std::endl;
  });
}

std::optional<path_record> get_path_record(fdb& f, std::int64_t id) {
  if (auto it = f.id_to_record.find(id); it != f.id_to_record.end()) return it->second;
  std::optional<path_record> rec;
  for (const auto& r : handle(f).query("SELECT path,parent_id FROM paths WHERE id=?;", {id})) {
    auto* parent = std::get_if<std::int64_t>(&r[1]);
    // A parent that is not an integer counts as 0, which makes the row a top component.
    rec = path_record{zv::sqlite::to_text(r[0]), parent ? *parent : 0};
  }
  // A missing row is remembered as well, so an id asked for too early stays unknown to this fdb.
  f.id_to_record[id] = rec;
  return rec;
}

// Builds the text from the end: c gives "/c", its parent b makes it "/b/c", and a with parent 0
// completes "/a/b/c". Only a completed path is cached.
std::optional<std::string> get_path(fdb& f, std::int64_t id) {
  if (!f.db) reopen_db(f);
  if (auto it = f.id_to_path.find(id); it != f.id_to_path.end()) return it->second;
  std::string suffix;
  std::int64_t current = id;
  for (int n = 0; n < max_components; ++n) {
    auto rec = get_path_record(f, current);
    if (!rec) return std::nullopt;
    suffix = "/" + rec->name + suffix;
    if (rec->parent_id == 0) {
      f.id_to_path[id] = suffix;
      return suffix;
    }
    current = rec->parent_id;
  }
  return std::nullopt;
}

std::vector<child_row> get_children(fdb& f, std::int64_t parent_id) {
  return children(handle(f), "SELECT id,path,parent_id FROM paths WHERE parent_id=?;", {parent_id});
}

std::vector<child_row> get_children_patt(fdb& f, std::int64_t parent_id, const std::string& patt) {
  return children(handle(f),
                  "SELECT id,path,parent_id FROM paths WHERE parent_id=? AND (id IN (SELECT "
                  "parent_id FROM paths) OR path LIKE ?);",
                  {parent_id, patt});
}

void drop_base(fdb&, const std::string&) {
  std::cout << "Sorry, I don't do anything yet" << std::endl;
}

// Uses the program's own clock, so a fake clock governs the time stored with a base. %e pads the
// day with a space, as in "Sat Mar  5 09:07:03 2022".
std::string get_current_time_string() {
  const std::time_t now = static_cast<std::time_t>(zv::clock::now_seconds());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return std::string(buf, n);
}

void set_real_path(std::optional<std::string> program) {
  std::lock_guard g(real_path_mutex);
  real_path_program = std::move(program);
}

std::string get_real_path(const std::string& path) {
  std::optional<std::string> program;
  {
    // The setting is copied under the lock and used after it, so a slow program does not hold up
    // other threads.
    std::lock_guard g(real_path_mutex);
    program = real_path_program;
  }
  if (program) {
    auto r = common::run_argv_to_list({*program, path});
    // A program without output leaves the path as given, and so does a realpath that fails, for
    // instance because the file does not exist.
    return r.lines.empty() ? path : r.lines.front();
  }
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace filedb
