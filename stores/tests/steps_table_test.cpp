// Step tables: folding step events into one summary per step and ordering the
// display rows, with the clock texts read in UTC.
#include "stores/steps_table.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "common/tests/debug_lines.hpp"
#include "testing/support.hpp"

using tdb::step_record;
using tdb::step_summary;
using zv::Value;

namespace {

// Clock texts in UTC for the test; the zone is read again once TZ is back.
struct StepTables : testing::Test {
  // Members are destroyed in reverse order of declaration, so env gives TZ back first and this
  // destructor then makes the C library read it. With the two members swapped, tzset would still
  // see UTC and later tests in the process would format times in the wrong zone.
  struct Rezone {
    ~Rezone() { ::tzset(); }
  } rezone;
  zvtest::ScopedEnv env;
  StepTables() {
    env.set("TZ", "UTC");
    ::tzset();
  }
};

// The second field is fixed at 9 because the folding and display cases here tell steps apart by
// name, not by that number.
step_record rec(std::int64_t id, const std::string& name, const std::string& state,
                const Value& status, const Value& time, const std::string& log = "") {
  return step_record(id, 9, name, state, status, time, log);
}

step_summary summary(std::string name, Value start, Value end, Value status, Value duration,
                     std::string log = "") {
  return {std::move(name),   std::move(start),    std::move(end),
          std::move(status), std::move(duration), std::move(log)};
}

// Throws instead of using an assertion macro, since those cannot return a value; the test
// framework reports the exception as a failure. The reference points into the table passed in, so
// that table must outlive the use of the result.
const step_summary& only(const tdb::steps_table& t) {
  if (t.size() != 1) throw std::runtime_error("expected one step, got " + std::to_string(t.size()));
  return t.begin()->second;
}

}  // namespace

TEST_F(StepTables, StepFoldCases) {
  struct Case {
    const char* what;
    std::vector<step_record> records;
    step_summary expect;
  };
  // The duration is worked out when an end arrives: 4725 - 1000 = 3725 s, which is 3600 + 120 + 5,
  // so "1hr 2m 5s". Without a numeric start and end it is the text "-1". A later start replaces
  // the start time but leaves the old duration: in the second start case 165 - 100 = 65 s stays
  // "1m 5s" although the start is now 200. A state other than start and end puts its name in the
  // end column and its raw time in the duration column, and its log is not taken over.
  const std::vector<Case> cases{
      {"start and end",
       {rec(1, "b", "start", "-", 1000, "b.log"), rec(2, "b", "end", "PASS", 4725)},
       summary("b", 1000, 4725, "PASS", "1hr 2m 5s", "b.log")},
      {"only a start", {rec(1, "b", "start", "-", 1000)}, summary("b", 1000, "", "-", "")},
      {"only an end",
       {rec(1, "b", "end", "FAIL", 1000, "e.log")},
       summary("b", "", 1000, "FAIL", "-1", "e.log")},
      {"run twice",
       {rec(1, "b", "start", "-", 100, "1.log"), rec(2, "b", "end", "FAIL", 165),
        rec(3, "b", "start", "-", 200, "2.log"), rec(4, "b", "end", "PASS", 205)},
       summary("b", 200, 205, "PASS", "5s", "2.log")},
      {"second start keeps the first end's status",
       {rec(1, "b", "start", "-", 100), rec(2, "b", "end", "FAIL", 165),
        rec(3, "b", "start", "-", 200)},
       summary("b", 200, 165, "FAIL", "1m 5s")},
      {"another state",
       {rec(1, "b", "start", "-", 100), rec(2, "b", "running", "ok", 1500, "r")},
       summary("b", 100, "running", "ok", 1500)},
      {"START is not start",
       {rec(1, "b", "START", "x", 100, "l")},
       summary("b", "", "START", "x", 100)},
      {"equal times in id order, whatever the input order",
       {rec(3, "b", "end", "later", 100), rec(2, "b", "end", "earlier", 100)},
       summary("b", "", 100, "later", "-1")},
      {"an end time that is no number",
       {rec(1, "b", "start", "-", 10), rec(2, "b", "end", 0, "x")},
       summary("b", 10, false, 0, "-1")},
  };
  for (const auto& c : cases) {
    auto table = tdb::get_steps_table(c.records);
    // Comparing the written form keeps types apart: the number 1000 and the text "1000" print
    // differently, as do false and an empty text.
    EXPECT_EQ(only(table).to_value().write(), c.expect.to_value().write()) << c.what;
    // The list variant must give the same table for the same records, so a change to the folding
    // has to hold for both functions.
    EXPECT_EQ(tdb::get_steps_table_list(c.records), table) << c.what;
  }
  // The start row's status only fills an empty one.
  auto t = tdb::get_steps_table({rec(1, "b", "running", "R", 5), rec(2, "b", "start", "S", 6)});
  // The record at time 5 has set "R" before the start at time 6 is folded, so "S" is dropped.
  EXPECT_EQ(only(t).status, Value("R"));
  EXPECT_TRUE(tdb::get_steps_table({}).empty());
  EXPECT_TRUE(tdb::get_compressed_steps({}).empty());
}

TEST_F(StepTables, DisplayRowsShowClockTexts) {
  // The rows are ordered by start and not by name: d has an empty start and comes first, then b at
  // 1000, c at 5000 and e at 7000. Numeric times become clock texts, for example 4725 s = 1 h 18 m
  // 45 s after midnight UTC, while the word "waiting" in the end column and the raw 7100 of e pass
  // through unchanged.
  auto rows = tdb::get_compressed_steps(tdb::get_steps_table(
      {rec(1, "b", "start", "-", 1000, "b.log"), rec(2, "b", "end", "PASS", 4725),
       rec(3, "c", "start", "-", 5000), rec(4, "d", "end", "FAIL", 6000),
       rec(5, "e", "start", "-", 7000), rec(6, "e", "waiting", "w", 7100)}));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].to_value().write(), R"(#("d" "" "01:40:00" "FAIL" "-1" ""))");
  EXPECT_EQ(rows[1].to_value().write(),
            R"(#("b" "00:16:40" "01:18:45" "PASS" "1hr 2m 5s" "b.log"))");
  EXPECT_EQ(rows[2].to_value().write(), R"(#("c" "01:23:20" "" "-" "" ""))");
  EXPECT_EQ(rows[3].to_value().write(), R"(#("e" "01:56:40" "waiting" "w" 7100 ""))");
  EXPECT_EQ(tdb::step_get_time_as_string(rec(1, "b", "start", "-", 3725)), "01:02:05");
  EXPECT_EQ(tdb::step_get_time_as_string(rec(1, "b", "start", "-", "soon")), "soon");
}

TEST_F(StepTables, DisplayOrderIsTotal) {
  tdb::steps_table t;
  auto add = [&](const std::string& name, Value start, Value end) {
    t[name] = summary(name, std::move(start), std::move(end), "", "");
  };
  add("n100-200", 100, 200);
  add("n100-150", 100, 150);
  add("n50", 50, "");
  add("text-b", "b", "");
  add("empty-z", "", "z");
  add("empty-a", "", "a");
  add("text-a", "a", "");
  add("n100text", "100", 99);  // numeric text counts as its number
  add("real", 75.5, "");
  std::vector<std::string> names;
  for (const auto& r : tdb::get_compressed_steps(t)) names.push_back(r.stepname);
  EXPECT_EQ(names, (std::vector<std::string>{"empty-a", "empty-z", "text-a", "text-b", "n50",
                                             "real", "n100-150", "n100-200", "n100text"}));
}

// Records with a numeric time fold first, by value, so "20" (id 3) precedes 30 (id 2). Text times
// follow in id order and not alphabetically: "zzz" of id 1 is folded before "aaa" of id 4. The
// last fold wins, which leaves "text-4" as the status of b.
TEST_F(StepTables, TextEventTimesFoldAfterTheNumericOnes) {
  DebugLines lines(6);
  auto t =
      tdb::get_steps_table({rec(1, "b", "end", "text-1", "zzz"), rec(2, "b", "end", "n30", 30),
                            rec(3, "b", "end", "n20", "20"), rec(4, "b", "end", "text-4", "aaa"),
                            rec(5, "c", "start", "-", "later")});
  std::vector<std::string> order;
  // A trace line starts with "step=" and the written record, so three characters from position 5
  // give the bracket and the id, as in "#(3". This works for ids of one digit.
  for (const auto& l : lines.lines)
    if (l.rfind("step=", 0) == 0) order.push_back(l.substr(5, 3));
  EXPECT_EQ(order, (std::vector<std::string>{"#(3", "#(2", "#(1", "#(4", "#(5"}));
  // The end is false because "aaa" is no number, and the duration is "-1" because b never had a
  // start.
  EXPECT_EQ(t.at("b").to_value().write(), R"(#("b" "" #f "text-4" "-1" ""))");
  EXPECT_TRUE(
      lines.has("record(after)  = #(b  #f text-4 -1 )\nid:       4\nstepname: b\n"
                "state:    end\nstatus:   text-4\ntime:     aaa"))
      << lines.all();
  // A start that is text is shown as it stands, so "later" appears where a clock text would be.
  auto rows = tdb::get_compressed_steps(t);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].stepname, "b");
  EXPECT_EQ(rows[1].to_value().write(), R"(#("c" "later" "" "-" "" ""))");
}

TEST(StepRecord, FromTheWireAndFromTheRunDatabase) {
  // The seven values are read by position and must come back from to_value in the same order and
  // with the same types.
  auto r = step_record::from_value(Value::vector({4, 30001, "build", "end", "PASS", 12, "b.log"}));
  EXPECT_EQ(r.to_value().write(), R"(#(4 30001 "build" "end" "PASS" 12 "b.log"))");
  db::step s{5, 30001, "link", "start", "-", 99, ""};
  EXPECT_EQ(step_record(s).to_value().write(), R"(#(5 30001 "link" "start" "-" 99 ""))");
  // Three values are too few for a record, and in the next check an id that is text is refused
  // although the length is right; both give invalid_argument instead of a half-filled record.
  EXPECT_THROW(step_record::from_value(Value::vector({1, 2, "x"})), std::invalid_argument);
  EXPECT_THROW(step_record::from_value(Value::vector({"a", 2, "x", "s", "", 1, ""})),
               std::invalid_argument);
}
