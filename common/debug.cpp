/*
 * Decides which diagnostics are printed and where they go. A line passes debug_mode, which
 * compares its level with the process verbosity, and then reaches emit, which hands it to the
 * event log hook or writes it to standard error. setup derives the verbosity from the command line
 * or the environment, so lines printed before it runs are judged by the initial level 1. Two
 * filters for repeated messages keep their own tables: one remembers whole lines, the other the
 * time a key last passed.
 */
#include "common/debug.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "common/args.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/guarded.hpp"

namespace debug {

namespace {
// Guards the three variables below. Readers share it and the setters take it exclusively.
std::shared_mutex verbosity_mutex;
Level current_verbosity = 1;
bool logging_on = false;
std::function<void(const std::string&)> log_event_hook;
}  // namespace

std::string Level::display() const {
  if (!is_list) return std::to_string(number());
  std::string s = "(";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(levels[i]);
  }
  return s + ")";
}

// The comma form is what calc_verbosity parses, so a list such as 1,4 survives the trip through
// the environment; the display form (1 4) would not split at commas.
std::string Level::env_text() const {
  if (!is_list) return std::to_string(number());
  std::string s;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(levels[i]);
  }
  return s;
}

Level verbosity() {
  std::shared_lock lock(verbosity_mutex);
  return current_verbosity;
}

void set_verbosity(Level v) {
  std::unique_lock lock(verbosity_mutex);
  current_verbosity = std::move(v);
}

bool logging() {
  std::shared_lock lock(verbosity_mutex);
  return logging_on;
}

void set_logging(bool on) {
  std::unique_lock lock(verbosity_mutex);
  logging_on = on;
}

void set_log_event_hook(std::function<void(const std::string&)> hook) {
  std::unique_lock lock(verbosity_mutex);
  log_event_hook = std::move(hook);
}

// Two numbers compare by order, but as soon as either side is a list only equality counts.
// Verbosity 3 enables level 2; verbosity (1 4) enables 4 but not 2; level (1 4) under verbosity 3
// stays off, since 3 is not in the list.
bool debug_mode(const Level& level) {
  std::shared_lock lock(verbosity_mutex);
  // A reference, not a copy, so the lock must be held until the comparison is done.
  const Level& v = current_verbosity;
  auto in = [](const std::vector<int>& l, int x) {
    for (int y : l)
      if (y == x) return true;
    return false;
  };
  if (!v.is_list && !level.is_list) return level.number() <= v.number();
  if (v.is_list && !level.is_list) return in(v.levels, level.number());
  if (v.is_list && level.is_list) {
    for (int x : level.levels)
      if (in(v.levels, x)) return true;
    return false;
  }
  return in(level.levels, v.number());
}

void append_display(std::string& out, std::string_view s) { out.append(s); }
void append_display(std::string& out, long long n) { out += std::to_string(n); }
void append_display(std::string& out, unsigned long long n) { out += std::to_string(n); }
void append_display(std::string& out, double d) { out += zv::format_real(d); }
void append_display(std::string& out, const zv::Value& v) { out += v.display(); }

std::string info_text(const Level& level, const std::string& text) {
  return "INFO: (" + level.display() + ") " + text;
}

void emit(std::string line) {
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock and called after its release, so a hook that itself prints
    // or changes these settings does not deadlock. With logging on but no hook set, the line still
    // goes to standard error.
    std::shared_lock lock(verbosity_mutex);
    if (logging_on) hook = log_event_hook;
  }
  if (hook) {
    hook(line);
    return;
  }
  line += '\n';
  // One write per line, so that the lines of different threads stay whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Level calc_verbosity(const std::optional<std::string>& setting) {
  if (!setting) {
    if (args::get_arg("-v")) return 2;
    if (args::get_arg("-q")) return 0;
    return 1;
  }
  std::vector<int> nums;
  std::size_t pos = 0;
  const std::string& s = *setting;
  // Splits at commas: "1,4" gives the pieces at 0 and 2, then pos becomes 4, past the size 3, and
  // the loop ends. Empty pieces are skipped.
  while (pos <= s.size()) {
    std::size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    std::string piece = s.substr(pos, comma - pos);
    if (!piece.empty()) {
      // The whole piece must be one number: "3x" and "3 4" are not.
      try {
        auto vals = zv::read_all(piece);
        if (vals.size() == 1 && vals.front().is_number()) {
          double d = vals.front().as_real();
          // Converting a double outside the int range is undefined, hence the finite test and the
          // clamp first. Fractions are cut off: 2.7 becomes 2.
          if (std::isfinite(d)) nums.push_back(static_cast<int>(std::clamp(d, -1e9, 1e9)));
        }
      } catch (const zv::ReadError&) {
      }
    }
    pos = comma + 1;
  }
  // Only two or more numbers make a list; a single one keeps the "every level up to it" meaning. A
  // setting without a usable number gives 1, whatever -v or -q say.
  if (nums.size() >= 2) return Level::list(nums);
  if (nums.size() == 1) return nums.front();
  return 1;
}

bool check_verbosity(const Level&, const std::string&) {
  // A Level is always a number or a list.
  return true;
}

bool check_verbosity(const zv::Value& verbosity, const std::string& text) {
  if (verbosity.is_number() || verbosity.is_list()) return true;
  std::string line = "ERROR: Invalid debug value \"" + text + "\"\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return false;
}

void setup() {
  auto opt = args::get_arg("-debug");
  std::optional<std::string> env = zv::env::get("ZV_DEBUG_MODE");
  std::optional<std::string> setting = opt ? opt : env;
  Level v = calc_verbosity(setting);
  set_verbosity(v);
  check_verbosity(v, setting.value_or(""));
  // An inherited value is left as it stands unless -debug overrides it.
  if (opt || !env) zv::env::set("ZV_DEBUG_MODE", v.env_text());
}

namespace {
zv::Guarded<std::set<std::string>> printed_once;
}  // namespace

void print_once(const Level& level, const std::string& line) {
  // insert reports true only for a new line, so testing and recording are one step. The level is
  // not part of the key.
  if (printed_once.with([&](auto& s) { return s.insert(line).second; })) print(level, line);
}

void forget_printed_once() { printed_once.set({}); }

}  // namespace debug

namespace common {

// The time is stored only when the answer is true, so suppressed calls do not prolong the silence.
// With interval 60 and a message passed at 1000, a call at 1060 is refused and one at 1061 passes.
// Keys are joined with "-", so "a", "b" and "a-b" share an entry.
bool low_noise_print(int interval, const std::vector<std::string>& keys) {
  std::string key;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) key += '-';
    key += keys[i];
  }
  std::int64_t now = zv::clock::now_seconds();
  auto table = denoise.lock();
  auto it = table->find(key);
  std::int64_t last = it == table->end() ? 0 : it->second;
  if (now - last > interval) {
    (*table)[key] = now;
    return true;
  }
  return false;
}

}  // namespace common
