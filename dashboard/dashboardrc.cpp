/*
 * Runs the user's .dashboardrc as Scheme and carries settings between it and the dashboard's C++
 * variables. Loading defines Scheme copies of the current settings, runs the file, then reads the
 * copies back, keeping the old value where the new one is unsuitable. Procedures registered here
 * let Scheme code call dashboard functions, and those that use the sort index synchronise it while
 * the file runs. The file may also fill *updaters*, which call_tab_updater consults later.
 */
#include "dashboard/dashboardrc.hpp"

#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "common/debug.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/refresh.hpp"
#include "dashboard/state.hpp"
#include "platform/procedures.hpp"
#include "platform/scheme.hpp"

namespace dashboard {

namespace {

// The variables exist in Scheme once a file was found.
std::atomic<bool> bridged{false};
// While the file runs, Scheme holds the sort index: the procedures that read
// or change it take it from there and give it back.
std::atomic<bool> loading{false};

std::string scheme_bool(bool b) { return b ? "#t" : "#f"; }

// The upper bound keeps the later cast to int from losing anything.
bool whole_at_least_1(const zv::Value& v) {
  return v.is_integer() && v.as_integer() >= 1 && v.as_integer() <= INT_MAX;
}
bool sort_index(const zv::Value& v) {
  return v.is_integer() && v.as_integer() >= 0 && v.as_integer() <= 5;
}

// A failure is printed but not passed on, so the caller's following steps still run.
void eval_quietly(const std::string& text) {
  const zv::scheme::Result r = zv::scheme::eval_one(text);
  if (!r) debug::print(0, "ERROR: ", r.error);
}

// Lets a procedure see an assignment the file has just made to *tests-sort-reverse*. A value
// outside 0 to 5 is ignored here and the C++ one stays. Outside loading this does nothing, because
// the C++ variable is then the one in use.
void pull_sort_index() {
  if (!loading) return;
  const zv::scheme::Result r = zv::scheme::eval_one("*tests-sort-reverse*");
  if (r && r.value && sort_index(*r.value))
    tests_sort_reverse = static_cast<int>(r.value->as_integer());
}

// Without this, the read-back after the load would replace the new index with the stale Scheme
// copy.
void push_sort_index() {
  if (loading)
    eval_quietly("(set! *tests-sort-reverse* " + std::to_string(tests_sort_reverse) + ")");
}

// The order is pull, change, push: the step starts from the file's latest value and its result is
// visible to the next Scheme expression.
const zv::procs::Registrar reg_next_sort{"next-sort-option", [](const zv::procs::Args& a) {
                                           zv::procs::require_count(a, 0, 0);
                                           pull_sort_index();
                                           const int n = next_sort_option();
                                           push_sort_index();
                                           return zv::Value(static_cast<std::int64_t>(n));
                                         }};

// Gives a list of label, column and direction, with the column as a symbol. It changes nothing, so
// a pull without a push is enough.
const zv::procs::Registrar reg_curr_sort{
    "get-curr-sort", [](const zv::procs::Args& a) {
      zv::procs::require_count(a, 0, 0);
      pull_sort_index();
      const sort_option s = get_curr_sort();
      return zv::Value::list(
          {zv::Value(s.label), zv::Value::symbol(s.column), zv::Value(s.direction)});
    }};

const zv::procs::Registrar reg_mark{"mark-for-update", [](const zv::procs::Args& a) {
                                      zv::procs::require_count(a, 0, 0);
                                      mark_for_update();
                                      return zv::Value(true);
                                    }};

const zv::procs::Registrar reg_changed{"dashboard:been-changed", [](const zv::procs::Args& a) {
                                         zv::procs::require_count(a, 0, 0);
                                         return zv::Value(been_changed());
                                       }};

const zv::procs::Registrar reg_set_db_time{"dashboard:set-db-update-time",
                                           [](const zv::procs::Args& a) {
                                             zv::procs::require_count(a, 0, 0);
                                             set_db_update_time();
                                             return zv::Value(true);
                                           }};

// Reads a variable back; keeps `current` (after a WARNING) when the file
// left a value that `fits` refuses.
template <class T>
void take_back(const std::string& name, T& current,
               const std::function<bool(const zv::Value&)>& fits,
               const std::function<T(const zv::Value&)>& convert, const std::string& shown) {
  // The variable is evaluated by name, so an error here leaves current unchanged.
  const zv::scheme::Result r = zv::scheme::eval_one(name);
  if (!r) {
    debug::print(0, "ERROR: ", r.error);
    return;
  }
  // The check must come before convert, which assumes a value of the right type and range.
  if (r.value && fits(*r.value)) {
    current = convert(*r.value);
    return;
  }
  debug::print(0, "WARNING: .dashboardrc set ", name, " to ",
               r.value ? r.value->write() : r.display, ", keeping ", shown);
}

void take_back_number(const std::string& name, int& current,
                      const std::function<bool(const zv::Value&)>& fits) {
  // T is given explicitly because the compiler cannot deduce it from a lambda passed as a
  // std::function.
  take_back<int>(
      name, current, fits, [](const zv::Value& v) { return static_cast<int>(v.as_integer()); },
      std::to_string(current));
}

// Only a real boolean is accepted; a number such as 1 is refused with the warning, although Scheme
// treats it as true.
void take_back_flag(const std::string& name, bool& current) {
  take_back<bool>(
      name, current, [](const zv::Value& v) { return v.is_bool(); },
      [](const zv::Value& v) { return v.as_bool(); }, scheme_bool(current));
}

}  // namespace

// The three stages depend on their order: the definitions must exist before the file can assign to
// them, and the read-back must follow the load. Without a file nothing is defined and the C++
// settings stay as they are.
void load_dashboardrc(const std::string& home) {
  const std::string path = home + "/.dashboardrc";
  std::error_code ec;
  // With the error code argument a failed lookup does not throw; it counts as no file.
  if (!std::filesystem::exists(path, ec)) return;

  eval_quietly("(define *num-runs* " + std::to_string(num_runs) + ")");
  eval_quietly("(define *num-tests* " + std::to_string(num_tests) + ")");
  eval_quietly("(define *tests-sort-reverse* " + std::to_string(tests_sort_reverse) + ")");
  eval_quietly("(define *hide-empty-runs* " + scheme_bool(hide_empty_runs) + ")");
  eval_quietly("(define *hide-not-hide* " + scheme_bool(hide_not_hide) + ")");
  eval_quietly("(define *please-update-buttons* " + scheme_bool(please_update_buttons) + ")");
  // Each load starts with an empty table, so updaters from an earlier load do not carry over.
  eval_quietly("(define *updaters* (make-hash-table))");
  bridged = true;

  loading = true;
  const zv::scheme::Result r = zv::scheme::load(path);
  // Cleared before the read-back, from which point the C++ variables are again the ones the
  // procedures use.
  loading = false;
  if (!r) debug::print(0, "ERROR: problem in ", path, ": ", r.error);

  // Runs even after a failed load, so settings made before the error are not discarded.
  take_back_number("*num-runs*", num_runs, whole_at_least_1);
  take_back_number("*num-tests*", num_tests, whole_at_least_1);
  take_back_number("*tests-sort-reverse*", tests_sort_reverse, sort_index);
  take_back_flag("*hide-empty-runs*", hide_empty_runs);
  take_back_flag("*hide-not-hide*", hide_not_hide);
  take_back_flag("*please-update-buttons*", please_update_buttons);
}

// Returns true only when a procedure was stored under this tab number and ran; its own result is
// dropped in favour of #t. An error inside it becomes a runtime_error for the caller to handle.
bool call_tab_updater(int tab) {
  // Until a file has been found, *updaters* is not defined and looking it up would be an error.
  if (!bridged) return false;
  const zv::scheme::Result r = zv::scheme::apply_text(
      "(lambda (n) (let ((p (hash-ref *updaters* n #f))) (if (procedure? p) (begin (p) #t) #f)))",
      {zv::Value(static_cast<std::int64_t>(tab))});
  if (!r) throw std::runtime_error(r.error);
  return r.value && r.value->is_true();
}

// Only clears the flag: the Scheme variables and the settings already taken back remain, but tab
// updaters are no longer called.
void forget_dashboardrc() { bridged = false; }

}  // namespace dashboard
