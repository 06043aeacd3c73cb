/*
 * Translates strings to integer ids and back through a SQLite table, with in-memory caches in
 * front. The procedure from make_qry looks in its caches under a mutex, releases it for the
 * database work, and takes it again to store the answer. A string that has no id yet is inserted
 * by "getid", while "getstr" never adds a row. A translation that the caches lack needs a store
 * from "setup" or "setdb" first, or it throws.
 */
#include "stores/strings.hpp"

#include <filesystem>
#include <mutex>

#include "common/utils.hpp"

namespace sdb {

namespace {

// Decides which values count as ids already: "getid" returns the text "42" unchanged and never
// registers it, and "getstr" looks up only values that pass here.
bool is_numeric(const zv::Value& v) {
  if (v.is_number()) return true;
  return v.is_text() && common::text_to_number(v.as_text()).has_value();
}

}  // namespace

db::ConnPtr open(const std::string& path) {
  // Must be read before the connection is opened, because opening may create the file and a new
  // store would then be taken for an old one.
  const bool existed = common::file_exists(path);
  if (!existed) {
    const auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir);
  }
  auto c = db::Connection::open(path);
  c->busy_timeout(busy_timeout_ms);
  if (!existed) initialize(*c);
  c->exec("PRAGMA synchronous = 1;");
  return c;
}

void initialize(db::Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS strs (id INTEGER PRIMARY KEY, str TEXT, CONSTRAINT str UNIQUE "
      "(str));");
  db.exec("CREATE INDEX IF NOT EXISTS strindx ON strs (str);");
}

void register_string(db::Connection& db, const std::string& s) {
  // A string already present keeps its row and its id, so two callers registering the same string
  // at once do no harm.
  db.run("INSERT OR IGNORE INTO strs (str) VALUES (?);", {s});
}

std::optional<std::int64_t> string_to_id(const db::ConnPtr& db, StringCache& cache,
                                         const std::string& s) {
  if (auto it = cache.find(s); it != cache.end()) return it->second;
  if (!db) throw std::runtime_error("sdb: no string store is open");
  std::optional<std::int64_t> id;
  for (const auto& r : db->query("SELECT id FROM strs WHERE str=?;", {s}))
    if (auto* i = std::get_if<std::int64_t>(&r[0])) id = *i;
  if (id) cache[s] = *id;
  return id;
}

std::optional<std::string> id_to_string(const db::ConnPtr& db, IdCache& cache,
                                        const zv::Value& id) {
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  if (!db) throw std::runtime_error("sdb: no string store is open");
  // The id is bound in the form it came in. The column has integer affinity, so SQLite compares
  // the text "12" as the number 12 and finds the same row.
  zv::sqlite::Cell key;
  if (id.is_integer())
    key = id.as_integer();
  else if (id.is_real())
    key = id.as_real();
  else
    key = id.as_text();
  std::optional<std::string> s;
  for (const auto& r : db->query("SELECT str FROM strs WHERE id=?;", {key}))
    s = zv::sqlite::to_text(r[0]);
  if (s) cache[id] = *s;
  return s;
}

common::SdbQry make_qry(const std::string& path) {
  struct State {
    std::mutex mu;  // the held store and both caches
    db::ConnPtr db;
    StringCache strs;
    IdCache ids;
  };
  // Copies of the returned function share this state, and so the same connection and caches.
  auto st = std::make_shared<State>();
  using Datum = common::SdbDatum;
  // The store is read with the mutex released; a busy file may keep a
  // statement waiting for a long time.
  return [st, path](const std::string& command, const Datum& value) -> Datum {
    const zv::Value* v = std::get_if<zv::Value>(&value);
    if (command == "setup") {
      std::lock_guard g(st->mu);
      // False tells the caller that a store was open already; it stays in use and a path given in
      // the value is ignored. A held connection that was closed is replaced.
      if (st->db && st->db->is_open()) return zv::Value(false);
      std::string where = path;
      if (v && v->is_text()) where = v->as_text();
      st->db = open(where);
      return st->db;
    }
    if (command == "setdb") {
      std::lock_guard g(st->mu);
      if (auto* c = std::get_if<db::ConnPtr>(&value))
        st->db = *c;
      else
        st->db = nullptr;
      return value;
    }
    if (command == "getdb") {
      std::lock_guard g(st->mu);
      if (st->db) return st->db;
      return zv::Value(false);
    }
    if (command == "finalize") {
      std::lock_guard g(st->mu);
      if (st->db) {
        st->db->close();
        st->db = nullptr;
      }
      return zv::Value(false);
    }
    if (command == "passid" || command == "passstr") return value;
    if (command != "getid" && command != "getstr") return zv::Value(false);
    // Anything that is neither a number nor a text passes unchanged.
    if (!v || !(v->is_number() || v->is_text())) return value;
    if (command == "getid") {
      if (is_numeric(*v)) return value;
      const std::string& s = v->as_text();
      db::ConnPtr c;
      // A local cache is passed to string_to_id, since that function writes to its cache and the
      // shared one may only be touched under the mutex.
      StringCache cache;
      {
        std::lock_guard g(st->mu);
        if (auto it = st->strs.find(s); it != st->strs.end()) return zv::Value(it->second);
        c = st->db;
      }
      auto id = string_to_id(c, cache, s);
      // c isn't null here, as string_to_id throws without a store. The id is read back by a second
      // query, which also finds the row when another process inserted the string first.
      if (!id) {
        register_string(*c, s);
        id = string_to_id(c, cache, s);
      }
      if (!id) return zv::Value(false);
      // Two threads may both have missed the cache; they write the same id, because str is unique
      // in the table.
      std::lock_guard g(st->mu);
      st->strs[s] = *id;
      return zv::Value(*id);
    }
    if (!is_numeric(*v)) return value;
    db::ConnPtr c;
    IdCache cache;
    {
      std::lock_guard g(st->mu);
      if (auto it = st->ids.find(*v); it != st->ids.end()) return zv::Value(it->second);
      c = st->db;
    }
    auto s = id_to_string(c, cache, *v);
    if (!s) return zv::Value(false);
    std::lock_guard g(st->mu);
    st->ids[*v] = *s;
    return zv::Value(*s);
  };
}

}  // namespace sdb
