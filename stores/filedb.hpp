// The file catalogue: files and directories below chosen bases, stored as
// chains of name components in an SQLite file, optionally with their status,
// with caches that spare repeated reads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/records.hpp"

namespace filedb {

inline constexpr int busy_timeout_ms = 136000;
// get_path gives up on a chain longer than this: a damaged file with a
// parent cycle would otherwise never end.
inline constexpr int max_components = 4096;

// A row of paths as get_path_record reads it.
struct path_record {
  std::string name;
  std::int64_t parent_id = 0;
  bool operator==(const path_record&) const = default;
};
// A row of paths as the child listings give it.
struct child_row {
  std::int64_t id = 0;
  std::string name;
  std::int64_t parent_id = 0;
  bool operator==(const child_row&) const = default;
};

// filedb:fdb. db is empty after open_db and holds a closed handle after
// finalize_db. The caches are never emptied.
struct fdb {
  db::ConnPtr db;
  std::string path;
  std::unordered_map<std::string, std::int64_t> path_to_id;
  std::unordered_map<std::int64_t, std::string> id_to_path;
  std::unordered_map<std::int64_t, std::optional<path_record>> id_to_record;
};

// --- on an open handle ------------------------------------------------------
std::optional<std::int64_t> get_base_id(db::Connection& db, const std::string& dir);
// False when dir is a base already; otherwise adds it and gives true.
bool add_base(db::Connection& db, const std::string& dir);
std::optional<std::int64_t> get_path_id(db::Connection& db, const std::string& name,
                                        std::int64_t parent_id);
void add_path(db::Connection& db, const std::string& name, std::int64_t parent_id);
void add_path_stat(db::Connection& db, const std::string& name, std::int64_t parent_id,
                   const struct stat& st);

// --- on a catalogue record ----------------------------------------------------
// Creates the schema only in a new file; the handle is closed again.
fdb open_db(const std::string& path);
void reopen_db(fdb& f);
void finalize_db(fdb& f);
// The id of the path's last component, inserting the components missing.
// Throws for a path without components ("" or "/") and, with save_stat, for
// a path whose status cannot be read.
std::int64_t register_path(fdb& f, const std::string& path, bool save_stat = false);
// Registers every path that find -L lists below dir, printing progress.
void update_recursively(fdb& f, const std::string& dir, bool save_stat = false);
void update(fdb& f, const std::string& dir, bool save_stat = false);
// Ids of the components whose names are LIKE patt, the last row read first.
std::vector<std::int64_t> find_all(fdb& f, const std::string& patt,
                                   const std::function<void(std::int64_t)>& action);
// find_all that prints the full path of each.
std::vector<std::int64_t> search(fdb& f, const std::string& patt);
std::optional<path_record> get_path_record(fdb& f, std::int64_t id);
// "/a/b/c" for the id of c; false for a broken or endless chain.
std::optional<std::string> get_path(fdb& f, std::int64_t id);
std::vector<child_row> get_children(fdb& f, std::int64_t parent_id);
// Children that have children of their own, or whose names are LIKE patt.
std::vector<child_row> get_children_patt(fdb& f, std::int64_t parent_id, const std::string& patt);
void drop_base(fdb& f, const std::string& dir);

// The local time as asctime(3) writes it, without its newline.
std::string get_current_time_string();
// The program that resolves a path (run with the path as its one argument);
// nothing means realpath(3).
// test seam: filedb::set_real_path
void set_real_path(std::optional<std::string> program);
std::string get_real_path(const std::string& path);

}  // namespace filedb
