/*
 * Records a test's outcome through remote calls, after deciding whether a FAIL is turned into
 * WAIVED. test_set_status first does its reads, then settles the status and the comment, and only
 * then writes: state and status, triggers, test data, item counts and comment. The forced form
 * skips the decision and goes straight to the write and the triggers.
 */
#include "launch/test_status.hpp"

#include <stdexcept>

#include "common/debug.hpp"
#include "db/records.hpp"
#include "launch/orchestration.hpp"
#include "launch/waivers.hpp"
#include "platform/regex.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"

namespace tests {

namespace {

using zv::Value;

// A missing text travels as false, which is also what test_force_state_status sends for its
// comment.
Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(false); }

std::optional<std::string> get(const TestDataValues& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// A reply that is no vector, or one that from_value rejects, counts as no previous run, so no
// waiver follows. An exception of the remote call itself is not caught here, because the caller
// evaluates it as the argument.
std::optional<db::test> test_row(const Value& v) {
  if (!v.is_vector()) return std::nullopt;
  try {
    return db::test::from_value(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> test_data_line(const TestDataValues& values) {
  const auto text = [&](const char* key) { return get(values, key).value_or(""); };
  const auto value = get(values, ":value");
  const auto expected = get(values, ":expected");
  const auto tol = get(values, ":tol");
  debug::print(4, "category: ", text(":category"), ", variable: ", text(":variable"),
               ", value: ", value, ", expected: ", expected, ", tol: ", tol,
               ", units: ", text(":units"));
  if (!value || !expected || !tol) return std::nullopt;
  // With category perf, variable t, value 12, expected 10, tol 2 and units ms the line is
  // "perf,t,12,10,2,ms,,,": nine fields, the empty eighth being the status.
  return text(":category") + "," + text(":variable") + "," + *value + "," + *expected + "," + *tol +
         "," + text(":units") + "," + text(":comment") + ",," + text(":type");
}

void test_set_status(int run_id, std::int64_t test_id, const std::optional<std::string>& state,
                     const std::optional<std::string>& status,
                     const std::optional<std::string>& comment, const TestDataValues* dat,
                     const zelvar::area& area_dat) {
  const int tid = static_cast<int>(test_id);
  // The test's name and item path (and for a waiver the previous run's
  // record) are read beside what a fold of this thread keeps, which does
  // not change them. A read that fails throws: the state is not set and the
  // caller is told.
  std::optional<rmt::ReadBesideFold> beside;
  beside.emplace();
  const auto testdat = rmt::test_record(run_id, test_id, area_dat);
  if (!testdat) {
    debug::print(0, "ERROR: no record for test-id=", test_id, " in run-id=", run_id,
                 ", state and status not set");
    return;
  }
  const std::string& test_name = testdat->testname;
  const std::string& item_path = testdat->item_path;

  std::optional<db::test> prev;
  if (status == "FAIL")
    prev = test_row(rmt::get_previous_test_run_record(run_id, test_name, item_path, area_dat));
  // The waiver comment: set only when the previous run was waived.
  std::optional<std::string> waived;
  if (prev) {
    debug::print(4, "prev-status ", prev->status, ", prev-state ", prev->state, ", prev-comment ",
                 prev->comment);
    if (prev->state == "COMPLETED" && prev->status == "WAIVED")
      waived = comment ? *comment : prev->comment;
  }
  std::optional<std::string> real_status = status;
  // The eligibility check runs only when waived is set, and waived is set only when prev is, so
  // prev can be dereferenced.
  if (waived && check_waiver_eligibility(*testdat, *prev, area_dat)) real_status = "WAIVED";
  debug::print(4, "real-status ", real_status, ", waived ", waived, ", status ", status);
  // The two differ only when the caller gave no comment: then the previous run's comment is
  // carried over.
  const std::optional<std::string> message = waived ? waived : comment;
  // Ends the scope of the reads before the first write; the optional exists so that this can
  // happen while the values read live on.
  beside.reset();

  if (state && status) {
    // real_status starts as a copy of status, so the test of status covers it too. The triggers
    // run after the write and get the same status that was stored, WAIVED for a waived FAIL.
    rmt::test_set_status_state(run_id, tid, *real_status, *state, opt(message), area_dat);
    launch::orchestration::process_triggers(run_id, test_id, *state, *real_status, area_dat);
    if (*status == "AUTO") rmt::test_data_rollup(run_id, tid, *status, area_dat);
  }
  if (auto line = test_data_line(dat ? *dat : TestDataValues{}))
    rmt::csv_to_test_data(run_id, tid, *line, area_dat);
  // The item's own status, before any waiver: a waived FAIL counts as FAIL.
  if (!item_path.empty() && status)
    rmt::roll_up_pass_fail_counts(run_id, test_name, item_path, *status, area_dat);
  // A comment with a blank in it was written by the state and status call.
  const bool one_word = comment && zv::regex::Pattern::get(R"(^\S+$)").matches(*comment);
  // The pattern needs at least one character and no blank: "slow" is written here, "too slow" or
  // an empty comment only when waived is set.
  if (one_word || waived)
    rmt::general_call(Value::symbol("set-test-comment"), run_id, area_dat,
                      {opt(message), Value(static_cast<long long>(test_id))});
}

void test_force_state_status(int run_id, std::int64_t test_id, const std::string& state,
                             const std::string& status, const zelvar::area& area_dat) {
  rmt::test_set_status_state(run_id, static_cast<int>(test_id), status, state, Value(false),
                             area_dat);
  launch::orchestration::process_triggers(run_id, test_id, state, status, area_dat);
}

void test_set_toplog(int run_id, const std::string& test_name, const std::string& logf,
                     const zelvar::area& area_dat) {
  rmt::general_call(Value::symbol("tests:test-set-toplog"), run_id, area_dat,
                    {logf, run_id, test_name});
}

}  // namespace tests
