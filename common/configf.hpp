// The configuration file reader: sections, key lines, continuation lines,
// lines joined by a trailing backslash, includes, reader settings, values
// taken from a command's output ([system ...]) and environment sections whose
// values are expanded by the shell and exported while the file is read.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/config_table.hpp"

namespace configf {

// The line kinds, tried in this order; each must match the whole line.
inline constexpr std::string_view comment_rx = R"(^\s*#.*)";
inline constexpr std::string_view blank_l_rx = R"(^\s*$)";
// configf:settings (1 setting name, 2 value)
inline constexpr std::string_view settings = R"(^\[configf:settings\s+(\S+)\s+(\S+)]\s*$)";
inline constexpr std::string_view include_rx = R"(^\[include\s+(.*)\]\s*$)";  // 1 file name
inline constexpr std::string_view section_rx = R"(^\[(.*)\]\s*$)";            // 1 section name
// 1 key, 2 command
inline constexpr std::string_view key_sys_pr = R"(^(\S+)\s+\[system\s+(\S+.*)\]\s*$)";
// 1 key, 3 value text (absent for a key alone)
inline constexpr std::string_view key_val_pr = R"(^(\S+)(\s+(.*)|())$)";
// 1 leading whitespace, 2 text
inline constexpr std::string_view cont_ln_rx = R"(^(\s+)(\S+.*)$)";

// What a read does with commands ([system ...] lines and the inline system
// and shell forms).
enum class AllowSystem {
  no,             // commands are not run; [system ...] lines are skipped
  yes,            // commands run while the file is read
  return_procs,   // [system ...] lines store deferred values
  return_string,  // [system ...] lines store their command text; no inline expansion
};
// The mode as the debug lines show it: #f, #t, return-procs, return-string.
std::string mode_text(AllowSystem mode);

// Reader settings (name to value), shared by a read and the files it
// includes. Only trim-trailing-spaces (default "no") changes reading.
using Settings = std::unordered_map<std::string, std::string>;

struct ReadOptions {
  // A regular expression; sections whose names it is found in are
  // environment sections.
  std::optional<std::string> environ_patt;
  // Where lines before the first section header go ("default" when unset).
  std::optional<std::string> curr_section;
  // The sections to keep; entries of the others are dropped.
  std::optional<std::vector<std::string>> sections;
  // The settings table; a fresh one per read when null.
  Settings* settings = nullptr;
};

// read-config: reads the file at path into ht (a new table when null) and
// returns that table; null, with no table made or changed, when no file
// exists at path. A file that exists but cannot be read throws
// std::system_error. A [system ...] command that fails ends the process
// with status 1.
std::shared_ptr<ConfigTable> read_config(const std::string& path, std::shared_ptr<ConfigTable> ht,
                                         AllowSystem allow_system, const ReadOptions& opts = {});
// The same into a table the caller holds; false when no file exists at path.
bool read_config_into(const std::string& path, ConfigTable& ht, AllowSystem allow_system,
                      const ReadOptions& opts = {});
// configf:read-file is a second name for read-config.
inline std::shared_ptr<ConfigTable> read_file(const std::string& path,
                                              std::shared_ptr<ConfigTable> ht,
                                              AllowSystem allow_system,
                                              const ReadOptions& opts = {}) {
  return read_config(path, std::move(ht), allow_system, opts);
}

// configf:read-line: the next logical line of p (backslash lines joined,
// inline forms expanded unless the mode is return_string, trailing
// whitespace trimmed when the settings ask for it); nothing at the end of
// the input.
std::optional<std::string> read_line(std::istream& p, ConfigTable& ht, AllowSystem allow_processing,
                                     const Settings& settings);

}  // namespace configf

namespace config {

// config:assoc-safe-add: alist without every entry of key, then (key val).
configf::EntryList assoc_safe_add(const configf::EntryList& alist, std::string_view key,
                                  configf::ConfigValue val);

// config:eval-string-in-environment: the first line that the shell's echo
// prints for str, the empty text when it prints none. The value is handed
// to the shell on purpose: environment sections are expanded that way.
std::string eval_string_in_environment(std::string_view str);

}  // namespace config
