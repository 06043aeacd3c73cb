// The per-user port registry: one small SQLite file per user in the
// temporary directory, shared by all of that user's server processes on the
// host. Each operation opens it, does its work and closes it again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace portlogger {

using Connection = db::Connection;

inline constexpr int busy_timeout_ms = 136000;
inline constexpr int default_lowport = 32768;

// The directory that holds the registry: the system's temporary directory
// ($TMPDIR, else "/tmp") unless set; tests point it at a directory of their own. nullopt restores
// the default.
// test seam: portlogger::set_registry_dir
void set_registry_dir(std::optional<std::string> dir);
std::string registry_dir();
// <dir>/.<login name>-portlogger.db
std::string registry_path();

// portlogger:open-db: checks that the file and its journal are regular files
// of this user (creating the file with mode 0600 when missing), waits for the
// journal, starts afresh when it stays, and opens the file without following
// links. Throws on any failure.
db::ConnPtr open_db(const std::string& fname, const zelvar::area* area);

// Runs body with an open registry. On an error prints the failure block,
// deletes the registry and gives false.
bool open_run_close_call(std::string_view proc_name, std::string_view args_text,
                         const zelvar::area* area, const std::function<void(Connection&)>& body);

std::string printed_arg(const zelvar::area* area);
std::string printed_arg(const std::string& s);
std::string printed_arg(const char* s);
std::string printed_arg(long long n);
inline std::string printed_arg(int n) { return printed_arg(static_cast<long long>(n)); }

// portlogger:open-run-close: proc(handle, args...) on the registry of this
// user. Nothing after an error (never a value a caller could take for a
// port); for a procedure without a result, whether it ran.
template <class F, class... A>
auto open_run_close(std::string_view proc_name, F&& proc, const zelvar::area* area, A&&... args) {
  using R = std::invoke_result_t<F&, Connection&, A&...>;
  std::string args_text = "(";
  ((args_text += (args_text.size() > 1 ? " " : "") + printed_arg(args)), ...);
  args_text += ")";
  if constexpr (std::is_void_v<R>) {
    return open_run_close_call(proc_name, args_text, area,
                               [&](Connection& c) { proc(c, args...); });
  } else {
    std::optional<R> out;
    open_run_close_call(proc_name, args_text, area,
                        [&](Connection& c) { out.emplace(proc(c, args...)); });
    return out;
  }
}

// portlogger:take-port: "taken", "already-taken", "failed" or "error".
std::string take_port(Connection& db, int port);
// portlogger:get-prev-used-port: the lowest released port.
std::optional<int> get_prev_used_port(Connection& db);
// portlogger:find-port: a released port, else a draw from [server] lowport
// to 63999; taken in the registry and returned whatever take_port says.
int find_port(Connection& db, const zelvar::area* area);
// portlogger:set-port, portlogger:set-failed: change an existing row only.
void set_port(Connection& db, int port, const std::string& state);
void set_failed(Connection& db, int port);

// portlogger:main: take PORT, set PORT STATE, failed PORT. Nothing for any
// other command, too few arguments or a port that is not a number.
std::optional<std::string> main(const std::vector<std::string>& args);

}  // namespace portlogger
