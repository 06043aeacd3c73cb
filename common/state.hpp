// Process-wide state shared by every subsystem: caches, flags, the mutexes of
// the few structures threads change together, the remote-connection registry,
// the standard states and statuses, the version, and small lookup helpers.
//
// Threads here run at the same time, so every table is a zv::Guarded (reach it
// through lock()/with()) and every scalar flag is atomic. Where a value has a
// mutex of its own by name, the value is a plain object that is touched only
// while that mutex is held.
//
// The database handles (the in-process handle set, zelvar.db, a server's
// handle set, the monitor database) live with the run database (db/state.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"
#include "platform/guarded.hpp"
#include "platform/value.hpp"

namespace zv::sqlite {
class Connection;
}

namespace common {

// getenv: a variable's value, nothing when it is not set.
std::optional<std::string> getenv(const std::string& name);

// The user's home directory and login name as seen at start-up. Tests may
// point home elsewhere, so that no test touches a developer's real files.
extern zv::Guarded<std::optional<std::string>> home;
extern zv::Guarded<std::optional<std::string>> user;

// --- flags and counters ---------------------------------------------------
extern std::atomic<bool> already_seen_runconfig_info;  // false
extern std::atomic<int> globalexitstatus;              // 0
extern std::atomic<int> passnum;                       // 0
// The process's own write permission; an area's databases add their own
// (AreaState::db_write_access, see db_write_allowed).
extern std::atomic<bool> db_write_access;         // true
extern std::atomic<std::int64_t> max_cache_size;  // 0
extern std::atomic<bool> time_to_exit;            // false
extern std::atomic<bool> received_response;       // false
extern std::atomic<bool> server_run;              // true
// Whole seconds of the last database request a server served; the start-up
// time until then.
extern std::atomic<std::int64_t> last_db_access;

extern zv::Guarded<std::optional<std::string>> alt_log_file;
extern zv::Guarded<std::optional<std::string>> my_client_signature;

struct ServerAddress {
  std::string host;
  int port = 0;
  bool operator==(const ServerAddress&) const = default;
};
// The running server's address, nothing until it listens.
extern zv::Guarded<std::optional<ServerAddress>> server_info;
// The run id a server process serves.
extern zv::Guarded<std::optional<int>> run_id;

// --- tables ---------------------------------------------------------------
// Test name to true once its metadata was refreshed in this process.
extern zv::Guarded<std::unordered_map<std::string, bool>> test_meta_updated;

// Run id to (first counted write in whole seconds, writes counted).
struct WriteFrequency {
  std::int64_t start = 0;
  std::int64_t count = 0;
};
extern zv::Guarded<std::unordered_map<int, WriteFrequency>> write_frequency;

// Key text to the whole second it last got permission to print.
extern zv::Guarded<std::unordered_map<std::string, std::int64_t>> denoise;

// "run-id=R command" to (number of calls, total duration). Guarded by
// db_stats_mutex.
struct DbStat {
  std::int64_t count = 0;
  double total = 0;
};
extern std::mutex db_stats_mutex;
extern std::unordered_map<std::string, DbStat> db_stats;

// Taken by the table copies of the write-back.
extern std::mutex db_sync_mutex;

// Runs (0 for the main database) whose databases this process used
// in-process. Guarded by db_multi_sync_mutex, which the remote layer also
// takes when it discards old connections.
extern std::mutex db_multi_sync_mutex;
extern std::map<int, zv::Value> db_local_sync;

// The database-access flag; use db_block_further_queries/db_access_allowed.
extern std::mutex db_access_mutex;
extern bool db_access_allowed_;

// Client signature to the whole second of its last successful login.
extern zv::Guarded<std::unordered_map<std::string, std::int64_t>> logged_in_clients;
// Run id to the whole second of the last server start made for it here.
extern zv::Guarded<std::unordered_map<int, std::int64_t>> server_kind_run;

// The caches that clear_caches replaces (with each area's key names,
// AreaState::keys).
extern zv::Guarded<std::unordered_map<std::string, zv::Value>> target;
extern zv::Guarded<std::unordered_map<int, std::vector<std::string>>> keyvals;
// Test name to its top-level test path, nothing counting as absent.
extern zv::Guarded<std::unordered_map<std::string, std::optional<std::string>>> toptest_paths;
// Run id to key name to key value.
extern zv::Guarded<std::unordered_map<int, std::map<std::string, std::string>>> env_vars_by_run_id;

// --- what the process learns of one area ------------------------------------
// Kept apart per area, by the area's absolute top path, so that a process
// holding two areas never reads or writes one area's files through what it
// learnt of the other.
struct AreaState {
  // Cleared when one of the area's existing database files may not be written.
  std::atomic<bool> db_write_access{true};
  // The area's key names.
  zv::Guarded<std::vector<std::string>> keys;
  // Test name to its parsed configuration (null: the test has none readable).
  zv::Guarded<std::unordered_map<std::string, std::shared_ptr<configf::ConfigTable>>> testconfigs;
};
// The area's absolute top path, the key of its state.
std::string area_key(const zelvar::area& area);
// The area's state, made empty on first use; kept for the life of the process.
std::shared_ptr<AreaState> area_state(const zelvar::area& area);
// Whether the process may write the databases of the area (of the process
// alone when no area is given).
bool db_write_allowed(const zelvar::area* area);
// An existing database file of the area may not be written.
void db_write_denied(const zelvar::area& area);

// Key: the list (run id, waitons, reference item path, mode), compared by
// structure. Entry: when it was stored, in seconds, and the result.
struct PreReqsEntry {
  std::int64_t time = 0;
  zv::Value result;
};
extern zv::Guarded<std::unordered_map<zv::Value, PreReqsEntry, zv::ValueHash>> pre_reqs_met_cache;

// The string store's command procedure (command, value); empty until set.
// Its value and result are a wire value or, for setdb and getdb, the open
// store itself.
using SdbDatum = std::variant<zv::Value, std::shared_ptr<zv::sqlite::Connection>>;
using SdbQry = std::function<SdbDatum(const std::string& command, const SdbDatum& value)>;
extern zv::Guarded<SdbQry> sdb_qry;

// Replaces target, every area's keys, keyvals, toptest_paths and
// env_vars_by_run_id by empty tables; the other caches are kept.
void clear_caches();

// Both hold db_access_mutex only for the flag itself.
void db_block_further_queries();
bool db_access_allowed();

// --- remote-connection registry ---------------------------------------------
// The process's default table (run id to connection record). Reach it only
// through the functions below: they hold the registry lock, for this table
// and for an area's own.
extern RemoteTable runremote;

// A null `remote` stands for runremote.
std::shared_ptr<void> get_remote(const std::shared_ptr<RemoteTable>& remote, int run_id);
void set_remote(const std::shared_ptr<RemoteTable>& remote, int run_id,
                std::shared_ptr<void> connection);
void del_remote(const std::shared_ptr<RemoteTable>& remote, int run_id);
std::vector<int> get_remote_all(const std::shared_ptr<RemoteTable>& remote);

// --- standard states and statuses -----------------------------------------
inline constexpr std::array<std::pair<int, std::string_view>, 9> std_states{{
    {0, "COMPLETED"},
    {1, "NOT_STARTED"},
    {2, "RUNNING"},
    {3, "REMOTEHOSTSTART"},
    {4, "LAUNCHED"},
    {5, "KILLED"},
    {6, "KILLREQ"},
    {7, "STUCK"},
    {8, "ARCHIVED"},
}};
inline constexpr std::array<std::pair<int, std::string_view>, 10> std_statuses{{
    {0, "PASS"},
    {1, "WARN"},
    {2, "FAIL"},
    {3, "CHECK"},
    {4, "n/a"},
    {5, "WAIVED"},
    {6, "SKIP"},
    {7, "DELETED"},
    {8, "STUCK/DEAD"},
    {9, "ABORT"},
}};
// States in which a test cannot run (symbols in the printed notation).
inline constexpr std::array<std::string_view, 7> cant_run_states_sym{
    "COMPLETED", "KILLED", "WAIVED", "UNKNOWN", "INCOMPLETE", "ABORT", "ARCHIVED"};

// --- version and identity ---------------------------------------------------
inline constexpr double zelvar_version = 1.6014;
// The version as text: "1.6014".
std::string zelvar_version_text();
// The version, "-", and the first four characters of the build's revision.
std::string version_signature();
// [setup] testsuite, else the last component of the area's path.
std::string get_testsuite_name(const zelvar::area& area);

// --- small lookup helpers ---------------------------------------------------
// The command-line option's value, else default_.
std::string get_with_default(const std::string& option, const std::string& default_);
// The second element of the first entry of `list` whose first element equals
// `key`; nothing (or default_) when there is none. Entries too short to hold
// a value are passed over.
std::optional<zv::Value> assoc_default(const zv::Value& key, const zv::Value& list);
zv::Value assoc_default(const zv::Value& key, const zv::Value& list, const zv::Value& default_);
// Colour name for a status (exact, case-sensitive).
std::string get_color_from_status(std::string_view status);

}  // namespace common
