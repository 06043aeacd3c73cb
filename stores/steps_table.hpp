// Step tables: a test's step events (a step starts, ends or reaches another
// state) folded into one summary per step name, and the summaries turned
// into display rows whose times read as clock text. Works on records in
// memory only. The run-database side of the test window folds its step rows
// with the same rules, so it uses these too.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/records.hpp"
#include "platform/value.hpp"

namespace tdb {

// One step event. Status and event time are kept as recorded: a writer may
// have stored a number or a text in either.
struct step_record {
  std::int64_t id = 0;
  std::int64_t test_id = 0;
  std::string stepname;
  std::string state;
  zv::Value status = std::string();
  zv::Value event_time = std::string();
  std::string logfile;

  step_record() = default;
  step_record(std::int64_t id_, std::int64_t test_id_, std::string stepname_, std::string state_,
              zv::Value status_, zv::Value event_time_, std::string logfile_ = "");
  explicit step_record(const db::step& s);
  // From the seven-field wire vector of a step row.
  static step_record from_value(const zv::Value& v);
  zv::Value to_value() const;
};

// A step summary, and also a display row (where start and end are clock
// text when they are numbers).
struct step_summary {
  std::string stepname;
  // The event time of the latest start, as recorded.
  zv::Value start = std::string();
  // After an end: its time as a number (false when it is none); after
  // another state: that state's text.
  zv::Value end = std::string();
  zv::Value status = std::string();
  // After an end: the duration text, or "-1"; after another state: that
  // record's event time.
  zv::Value duration = std::string();
  // The latest non-empty log file of a start or end.
  std::string logfile;

  zv::Value to_value() const;
  bool operator==(const step_summary&) const = default;
};
using step_row = step_summary;

// Step name to its summary.
using steps_table = std::unordered_map<std::string, step_summary>;

// tdb:get-steps-table: folds the records in time order: numeric event times
// first, ascending, equal times by id; records whose time is not a number
// follow in id order.
steps_table get_steps_table(const std::vector<step_record>& steps);
// tdb:get-steps-table-list: the same fold.
steps_table get_steps_table_list(const std::vector<step_record>& steps);

// tdb:get-compressed-steps: display rows ordered by start: summaries whose
// start is not a number first, by its text; numeric starts by value; ties by
// the text of the end, then by step name.
std::vector<step_row> get_compressed_steps(const steps_table& table);

// tdb:step-get-time-as-string: the event time as "%H:%M:%S" (a time that is
// not a number as its text).
std::string step_get_time_as_string(const step_record& s);

}  // namespace tdb
