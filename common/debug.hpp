// Debug printing: every diagnostic of the system goes through debug::print
// and debug::print_info with a verbosity level. A line is formatted only when
// its level is enabled.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/value.hpp"

namespace debug {

// A verbosity or a print level: one number (enables every level up to it, as
// a verbosity) or a list of numbers (exactly those).
struct Level {
  bool is_list = false;
  int single = 0;           // the number when !is_list
  std::vector<int> levels;  // the numbers when is_list

  // Implicit, so that print(2, ...) reads naturally; no allocation for a number.
  Level(int n) : single(n) {}
  Level(std::initializer_list<int> l) : is_list(true), levels(l) {}
  static Level list(std::vector<int> l) {
    Level v(0);
    v.is_list = true;
    v.levels = std::move(l);
    return v;
  }
  int number() const { return is_list ? (levels.empty() ? 0 : levels.front()) : single; }
  // Display form: 3, or (1 4).
  std::string display() const;
  // As ZV_DEBUG_MODE holds it: 3, or 1,4.
  std::string env_text() const;
  bool operator==(const Level&) const = default;
};

// The process's verbosity (*verbosity*), 1 at start-up. Thread-safe.
Level verbosity();
void set_verbosity(Level v);
// *logging*: while true, debug output goes to the event log hook.
bool logging();
void set_logging(bool on);
// Where output goes while logging is on (the run database's event log).
// seam: debug::set_log_event_hook
void set_log_event_hook(std::function<void(const std::string&)> hook);

// debug:debug-mode
bool debug_mode(const Level& level);

// Appends the display form of one part.
void append_display(std::string& out, std::string_view s);
inline void append_display(std::string& out, const char* s) { out += s; }
inline void append_display(std::string& out, const std::string& s) { out += s; }
inline void append_display(std::string& out, char c) { out += c; }
inline void append_display(std::string& out, bool b) { out += b ? "#t" : "#f"; }
void append_display(std::string& out, long long n);
void append_display(std::string& out, unsigned long long n);
void append_display(std::string& out, double d);
void append_display(std::string& out, const zv::Value& v);
inline void append_display(std::string& out, const Level& l) { out += l.display(); }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void append_display(std::string& out,
                                                                               T n) {
  if constexpr (std::is_signed_v<T>)
    append_display(out, static_cast<long long>(n));
  else
    append_display(out, static_cast<unsigned long long>(n));
}
inline void append_display(std::string& out, float f) { append_display(out, double(f)); }
template <class T>
void append_display(std::string& out, const std::vector<T>& v);
template <class T>
void append_display(std::string& out, const std::optional<T>& o) {
  if (o)
    append_display(out, *o);
  else
    out += "#f";
}
template <class T>
void append_display(std::string& out, const std::vector<T>& v) {
  out += '(';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    append_display(out, v[i]);
  }
  out += ')';
}

template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string s;
  (append_display(s, parts), ...);
  return s;
}

// Writes an assembled line (the parts without the newline).
void emit(std::string line);
// The event-log text of print_info: "INFO: (level) text".
std::string info_text(const Level& level, const std::string& text);

// debug:print
template <class... Parts>
void print(const Level& level, const Parts&... parts) {
  if (!debug_mode(level)) return;
  emit(concat(parts...));
}

// debug:print-info
template <class... Parts>
void print_info(const Level& level, const Parts&... parts) {
  if (!debug_mode(level)) return;
  emit(info_text(level, concat(parts...)));
}

// Prints the line at the level the first time this process prints it: a
// warning about a setting that every test and pass reads again.
void print_once(const Level& level, const std::string& line);
// For a fresh start of the run's state: every line may be printed again.
void forget_printed_once();

// Prints the line at level 0 and ends the process through the one fatal
// path: throws zv::Fatal with the line and status 1 (a program's main exits
// with it; a server thread catches it per request).
template <class... Parts>
[[noreturn]] void fatal(const Parts&... parts) {
  std::string line = concat(parts...);
  if (debug_mode(0)) emit(line);
  throw zv::Fatal(line, 1);
}

// debug:calc-verbosity of a setting: a text such as "3" or "1,4"; nothing
// means no setting (then -v gives 2, -q 0, else 1).
Level calc_verbosity(const std::optional<std::string>& setting);
// debug:check-verbosity: true for a number or a list; otherwise prints
// ERROR: Invalid debug value "text" on standard output and gives false.
bool check_verbosity(const Level& verbosity, const std::string& text);
bool check_verbosity(const zv::Value& verbosity, const std::string& text);
// debug:setup: verbosity from -debug, else ZV_DEBUG_MODE; exported to children.
void setup();

}  // namespace debug

namespace common {
// common:low-noise-print: true when the message named by the keys may be
// printed now (more than `interval` seconds after it last was).
bool low_noise_print(int interval, const std::vector<std::string>& keys);
template <class... Keys>
bool low_noise_print(int interval, const Keys&... keys) {
  return low_noise_print(interval, std::vector<std::string>{debug::concat(keys)...});
}
}  // namespace common
