// The string store: every distinct string gets a stable integer id in a small
// SQLite file, and a command procedure translates between the two forms with
// caches in front of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/state.hpp"
#include "db/records.hpp"

namespace sdb {

inline constexpr int busy_timeout_ms = 136000;

using StringCache = std::unordered_map<std::string, std::int64_t>;
// Keyed by the id as given: the number 12 and the text "12" are two keys.
using IdCache = std::unordered_map<zv::Value, std::string, zv::ValueHash>;

// sdb:open: a new file gets its directories, its table and its index.
db::ConnPtr open(const std::string& path);
void initialize(db::Connection& db);
void register_string(db::Connection& db, const std::string& s);
// The id of the string (from the cache when it holds it); nothing when the
// store lacks it, which is not cached.
std::optional<std::int64_t> string_to_id(const db::ConnPtr& db, StringCache& cache,
                                         const std::string& s);
// The string of the id (a number, or text that reads as one).
std::optional<std::string> id_to_string(const db::ConnPtr& db, IdCache& cache, const zv::Value& id);

// make-sdb:qry: the command procedure over the store at path (opened by
// "setup"). Commands: setup, setdb, getdb, finalize, getid, getstr, passid,
// passstr; any other gives false. Safe to call from several threads.
common::SdbQry make_qry(const std::string& path);

}  // namespace sdb
