/*
 * Folds the recorded events of test steps into one summary per step name and turns the summaries
 * into sorted rows for display. get_steps_table orders the events by time and passes them one by
 * one to apply, whose result depends on that order. get_compressed_steps then sorts the finished
 * summaries by start and only at the end replaces times by clock texts, since the sort needs the
 * numbers.
 */
#include "stores/steps_table.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "common/debug.hpp"
#include "common/time_text.hpp"
#include "common/utils.hpp"

namespace tdb {

namespace {

using zv::Value;

std::optional<Value> number(const Value& v) { return common::any_to_number(v); }

// Two integers are compared as integers, because a double cannot tell all large ones apart; a
// mixed pair is compared as reals.
bool less_number(const Value& a, const Value& b) {
  if (a.is_integer() && b.is_integer()) return a.as_integer() < b.as_integer();
  return a.as_real() < b.as_real();
}

// The text a field shows: a text as it is, anything else in display form.
std::string text_of(const Value& v) { return v.is_text() ? v.as_text() : v.display(); }

bool is_empty_text(const Value& v) { return v.is_text() && v.as_text().empty(); }

std::string duration_text(const Value& start, const Value& end) {
  if (start.is_integer() && end.is_integer())
    return common::seconds_to_hr_min_sec(end.as_integer() - start.as_integer());
  return common::seconds_to_hr_min_sec(std::llround(end.as_real() - start.as_real()));
}

// A recorded time may be a number or numeric text; the fold's end times are
// numbers already, and a state's text stays as it is.
Value clock_text(const Value& v) {
  if (auto n = number(v)) return Value(common::seconds_to_time_string(n->as_real()));
  return v;
}
Value end_clock_text(const Value& v) {
  return v.is_number() ? Value(common::seconds_to_time_string(v.as_real())) : v;
}

void print_fold_state(const char* label, const step_summary& s, const step_record& r) {
  if (!debug::debug_mode(6)) return;
  debug::print(6, label, s.to_value(), "\nid:       ", r.id, "\nstepname: ", r.stepname,
               "\nstate:    ", r.state, "\nstatus:   ", r.status, "\ntime:     ", r.event_time);
}

// Merges one event into the summary of its step. Any state other than start and end is kept as
// text in the end field, with the raw event time as the duration; its log file is not taken over.
void apply(step_summary& s, const step_record& r) {
  if (r.state == "start") {
    s.start = r.event_time;
    // A start fills the status only while it is empty, so it does not overwrite one set by an
    // event before it.
    if (is_empty_text(s.status)) s.status = r.status;
    if (!r.logfile.empty()) s.logfile = r.logfile;
  } else if (r.state == "end") {
    auto endt = number(r.event_time);
    // An end time that does not read as a number is stored as false, which end_clock_text later
    // leaves unchanged.
    s.end = endt ? *endt : Value(false);
    s.status = r.status;
    auto startt = number(s.start);
    debug::print(4, "record[1]=", s.start, ", startt=", startt, ", endt=", endt,
                 ", get-status: ", r.status);
    // A duration needs both times as numbers; "-1" marks one that cannot be computed, such as an
    // end without a usable start.
    s.duration = startt && endt ? Value(duration_text(*startt, *endt)) : Value("-1");
    if (!r.logfile.empty()) s.logfile = r.logfile;
  } else {
    s.end = Value(r.state);
    s.status = r.status;
    s.duration = r.event_time;
  }
}

}  // namespace

step_record::step_record(std::int64_t id_, std::int64_t test_id_, std::string stepname_,
                         std::string state_, zv::Value status_, zv::Value event_time_,
                         std::string logfile_)
    : id(id_),
      test_id(test_id_),
      stepname(std::move(stepname_)),
      state(std::move(state_)),
      status(std::move(status_)),
      event_time(std::move(event_time_)),
      logfile(std::move(logfile_)) {}

step_record::step_record(const db::step& s)
    : id(s.id),
      test_id(s.test_id),
      stepname(s.stepname),
      state(s.state),
      status(s.status),
      event_time(static_cast<long long>(s.event_time)),
      logfile(s.logfile) {}

// Takes a vector or proper list of exactly seven fields and throws on any other shape, or when
// either id is not a whole number. The event time is kept unconverted, and a false log file
// becomes an empty text.
step_record step_record::from_value(const zv::Value& v) {
  if (!(v.is_vector() || v.is_proper_list()) || v.size() != 7)
    throw std::invalid_argument("a step record has seven fields: " + v.write());
  auto integer = [&](std::size_t i) {
    auto n = number(v[i]);
    if (!n || !n->is_integer())
      throw std::invalid_argument("step record field " + std::to_string(i) +
                                  " is not a whole number: " + v.write());
    return n->as_integer();
  };
  return step_record(integer(0), integer(1), text_of(v[2]), text_of(v[3]), v[4], v[5],
                     v[6].is_false() ? std::string() : text_of(v[6]));
}

zv::Value step_record::to_value() const {
  return Value::vector({Value(static_cast<long long>(id)), Value(static_cast<long long>(test_id)),
                        stepname, state, status, event_time, logfile});
}

zv::Value step_summary::to_value() const {
  return Value::vector({stepname, start, end, status, duration, logfile});
}

// Sorts pointers to the records with their times converted once, so the input must stay in place
// during the call and is not copied. Numeric times come first, equal times go by id, and records
// without a numeric time follow by id. Times 5 (id 9), "5" (id 3) and "n/a" (id 1) are folded in
// the order 3, 9, 1.
steps_table get_steps_table(const std::vector<step_record>& steps) {
  struct keyed {
    std::optional<Value> time;
    const step_record* r;
  };
  std::vector<keyed> order;
  order.reserve(steps.size());
  for (const auto& r : steps) order.push_back({number(r.event_time), &r});
  std::stable_sort(order.begin(), order.end(), [](const keyed& a, const keyed& b) {
    if (a.time && b.time) {
      if (less_number(*a.time, *b.time)) return true;
      if (less_number(*b.time, *a.time)) return false;
      return a.r->id < b.r->id;
    }
    if (a.time || b.time) return a.time.has_value();
    return a.r->id < b.r->id;
  });

  steps_table table;
  for (const auto& k : order) {
    const step_record& r = *k.r;
    if (debug::debug_mode(6)) debug::print(6, "step=", r.to_value());
    // The first event of a name creates its summary and later ones find the same entry, so a step
    // that is run again updates one row.
    auto [it, fresh] = table.try_emplace(r.stepname);
    step_summary& s = it->second;
    if (fresh) s.stepname = r.stepname;
    print_fold_state("record(before) = ", s, r);
    apply(s, r);
    print_fold_state("record(after)  = ", s, r);
  }
  return table;
}

steps_table get_steps_table_list(const std::vector<step_record>& steps) {
  return get_steps_table(steps);
}

std::vector<step_row> get_compressed_steps(const steps_table& table) {
  struct keyed {
    std::optional<Value> start;
    std::string start_text, end_text;
    const step_summary* s;
  };
  std::vector<keyed> order;
  order.reserve(table.size());
  for (const auto& [name, s] : table)
    order.push_back({number(s.start), text_of(s.start), text_of(s.end), &s});
  std::stable_sort(order.begin(), order.end(), [](const keyed& a, const keyed& b) {
    if (a.start && b.start) {
      if (less_number(*a.start, *b.start)) return true;
      if (less_number(*b.start, *a.start)) return false;
    } else if (a.start || b.start) {
      // Steps without a numeric start come before those with one, the reverse of the event order
      // in get_steps_table.
      return b.start.has_value();
    } else if (a.start_text != b.start_text) {
      return a.start_text < b.start_text;
    }
    // End values are compared as text, so 100 sorts before 99. The step name settles what is still
    // equal.
    if (a.end_text != b.end_text) return a.end_text < b.end_text;
    return a.s->stepname < b.s->stepname;
  });

  std::vector<step_row> rows;
  rows.reserve(order.size());
  for (const auto& k : order) {
    // Works on a copy, so the caller's table keeps its numeric times.
    step_row row = *k.s;
    row.start = clock_text(row.start);
    row.end = end_clock_text(row.end);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Numeric text is shown as a clock time too; a value that is no number is returned as its own
// text.
std::string step_get_time_as_string(const step_record& s) {
  return text_of(clock_text(s.event_time));
}

}  // namespace tdb
