/*
 * Splits a command line into options with values, bare switches and remaining words, and keeps the
 * options in a table that the rest of the process can query. get_args fills either the caller's
 * table or the process-wide one, and the look-up functions read from the latter unless given a
 * table. Two mutexes guard the process table and the usage hook separately. Errors go through
 * usage, which calls the hook if one is set and otherwise prints the help and throws.
 */
#include "common/args.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/debug.hpp"
#include "common/program.hpp"
#include "common/utils.hpp"
#include "platform/fatal.hpp"
#include "platform/value.hpp"

namespace args {

namespace {
std::mutex table_mutex;
ArgTable process_table;  // args:arg-hash
std::mutex hook_mutex;
UsageHook usage_hook;

bool contains(const std::vector<std::string>& l, const std::string& w) {
  for (const auto& x : l)
    if (x == w) return true;
  return false;
}
}  // namespace

// Returns a copy taken under the lock, so a caller can walk it freely but does not see later
// changes.
ArgTable arg_hash() {
  std::lock_guard lock(table_mutex);
  return process_table;
}

void clear_arg_hash() {
  std::lock_guard lock(table_mutex);
  process_table.clear();
}

void set_arg(const std::string& option, const std::string& value) {
  std::lock_guard lock(table_mutex);
  process_table[option] = ArgValue{value, false};
}

std::optional<std::vector<std::string>> get_args(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& params,
                                                 const std::vector<std::string>& switches,
                                                 ArgTable* table, std::optional<int> num_needed) {
  if (!argv.empty()) program::set_name(argv.front());
  // Without num_needed the threshold is 2 words, so a bare program name gives an empty list and
  // records nothing.
  std::size_t needed = static_cast<std::size_t>(num_needed.value_or(0) + 2);
  if (argv.size() < needed) {
    if (num_needed.value_or(0) >= 1) {
      usage("No arguments provided");
      // Reached only when a usage hook returns; without a hook, usage throws.
      return std::nullopt;
    }
    return std::vector<std::string>{};
  }
  // The process table is locked for each entry, not for the whole parse. A caller's table is
  // written without a lock. A repeated option keeps its last value.
  auto record = [&](const std::string& key, ArgValue v) {
    if (table) {
      (*table)[key] = std::move(v);
    } else {
      std::lock_guard lock(table_mutex);
      process_table[key] = std::move(v);
    }
  };
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // A param takes the next word whatever it looks like: with "-a" a param, "-a -b" stores "-b"
    // as its value. A word in both lists counts as a param. Options recorded before an error stay
    // in the table.
    if (contains(params, w)) {
      if (i + 1 >= argv.size()) {
        usage("param given without argument " + w);
        return std::nullopt;
      }
      record(w, ArgValue{argv[i + 1], false});
      ++i;
    } else if (contains(switches, w)) {
      record(w, ArgValue{"#t", true});
    } else {
      rest.push_back(w);
    }
  }
  return rest;
}

std::optional<std::string> get_arg_from(const ArgTable& table, const std::string& option) {
  auto it = table.find(option);
  if (it == table.end()) return std::nullopt;
  return it->second.text;
}

std::string get_arg_from(const ArgTable& table, const std::string& option,
                         const std::string& default_) {
  return get_arg_from(table, option).value_or(default_);
}

std::optional<std::string> get_arg(const std::string& option) {
  std::lock_guard lock(table_mutex);
  return get_arg_from(process_table, option);
}

std::string get_arg(const std::string& option, const std::string& default_) {
  return get_arg(option).value_or(default_);
}

// True for a switch, stored as "#t", and also for a param whose value is empty.
bool has_arg(const std::string& option) { return get_arg(option).has_value(); }

void set_usage_hook(UsageHook hook) {
  std::lock_guard lock(hook_mutex);
  usage_hook = std::move(hook);
}

void reset_usage_hook() { set_usage_hook(nullptr); }

bool usage(const std::string& message) {
  UsageHook hook;
  {
    std::lock_guard lock(hook_mutex);
    // The hook is copied and then called without the lock, so it may itself set or reset the hook
    // without a deadlock.
    hook = usage_hook;
  }
  if (hook) return hook(message);
  if (!message.empty()) std::printf("ERROR: %s\n", message.c_str());
  if (auto h = program::help()) std::printf("%s\n", h->c_str());
  std::printf("Usage: %s ... \n", program::name().c_str());
  std::fflush(stdout);
  // Asked-for help is a success; a usage error is not.
  throw zv::Fatal(message.empty() ? "usage" : "ERROR: " + message, message.empty() ? 0 : 1);
}

void print_args(const std::vector<std::string>& rest, const ArgTable& table) {
  zv::ValueList l;
  for (const auto& r : rest) l.emplace_back(r);
  std::string out = "ARGS: " + zv::Value::list(l).display() + "\n";
  for (const auto& [k, v] : table) out += "   " + k + "   " + v.text + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

int override_timeout_ms(int default_ms) {
  auto v = get_arg("-override-timeout");
  if (!v) return default_ms;
  auto n = common::text_to_number(*v);
  const double ms = n ? n->as_real() : -1;
  // Text that is no number, a negative value, NaN and infinity fall back to the default with a
  // warning; 0 is accepted.
  if (!n || !std::isfinite(ms) || ms < 0) {
    debug::print(0, "WARNING: -override-timeout \"", *v,
                 "\" is not a number of milliseconds, using ", default_ms);
    return default_ms;
  }
  // Larger values are capped first, since converting a double outside the range of int is
  // undefined. Fractions are cut off: 1500.9 gives 1500.
  return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

}  // namespace args
