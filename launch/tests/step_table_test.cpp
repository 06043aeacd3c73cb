/*
 * Checks how raw step rows become one summary per step name, how those summaries are listed, and
 * how stored data rows of a test are counted. The merge is fed hand-built rows, so its table can
 * be compared exactly. The listing instead writes its steps through the run's server under a fake
 * clock, then reads them back by two routes that have to agree. Clock texts depend on the zone, so
 * that test holds UTC for its whole length.
 */
#include "launch/step_table.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include "common/time_text.hpp"
#include "db/files.hpp"
#include "launch/tests/status_fixture.hpp"
#include "platform/clock.hpp"

namespace {

using zv::Value;

// Clock texts in UTC; the zone is read again once TZ is back.
struct Utc {
  struct Rezone {
    ~Rezone() { ::tzset(); }
  } rezone;
  // Declared after rezone on purpose: members are destroyed in reverse order, so TZ is restored
  // first and ~Rezone then reads the restored value. Swapped, the process would keep UTC for later
  // tests.
  zvtest::ScopedEnv env;
  Utc() {
    env.set("TZ", "UTC");
    ::tzset();
  }
};

db::step row(std::int64_t id, const std::string& name, const std::string& state,
             const std::string& status, std::int64_t time, const std::string& log = "") {
  return db::step{id, 7, name, state, status, time, log};
}

tdb::step_summary step(std::string name, Value start, Value end, Value status, Value duration,
                       std::string log = "") {
  return {std::move(name),   std::move(start),    std::move(end),
          std::move(status), std::move(duration), std::move(log)};
}

}  // namespace

TEST(StepTable, MergeOfStartEndAndOtherRows) {
  Utc utc;
  // Expected durations come from the same formatter as the real ones, so these cases check the
  // subtraction (160 - 100 = 60) and not the text layout.
  const std::string sixty = common::seconds_to_hr_min_sec(60);
  const std::string zero = common::seconds_to_hr_min_sec(0);
  struct Case {
    const char* what;
    std::vector<db::step> rows;
    tdb::step_summary merged;
  };
  // A duration needs an end that is not before its start. The re-run starts at 200 after an old
  // end at 160, so the old end and status stay and the duration reads "-1", as it does for an end
  // with no start. A state other than start and end puts its name in the end field and its time,
  // 50, in the duration field, and its log is dropped.
  const Case cases[] = {
      {"start and end",
       {row(1, "s", "start", "-", 100, "s.log"), row(2, "s", "end", "0", 160, "s.log")},
       step("s", 100LL, 160LL, "0", sixty, "s.log")},
      {"same second",
       {row(2, "s", "end", "1", 100), row(1, "s", "start", "-", 100)},
       step("s", 100LL, 100LL, "1", zero)},
      {"re-run in progress",
       {row(1, "s", "end", "0", 160), row(2, "s", "start", "-", 200)},
       step("s", 200LL, 160LL, "0", "-1")},
      {"start alone", {row(1, "s", "start", "-", 100)}, step("s", 100LL, "", "-", "")},
      {"end alone", {row(1, "s", "end", "0", 160)}, step("s", "", 160LL, "0", "-1")},
      {"another state",
       {row(1, "s", "running", "R", 50, "r.log")},
       step("s", "", "running", "R", 50LL)},
      {"end without a log file",
       {row(1, "s", "start", "-", 100, "start.log"), row(2, "s", "end", "0", 160)},
       step("s", 100LL, 160LL, "0", sixty, "start.log")},
  };
  for (const auto& c : cases) {
    const auto table = tests::process_steps_table(c.rows);
    // Fatal, because at("s") below throws when the step is missing.
    ASSERT_EQ(table.size(), 1u) << c.what;
    EXPECT_EQ(table.at("s"), c.merged) << c.what << ": " << table.at("s").to_value().write();
  }
  EXPECT_TRUE(tests::process_steps_table(std::vector<db::step>{}).empty());
}

// The listing through a local handle and through the run's server: the same
// sorted, formatted steps.
TEST(StepTable, LocalAndRemoteListingsAgree) {
  Utc utc;
  StatusArea a;
  const int id = a.add(a.run2, "t1", "", "RUNNING", "n/a");
  {
    // Steps are stamped from this clock: both starts at 100, the end of "short" at 105, the end of
    // "late" and the "odd" row at 1000.
    zv::clock::ScopedFake clock(100);
    const auto rec = [&](const char* name, const char* state, const char* status) {
      rmt::teststep_set_status(a.run2, id, name, state, status, Value(false),
                               Value(std::string(name) + ".log"), a.area);
    };
    rec("late", "start", "-");
    rec("short", "start", "-");
    clock.advance(5);
    rec("short", "end", "0");
    clock.advance(895);
    rec("late", "end", "0");
    rec("odd", "waiting", "W");
  }
  // A null handle takes the server's route; the handle opened next takes the local one.
  const auto remote = tests::get_compressed_steps(nullptr, a.run2, id, a.area);
  auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, a.area), true);
  const auto local = tests::get_compressed_steps(h.get(), a.run2, id, a.area);
  db::close_all(*h, a.area);
  EXPECT_EQ(local, remote);
  // No start first; then the two that started at 100, the one whose end
  // reads "1000" before "105"; times as clock texts, the other state's
  // time as it was.
  const std::vector<tdb::step_row> expected = {
      step("odd", "", "waiting", "W", 1000LL),
      step("late", "00:01:40", "00:16:40", "0", common::seconds_to_hr_min_sec(900), "late.log"),
      step("short", "00:01:40", "00:01:45", "0", common::seconds_to_hr_min_sec(5), "short.log"),
  };
  ASSERT_EQ(remote.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(remote[i], expected[i]) << i << ": " << remote[i].to_value().write();
  // An id without steps gives an empty list, not a failure.
  EXPECT_TRUE(tests::get_compressed_steps(nullptr, a.run2, id + 1000, a.area).empty());
}

TEST(StepTable, RundatCount) {
  StatusArea a;
  // A handle without a database counts as zero rows.
  EXPECT_EQ(test::tdb_get_rundat_count(tdb::handle{}), 0);
  const std::string work = a.dir / "work";
  std::filesystem::create_directories(work);
  tdb::handle t = tdb::open_test_db(work, a.area);
  ASSERT_TRUE(t);
  // The inserts below must reach the test's own database, so a fallback handle ends the test here.
  ASSERT_FALSE(t.fallback);
  for (int i = 0; i < 3; ++i)
    t.db->run(
        "INSERT INTO test_rundat (update_time,cpuload,diskfree,run_duration) "
        "VALUES (?,0.5,100,1);",
        {std::int64_t{i}});
  EXPECT_EQ(test::tdb_get_rundat_count(t), 3);
}
