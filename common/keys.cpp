/*
 * Takes targets such as "a/b" apart, pairs the parts with the configured keys, and checks names
 * that will become table columns or directories. One splitter works in two modes: pairing drops
 * empty pieces, while the path and current-target checks keep them so that they can be refused.
 * Applying a target changes the process environment and an option table, but only after the part
 * count has been checked. Separate helpers match names against pattern lists and list the run
 * configuration's targets.
 */
#include "common/keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "platform/env.hpp"
#include "platform/regex.hpp"

namespace {

// Cuts at every "/"; `keep_empty` keeps the empty pieces.
std::vector<std::string> split_target(std::string_view target, bool keep_empty) {
  // "a//b/" gives "a", "b" when empty pieces are dropped and "a", "", "b", "" when they are kept.
  // An empty target gives no piece or one empty piece.
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = target.find('/', pos);
    std::string_view piece =
        target.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (keep_empty || !piece.empty()) parts.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

}  // namespace

namespace keys {

namespace {

// Compares plain ASCII ranges, so the locale cannot widen what counts as a letter.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_key_name(std::string_view name) {
  if (name.empty() || is_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

// Table order must be kept, since target parts are matched to keys by position.
KeyList config_get_fields(const configf::ConfigTable& confdat) {
  KeyList keys;
  auto entries = confdat.section("fields");
  if (!entries) return keys;
  for (const auto& [name, value] : *entries) {
    if (!is_valid_key_name(name)) {
      debug::fatal("ERROR: your key cannot be named \"", name,
                   "\", a key name is made of letters, digits and _ and does not start with a "
                   "digit; fix the [fields] section of your configuration");
    }
    keys.push_back(name);
  }
  return keys;
}

std::string keys_to_keystr(const KeyList& keys) {
  std::string s;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ',';
    s += keys[i];
  }
  return s;
}

// Dropping empty pieces closes gaps: for keys A, B and C, "x//y" gives A=x, B=y and C="", not an
// empty B.
KeyValList target_to_keyval(const KeyList& keys, std::string_view target) {
  auto parts = split_target(target, false);
  KeyValList keyvals;
  keyvals.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    keyvals.emplace_back(keys[i], i < parts.size() ? parts[i] : std::string());
  return keyvals;
}

bool target_fits_keys(const KeyList& keys, std::string_view target) {
  // Counts without the empty pieces, so "x//y" fits two keys.
  if (split_target(target, false).size() == keys.size()) return true;
  debug::print(0, "ERROR: wrong number of values in ", target, ", should match ", keys);
  return false;
}

bool target_set_args(const KeyList& keys, std::string_view target, args::ArgTable* table) {
  // Must come before the loop: it keeps a misfit target from being half applied and guarantees
  // that parts[i] exists for each key.
  if (!target_fits_keys(keys, target)) return false;
  auto parts = split_target(target, false);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Key A with part x sets the variable A and the option ":A". A variable that cannot be set is
    // reported, but the option is still stored and the result stays true.
    if (!zv::env::set(keys[i], parts[i]))
      debug::print(0, "ERROR: bad value for setenv, key=", keys[i], ", value=", parts[i]);
    if (table)
      (*table)[":" + keys[i]] = args::ArgValue{parts[i], false};
    else
      args::set_arg(":" + keys[i], parts[i]);
  }
  return true;
}

bool is_path_part(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set; without it the view would end after
  // "/".
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool check_run_path_parts(std::string_view target, std::string_view runname) {
  // Keeps empty pieces, so "a//b", "/a" and "" are refused here, although target_fits_keys accepts
  // the first for two keys.
  for (const auto& part : split_target(target, true)) {
    if (!is_path_part(part)) {
      debug::print(0, "ERROR: the target ", std::string(target), " has the part \"", part,
                   "\", which cannot name a directory of the run");
      return false;
    }
  }
  if (!is_path_part(runname)) {
    debug::print(0, "ERROR: the run name \"", std::string(runname),
                 "\" cannot name a directory of the run");
    return false;
  }
  return true;
}

bool patt_list_match(const std::optional<std::string>& item,
                     const std::optional<std::string>& patterns) {
  debug::print_info(8, "patt-list-match item=", item, " patts=", patterns);
  // A missing pattern list matches everything, but an empty one matches nothing, because its empty
  // piece is skipped below.
  if (!item || !patterns) return true;
  bool matched = false;
  std::size_t pos = 0;
  const std::string& patts = *patterns;
  // The last piece sets pos to one past the size, which ends the loop; "<=" also covers a trailing
  // comma, whose empty piece is skipped.
  while (pos <= patts.size()) {
    std::size_t comma = patts.find(',', pos);
    if (comma == std::string::npos) comma = patts.size();
    std::string piece = patts.substr(pos, comma - pos);
    pos = comma + 1;
    if (piece.empty()) continue;
    std::string modpatt;
    // Only "%" is translated, so "a%" becomes "a.*"; other characters keep their regular
    // expression meaning, and a "." matches any character.
    for (char c : piece) {
      if (c == '%')
        modpatt += ".*";
      else
        modpatt += c;
    }
    debug::print(10, "patt ", piece, " modpatt ", modpatt);
    try {
      // A malformed piece is reported and passed over, so the other pieces still count.
      if (zv::regex::Pattern::get(modpatt).matches(*item)) matched = true;
    } catch (const zv::regex::Error& e) {
      debug::print(0, "ERROR: bad pattern \"", piece, "\" in \"", patts, "\": ", e.what());
    }
  }
  return matched;
}

bool args_defined(const std::vector<std::string>& names) {
  bool found = false;
  for (const auto& n : names)
    if (args::get_arg(n)) found = true;
  return found;
}

}  // namespace keys

namespace common {

namespace {

// The first source that is set decides. checked_target does not try the next one when its text is
// invalid, so a bad -reqtarg hides a good -target.
std::optional<std::string> current_target_text() {
  if (auto t = args::get_arg("-reqtarg")) return t;
  if (auto t = args::get_arg("-target")) return t;
  if (auto env = zv::env::get("ZV_TARGET")) return env;
  return std::nullopt;
}

// The target text with its strict split, or nothing when absent or invalid.
std::optional<std::pair<std::string, std::vector<std::string>>> checked_target() {
  auto target = current_target_text();
  if (!target) return std::nullopt;
  // Keeps empty pieces so that "a//b", "/a", "a/" and "" are refused instead of being closed up
  // into a shorter target.
  auto parts = split_target(*target, true);
  bool valid = !parts.empty() && std::none_of(parts.begin(), parts.end(),
                                              [](const std::string& p) { return p.empty(); });
  if (!valid) {
    debug::print(0, "ERROR: Invalid target, spaces or blanks not allowed \"", *target, "\"");
    return std::nullopt;
  }
  return std::pair{*target, std::move(parts)};
}

}  // namespace

std::optional<std::string> args_get_target() {
  auto t = checked_target();
  if (!t) return std::nullopt;
  return t->first;
}

std::optional<std::vector<std::string>> args_get_target_split() {
  auto t = checked_target();
  if (!t) return std::nullopt;
  return std::move(t->second);
}

std::vector<std::string> get_runconfig_targets(const configf::ConfigTable* table) {
  std::vector<std::string> names;
  if (table) {
    names = table->section_names();
  } else if (auto read =
                 configf::read_config("runconfigs.config", nullptr, configf::AllowSystem::yes)) {
    names = read->section_names();
  }
  // Sorts a copy of the names, leaving the table's own order alone. When the file cannot be read
  // the list is empty.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace common
