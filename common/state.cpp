/*
 * Holds the process-wide variables of the subsystems and the functions that reach areas, remote
 * connections and small lookups. An area leads through area_key to its text key, and area_state
 * uses that key to find or make the one shared record behind its write permission and key names.
 * The remote functions take one mutex, then let table_of choose between the caller's table and the
 * process's default.
 */
#include "common/state.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/args.hpp"
#include "common/program.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"

namespace common {

std::optional<std::string> getenv(const std::string& name) { return zv::env::get(name); }

// Read once while static objects are built, so a later change of the environment does not show
// here. Static initialisers in other source files must not count on it being ready.
zv::Guarded<std::optional<std::string>> home{getenv("HOME")};
zv::Guarded<std::optional<std::string>> user{getenv("USER")};

std::atomic<bool> already_seen_runconfig_info{false};
std::atomic<int> globalexitstatus{0};
std::atomic<int> passnum{0};
std::atomic<bool> db_write_access{true};
std::atomic<std::int64_t> max_cache_size{0};
std::atomic<bool> time_to_exit{false};
std::atomic<bool> received_response{false};
std::atomic<bool> server_run{true};
std::atomic<std::int64_t> last_db_access{zv::clock::now_seconds()};

zv::Guarded<std::optional<std::string>> alt_log_file;
zv::Guarded<std::optional<std::string>> my_client_signature;
zv::Guarded<std::optional<ServerAddress>> server_info;
zv::Guarded<std::optional<int>> run_id;

zv::Guarded<std::unordered_map<std::string, bool>> test_meta_updated;
zv::Guarded<std::unordered_map<int, WriteFrequency>> write_frequency;
zv::Guarded<std::unordered_map<std::string, std::int64_t>> denoise;

std::mutex db_stats_mutex;
std::unordered_map<std::string, DbStat> db_stats;
std::mutex db_sync_mutex;
std::mutex db_multi_sync_mutex;
std::map<int, zv::Value> db_local_sync;
std::mutex db_access_mutex;
bool db_access_allowed_ = true;

zv::Guarded<std::unordered_map<std::string, std::int64_t>> logged_in_clients;
zv::Guarded<std::unordered_map<int, std::int64_t>> server_kind_run;

zv::Guarded<std::unordered_map<std::string, zv::Value>> target;
zv::Guarded<std::unordered_map<int, std::vector<std::string>>> keyvals;
zv::Guarded<std::unordered_map<std::string, std::optional<std::string>>> toptest_paths;
zv::Guarded<std::unordered_map<int, std::map<std::string, std::string>>> env_vars_by_run_id;
zv::Guarded<std::unordered_map<zv::Value, PreReqsEntry, zv::ValueHash>> pre_reqs_met_cache;
zv::Guarded<SdbQry> sdb_qry;

RemoteTable runremote;

namespace {
std::mutex remote_mutex;

zv::Guarded<std::unordered_map<std::string, std::shared_ptr<AreaState>>> area_states;

// The caller must hold remote_mutex for as long as it uses the returned reference, which is the
// live table and not a copy.
RemoteTable& table_of(const std::shared_ptr<RemoteTable>& remote) {
  return remote ? *remote : runremote;
}
}  // namespace

std::string area_key(const zelvar::area& area) {
  // The key of an absolute path depends on its text alone, and one thread
  // asks for the same area again and again: the last one is remembered.
  thread_local std::string last_path, last_key;
  const bool absolute = !area.path.empty() && area.path[0] == '/';
  if (absolute && !last_key.empty() && area.path == last_path) return last_key;
  std::filesystem::path p = area.path.empty() ? std::string(".") : area.path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  // Normalising works on the text and follows no symbolic links: "/a/b/../c/" becomes "/a/c/" and
  // the loop below leaves "/a/c". An empty path stands for the working directory. If the absolute
  // path cannot be found, the path is normalised as given.
  std::string key = (ec ? p : abs).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  // A relative path depends on the working directory, which can change between calls, so its key
  // is not remembered.
  if (absolute) {
    last_path = area.path;
    last_key = key;
  }
  return key;
}

std::shared_ptr<AreaState> area_state(const zelvar::area& area) {
  const std::string key = area_key(area);
  // Lookup and creation share one lock, so two threads asking for a new area get the same object.
  // The pointer is used after the lock is gone, which is why the record's fields carry their own
  // guards.
  return area_states.with([&](auto& m) {
    auto& s = m[key];
    if (!s) s = std::make_shared<AreaState>();
    return s;
  });
}

bool db_write_allowed(const zelvar::area* area) {
  if (!db_write_access) return false;
  return !area || area_state(*area)->db_write_access;
}

void db_write_denied(const zelvar::area& area) { area_state(area)->db_write_access = false; }

void clear_caches() {
  target.set({});
  // The pointers are copied first so that no area's keys lock is taken while the lock of
  // area_states is held. The tables are emptied one after another, not in one step, so another
  // thread can meet some old and some empty.
  std::vector<std::shared_ptr<AreaState>> states;
  area_states.with([&](auto& m) {
    for (auto& [k, s] : m) states.push_back(s);
  });
  for (auto& s : states) s->keys.set({});
  keyvals.set({});
  toptest_paths.set({});
  env_vars_by_run_id.set({});
}

void db_block_further_queries() {
  std::lock_guard lock(db_access_mutex);
  db_access_allowed_ = false;
}

bool db_access_allowed() {
  std::lock_guard lock(db_access_mutex);
  return db_access_allowed_;
}

std::shared_ptr<void> get_remote(const std::shared_ptr<RemoteTable>& remote, int run_id) {
  std::lock_guard lock(remote_mutex);
  const RemoteTable& t = table_of(remote);
  // find leaves the table as it is, where [] would add an empty record for an unknown run. The
  // returned pointer keeps the connection alive even if another thread deletes its entry.
  auto it = t.find(run_id);
  return it == t.end() ? nullptr : it->second;
}

void set_remote(const std::shared_ptr<RemoteTable>& remote, int run_id,
                std::shared_ptr<void> connection) {
  std::lock_guard lock(remote_mutex);
  table_of(remote)[run_id] = std::move(connection);
}

void del_remote(const std::shared_ptr<RemoteTable>& remote, int run_id) {
  std::lock_guard lock(remote_mutex);
  table_of(remote).erase(run_id);
}

std::vector<int> get_remote_all(const std::shared_ptr<RemoteTable>& remote) {
  std::lock_guard lock(remote_mutex);
  std::vector<int> ids;
  // The list is a snapshot: by the time an id is used its entry may be gone, and get_remote then
  // gives null.
  for (const auto& [id, conn] : table_of(remote)) ids.push_back(id);
  return ids;
}

std::string zelvar_version_text() { return zv::format_real(zelvar_version); }

std::string version_signature() {
  return zelvar_version_text() + "-" + program::fossil_hash().substr(0, 4);
}


std::string get_testsuite_name(const zelvar::area& area) {
  if (auto v = configf::lookup(area.configdat.get(), "setup", "testsuite")) return *v;
  std::string_view p = area.path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // For "/x/suite//" the loop leaves "/x/suite" and the name is "suite". A path without a slash is
  // its own name; "/" alone gives empty text.
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string get_with_default(const std::string& option, const std::string& default_) {
  return args::get_arg(option, default_);
}

std::optional<zv::Value> assoc_default(const zv::Value& key, const zv::Value& list) {
  if (!list.is_list() && !list.is_vector()) return std::nullopt;
  for (const auto& entry : list.items()) {
    if (!(entry.is_list() || entry.is_vector()) || entry.items().empty()) continue;
    if (entry.items().front() != key) continue;
    // A matching entry without a value does not end the search: looking up a in ((a) (a 1) (a 2))
    // gives 1.
    if (entry.items().size() >= 2) return entry.items()[1];
  }
  return std::nullopt;
}

zv::Value assoc_default(const zv::Value& key, const zv::Value& list, const zv::Value& default_) {
  return assoc_default(key, list).value_or(default_);
}

std::string get_color_from_status(std::string_view status) {
  if (status == "PASS") return "green";
  if (status == "FAIL") return "red";
  if (status == "WARN") return "orange";
  if (status == "KILLED") return "orange";
  if (status == "KILLREQ") return "purple";
  if (status == "RUNNING") return "blue";
  if (status == "ABORT") return "brown";
  return "black";
}

}  // namespace common
