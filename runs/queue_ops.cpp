/*
 * Steps the scheduler's queue by choosing between the waiting keys and the registration list, and
 * classifies unmet prerequisites by the state and status of their rows. The queue functions keep
 * nothing between calls: each works on the lists it is handed, and the caller carries the result
 * into the next step. The prerequisite classifiers share one order-preserving filter and differ
 * only in their row test and in whether bare names pass. Their classes overlap and do not cover
 * every row, so a row missing from one list says nothing about the others.
 */
#include "runs/queue_ops.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace runs {

namespace {

constexpr std::array<std::string_view, 5> good_statuses{"PASS", "WARN", "CHECK", "WAIVED", "SKIP"};
constexpr std::array<std::string_view, 2> may_start_statuses{"n/a", "KEEP_TRYING"};
// Not the complement of may_start_statuses: a NOT_STARTED row with a status in neither list is
// returned by both calc_prereq_fail and runable_tests.
constexpr std::array<std::string_view, 6> wont_start_statuses{
    "TEN_STRIKES", "BLOCKED", "PREQ_FAIL", "ZERO_ITEMS", "PREQ_DISCARDED", "TIMED_OUT"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

const db::test* row_of(const Prereq& p) { return std::get_if<db::test>(&p); }

// Names always pass; a row passes when keep_row says so.
template <class F>
MixedList filter(const MixedList& in, bool keep_names, F keep_row) {
  MixedList out;
  for (const auto& p : in) {
    if (const auto* row = row_of(p)) {
      if (keep_row(*row)) out.push_back(p);
    } else if (keep_names) {
      out.push_back(p);
    }
  }
  return out;
}

// A full registration list that is empty cannot give a head.
bool really_full(const KeyQueue& reg, bool regfull) { return regfull && !reg.empty(); }

}  // namespace

// --- the queue ----------------------------------------------------------------

bool is_regfull(const KeyQueue& reg, std::int64_t reglen) {
  // The size is cast to signed so that a zero or negative reglen makes every list full; an
  // unsigned comparison would turn -1 into a huge limit.
  return static_cast<std::int64_t>(reg.size()) >= reglen;
}

// Call this and its two companions with the same unmodified tal, reg and regfull, or a key may be
// lost or handled twice. With tal (b c), reg (a) and regfull true they give a, (b c) and (); with
// regfull false they give b, (c) and (a).
std::string queue_next_hed(const KeyQueue& tal, const KeyQueue& reg, std::int64_t /*n*/,
                           bool regfull) {
  if (really_full(reg, regfull) || tal.empty()) return reg.empty() ? std::string() : reg.front();
  return tal.front();
}

KeyQueue queue_next_tal(const KeyQueue& tal, const KeyQueue& reg, std::int64_t /*n*/,
                        bool regfull) {
  if (really_full(reg, regfull)) return tal;
  // The empty check comes first because stepping past the beginning of an empty deque is
  // undefined.
  if (tal.empty()) return reg.empty() ? KeyQueue{} : KeyQueue(std::next(reg.begin()), reg.end());
  return KeyQueue(std::next(tal.begin()), tal.end());
}

KeyQueue queue_next_reg(const KeyQueue& tal, const KeyQueue& reg, std::int64_t /*n*/,
                        bool regfull) {
  if (really_full(reg, regfull)) return KeyQueue(std::next(reg.begin()), reg.end());
  // The rest of reg has become the new tal here, so keeping it in reg as well would queue those
  // keys twice.
  if (tal.empty()) return {};
  return reg;
}

StepResult queue_advance(KeyQueue tal, KeyQueue reg, bool regfull,
                         std::vector<std::string> reruns) {
  if (tal.empty() && reg.empty()) return std::nullopt;
  QueueState next;
  next.reruns = std::move(reruns);
  if (really_full(reg, regfull)) {
    next.hed = std::move(reg.front());
    reg.pop_front();
    next.tal = std::move(tal);
    next.reg = std::move(reg);
  } else if (tal.empty()) {
    next.hed = std::move(reg.front());
    reg.pop_front();
    // next.reg stays empty, since the remaining registrations now wait in tal.
    next.tal = std::move(reg);
  } else {
    next.hed = std::move(tal.front());
    tal.pop_front();
    next.tal = std::move(tal);
    next.reg = std::move(reg);
  }
  return next;
}

KeyQueue take_newtal(const std::string& hed, KeyQueue&& tal) {
  KeyQueue out = std::move(tal);
  out.push_back(hed);
  return out;
}

QueueState requeue_at_back(QueueState state) {
  requeue_in_place(state);
  return state;
}

// Pushing before popping makes an empty tal work: the head goes in and comes straight back.
// Otherwise head a with tal (b c) becomes head b with tal (c a).
void requeue_in_place(QueueState& state) {
  state.tal.push_back(std::move(state.hed));
  state.hed = std::move(state.tal.front());
  state.tal.pop_front();
}

StepResult first_of(KeyQueue l, KeyQueue reg, std::vector<std::string> reruns) {
  // Keys still in reg do not count here, unlike in queue_advance: an empty l ends the loop even
  // when reg holds some.
  if (l.empty()) return std::nullopt;
  QueueState next;
  next.hed = std::move(l.front());
  l.pop_front();
  next.tal = std::move(l);
  next.reg = std::move(reg);
  next.reruns = std::move(reruns);
  return next;
}

// --- the test registry ----------------------------------------------------------

bool has_mark(const TestRegistry& registry, const std::string& key, std::string_view name) {
  const auto it = registry.find(key);
  if (it == registry.end()) return false;
  // A retry counter gives null here, so it matches no mark name.
  const auto* m = std::get_if<Mark>(&it->second);
  return m && m->name == name;
}

std::string registry_display(const TestRegistry& registry, const std::string& key) {
  const auto it = registry.find(key);
  if (it == registry.end()) return "#f";
  if (const auto* m = std::get_if<Mark>(&it->second)) return m->name;
  return std::to_string(std::get<int>(it->second));
}

// --- prerequisites ----------------------------------------------------------------

MixedList mixed_list_from_value(const zv::Value& v) {
  MixedList out;
  if (!v.is_proper_list() && !v.is_vector()) return out;
  for (const auto& e : v.items()) {
    if (e.is_vector()) {
      try {
        // The row is built before anything is appended, so a throw leaves out unchanged and the
        // element falls through to the text forms.
        out.emplace_back(db::test::from_value(e));
        continue;
      } catch (const std::exception&) {
        // Too short to be a row: kept as its written form below.
      }
    }
    if (e.is_text())
      out.emplace_back(e.as_text());
    else if (e.is_proper_list() && e.size() == 1 && e[0].is_text())
      out.emplace_back(e[0].as_text());
    else
      out.emplace_back(e.display());
  }
  return out;
}

bool is_good_status(std::string_view status) { return one_of(good_statuses, status); }

// A prerequisite that was killed, or whose process died, will not pass in
// this run any more: waiting on it would never end.
MixedList calc_fails(const MixedList& prereqs) {
  // COMPLETED/WAIVED is not a failure, while KILLED and INCOMPLETE count whatever their status.
  return filter(prereqs, false, [](const db::test& t) {
    return (t.state == "COMPLETED" && !is_good_status(t.status)) || t.state == "KILLED" ||
           t.state == "INCOMPLETE";
  });
}

// Among NOT_STARTED rows this is the exact opposite of calc_runnable; names are dropped because
// they have no status to judge.
MixedList calc_prereq_fail(const MixedList& prereqs) {
  return filter(prereqs, false, [](const db::test& t) {
    return t.state == "NOT_STARTED" && !one_of(may_start_statuses, t.status);
  });
}

MixedList calc_not_completed(const MixedList& prereqs) {
  return filter(prereqs, true, [](const db::test& t) { return t.state != "COMPLETED"; });
}

MixedList calc_runnable(const MixedList& prereqs) {
  return filter(prereqs, true, [](const db::test& t) {
    return t.state == "NOT_STARTED" && one_of(may_start_statuses, t.status);
  });
}

// Wider than calc_runnable: a row that is already under way, or even KILLED, passes too.
MixedList runable_tests(const MixedList& prereqs) {
  return filter(prereqs, true, [](const db::test& t) {
    if (t.state == "COMPLETED" || t.state == "DELETED") return false;
    return !(t.state == "NOT_STARTED" && one_of(wont_start_statuses, t.status));
  });
}

// Item paths are left out, so two items of one test with equal state and status give identical
// texts.
std::vector<std::string> pretty_string(const MixedList& prereqs) {
  std::vector<std::string> out;
  out.reserve(prereqs.size());
  for (const auto& p : prereqs) {
    if (const auto* t = row_of(p))
      out.push_back(t->testname + ":" + t->state + "/" + t->status);
    else
      out.push_back(std::get<std::string>(p));
  }
  return out;
}

std::vector<std::string> mixed_list_testname_and_testrec_to_list_of_strings(
    const MixedList& prereqs) {
  std::vector<std::string> out;
  out.reserve(prereqs.size());
  for (const auto& p : prereqs) {
    if (const auto* t = row_of(p)) {
      std::string s = t->testname;
      if (!t->item_path.empty()) s += "/" + t->item_path;
      out.push_back(s + ":" + t->state + "/" + t->status);
    } else {
      out.push_back(std::get<std::string>(p));
    }
  }
  return out;
}

std::string test_get_full_path(const db::test& row) {
  return row.item_path.empty() ? row.testname : row.testname + "(" + row.item_path + ")";
}

}  // namespace runs
