// The scheduler's queue state and the small pure operations on it: picking
// the next test from the queue and the registration list, and sorting a
// test's unmet prerequisites (rows of the run's database, or names of
// tests that have no row yet) into the classes the scheduler decides on.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/utils.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"

namespace runs {

// --- the queue ----------------------------------------------------------------
using KeyQueue = std::deque<std::string>;

// One step of the scheduler: the key handled now, the keys queued behind
// it, the registration list (pre-registered tests waiting to be launched)
// and the keys set aside for another pass. A step's result is
// std::optional<QueueState>; nothing ends the loop.
struct QueueState {
  std::string hed;
  KeyQueue tal;
  KeyQueue reg;
  std::vector<std::string> reruns;
  bool operator==(const QueueState&) const = default;
};
using StepResult = std::optional<QueueState>;

// The registration list holds `reglen` keys or more.
bool is_regfull(const KeyQueue& reg, std::int64_t reglen);

// runs:queue-next-hed, -tal, -reg. The third argument is accepted and
// ignored. Needs tal or reg not empty (the head of an empty queue is the
// empty text). A full registration list that is empty (a capacity below 1)
// counts as not full, so that the head never comes from an empty list.
//   regfull:           first of reg | tal          | rest of reg
//   not full, tal ():  first of reg | rest of reg  | ()
//   not full:          first of tal | rest of tal  | reg
std::string queue_next_hed(const KeyQueue& tal, const KeyQueue& reg, std::int64_t n, bool regfull);
KeyQueue queue_next_tal(const KeyQueue& tal, const KeyQueue& reg, std::int64_t n, bool regfull);
KeyQueue queue_next_reg(const KeyQueue& tal, const KeyQueue& reg, std::int64_t n, bool regfull);

// The three at once on lists moved in, without copying them: the next state
// with the given reruns. Nothing when tal and reg are both empty.
StepResult queue_advance(KeyQueue tal, KeyQueue reg, bool regfull, std::vector<std::string> reruns);

// newtal: tal with (a copy of) hed at its back; the queue itself is moved.
KeyQueue take_newtal(const std::string& hed, KeyQueue&& tal);
// (first of newtal, rest of newtal, reg, reruns): the state's test moved to
// the back of its queue and the first queued test taken as the next head.
QueueState requeue_at_back(QueueState state);
// The same on the state itself, without moving its queues.
void requeue_in_place(QueueState& state);
// (first of L, rest of L, reg, reruns); nothing when L is empty.
StepResult first_of(KeyQueue l, KeyQueue reg, std::vector<std::string> reruns);

// --- the test registry ----------------------------------------------------------
// A scheduling mark: done, running, removed, DONOTRUN, CANNOTRUN, or a state
// copied from the run's database (NOT_STARTED, COMPLETED, ...).
struct Mark {
  std::string name;
  bool operator==(const Mark&) const = default;
};
namespace marks {
inline constexpr std::string_view done = "done";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view removed = "removed";
inline constexpr std::string_view DONOTRUN = "DONOTRUN";
inline constexpr std::string_view CANNOTRUN = "CANNOTRUN";
}  // namespace marks
// A mark, or the retry counter (0 to 10) of a test retried after failed
// prerequisites.
using RegistryValue = std::variant<Mark, int>;
// Full test name (queue key) to its value; one per scheduler call.
using TestRegistry = std::unordered_map<std::string, RegistryValue>;

inline RegistryValue mark(std::string_view name) { return Mark{std::string(name)}; }
// The key's value is the mark `name`.
bool has_mark(const TestRegistry& registry, const std::string& key, std::string_view name);
// The display form of a value (the mark's name, or the number); "#f" when
// the key has none.
std::string registry_display(const TestRegistry& registry, const std::string& key);

// --- prerequisites ----------------------------------------------------------------
// An unmet prerequisite: its row in the run's database, or its name when it
// has no row yet.
using Prereq = std::variant<db::test, std::string>;
using MixedList = std::vector<Prereq>;
// The prerequisite's row; null for a name.
inline const db::test* as_row(const Prereq& p) { return std::get_if<db::test>(&p); }

// From the remote layer's answer: a vector is a row; a text, or a list
// holding one text, is a name; anything else is kept as its written form.
MixedList mixed_list_from_value(const zv::Value& v);

// Good statuses of a completed test.
bool is_good_status(std::string_view status);

// Each keeps the order of its input and gives the empty list for the empty list.
// runs:calc-fails: rows COMPLETED with a status that is not good, and rows
// KILLED or INCOMPLETE.
MixedList calc_fails(const MixedList& prereqs);
// runs:calc-prereq-fail: rows NOT_STARTED with a status other than n/a and KEEP_TRYING.
MixedList calc_prereq_fail(const MixedList& prereqs);
// runs:calc-not-completed: names, and rows not COMPLETED.
MixedList calc_not_completed(const MixedList& prereqs);
// runs:calc-runnable: names, and rows NOT_STARTED with n/a or KEEP_TRYING.
MixedList calc_runnable(const MixedList& prereqs);
// runs:runable-tests: names, and rows that are neither COMPLETED nor DELETED
// nor NOT_STARTED with a status that will not start.
MixedList runable_tests(const MixedList& prereqs);

// runs:pretty-string: per element, name:state/status for a row, else the name.
std::vector<std::string> pretty_string(const MixedList& prereqs);
// runs:mixed-list-testname-and-testrec->list-of-strings: per element,
// name[/item_path]:state/status for a row, else the name.
std::vector<std::string> mixed_list_testname_and_testrec_to_list_of_strings(
    const MixedList& prereqs);
// runs:test-get-full-path: name, or name(item_path).
std::string test_get_full_path(const db::test& row);

// The texts joined with the separator.
using common::join;

}  // namespace runs
