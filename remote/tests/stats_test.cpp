// Query statistics, the write-rate test and the JSON conversions.
#include <gtest/gtest.h>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "remote/rmt.hpp"
#include "remote/wiring.hpp"

using zv::Value;

namespace {

// Empties the statistics tables for a test and puts them back afterwards.
struct StatsTables {
  // Swapping with an empty map both saves the old entries and leaves the table empty for the test.
  std::unordered_map<std::string, common::DbStat> saved;
  std::unordered_map<int, common::WriteFrequency> saved_freq;
  StatsTables() {
    std::lock_guard lock(common::db_stats_mutex);
    saved.swap(common::db_stats);
    saved_freq = common::write_frequency.get();
    common::write_frequency.set({});
  }
  // The test's own entries end up in saved and go away with this object.
  ~StatsTables() {
    std::lock_guard lock(common::db_stats_mutex);
    common::db_stats.swap(saved);
    common::write_frequency.set(saved_freq);
  }
};

// The member initializer for saved runs before the constructor body, so it holds the level from
// before the change.
struct Verbosity {
  debug::Level saved = debug::verbosity();
  explicit Verbosity(debug::Level v) { debug::set_verbosity(v); }
  ~Verbosity() { debug::set_verbosity(saved); }
};

}  // namespace

// Keys have the form "run-id=N name". For general-call the name is the first parameter, given as a
// symbol or as a string; other commands use their own name.
TEST(DbStats, RecordingPrintingAndAverage) {
  StatsTables t;
  rmt::update_db_stats(3, "general-call", {Value::symbol("a"), 3}, 1.0);
  rmt::update_db_stats(3, "general-call", {"b", 3}, 2.0);
  // Eleven calls of 4.0 add up to 44 and average 4.00, the figures expected in the printed row
  // below.
  for (int i = 0; i < 11; ++i) rmt::update_db_stats(11, "get-keys", {}, 4.0);
  rmt::update_db_stats(3, "get-keys", {}, 0.5);
  {
    // The block gives the lock back before the rmt calls that follow, which work on the same
    // table.
    std::lock_guard lock(common::db_stats_mutex);
    EXPECT_EQ(common::db_stats.count("run-id=3 a"), 1u);
    EXPECT_EQ(common::db_stats.count("run-id=3 b"), 1u);
    EXPECT_EQ(common::db_stats.at("run-id=11 get-keys").count, 11);
  }
  // A failed recording is reported and changes nothing.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // With an empty parameter list, general-call has no first parameter to make a key from, so the
  // recording fails.
  rmt::update_db_stats(3, "general-call", {}, 1.0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  EXPECT_EQ(err.rfind("WARNING: stats collection failed in update-db-stats\n message: ", 0), 0u)
      << err;
  EXPECT_EQ(out.rfind("exn=", 0), 0u);

  // Run 1's prefix does not take run 11's keys; run 3 has too few calls.
  EXPECT_EQ(rmt::get_max_query_average(1), std::make_pair(std::string("none"), 0.0));
  // Run 3 has three keys with one call each.
  EXPECT_EQ(rmt::get_max_query_average(3), std::make_pair(std::string("none"), 0.0));
  EXPECT_EQ(rmt::get_max_query_average(11), std::make_pair(std::string("run-id=11 get-keys"), 4.0));

  {
    testing::internal::CaptureStderr();
    rmt::print_db_stats();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  Verbosity v(18);
  testing::internal::CaptureStderr();
  rmt::print_db_stats();
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::string header = "Cmd                                     Count   TotTime   Avg       ";
  // Run 11's row comes first although run 3 was recorded earlier; it has both the largest total
  // and the largest average.
  const std::string first =
      "run-id=11 get-keys                           11       44" + std::string(16, ' ') + "4.00";
  EXPECT_EQ(printed.rfind("DB Stats\n========\n" + header + "\n" + first + "\n", 0), 0u) << printed;
  // Title, rule and header make three lines, and the four keys one each. A row left by the failed
  // recording would make it eight.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 7);
}

TEST(DbStats, WriteRate) {
  StatsTables t;
  zv::clock::ScopedFake clock(1.7e9);
  // A command that only reads is not counted: run 5 gets no entry at all.
  EXPECT_FALSE(rmt::write_frequency_over_limit("get-keys", 5));
  EXPECT_EQ(common::write_frequency.get().count(5), 0u);
  // Ten writes at one faked instant stay within the limit; the eleventh goes over it. With no time
  // gone by, the count of 11 is reported as 11 per second.
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(rmt::write_frequency_over_limit("test-set-status-state", 5));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(rmt::write_frequency_over_limit("test-set-status-state", 5));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("db write rate too high, starting a server, count=11 start=1700000000 "
                     "run-id=5 queries-per-second=11"),
            std::string::npos)
      << err;
}

TEST(Json, RoundTripAndBounds) {
  const Value v = Value::list(
      {1, 2.5, "a\"b\n", true, false, Value::list({Value::symbol("s"), Value::vector({3})})});
  const std::string json = rmt::dat_to_json_str(v);
  EXPECT_EQ(json, "[1,2.5,\"a\\\"b\\n\",true,false,[\"s\",[3]]]");
  // The round trip does not keep every type: the symbol comes back as a string and the vector as a
  // list.
  EXPECT_EQ(rmt::json_str_to_dat(json),
            Value::list({1, 2.5, "a\"b\n", true, false, Value::list({"s", Value::list({3})})}));
  // An object becomes a list of two-element lists, null becomes false, and the escape becomes the
  // two UTF-8 bytes of its character.
  EXPECT_EQ(
      rmt::json_str_to_dat(R"({"k": [1, null], "u": "\u00e9"})"),
      Value::list({Value::list({"k", Value::list({1, false})}), Value::list({"u", "\xc3\xa9"})}));
  // The brackets balance, so it is the nesting depth that is refused.
  EXPECT_THROW(rmt::json_str_to_dat(std::string(1000, '[') + std::string(1000, ']')),
               zv::ReadError);
  // In turn: empty input, a cut-off array, a missing colon, a cut-off word, text after the value
  // and an unclosed string.
  for (const char* bad : {"", "[1,", "{\"a\" 1}", "tru", "[1] 2", "\"open"})
    EXPECT_THROW(rmt::json_str_to_dat(bad), zv::ReadError) << bad;
}

TEST(DbStats, TheOrderlyExitPrintsThemAtLevel18) {
  StatsTables t;
  // This installs the statistics printer that the exit procedure calls.
  wiring::wire_remote_call_path();
  zv::clock::ScopedFake clock;
  zelvar::area area;
  area.path = "/nowhere";
  area.configdat = std::make_shared<configf::ConfigTable>();
  rmt::update_db_stats(2, "get-keys", {}, 1.0);
  // Cleared here and again after the exit, so the flag carries nothing in from an earlier test or
  // out to a later one.
  common::time_to_exit = false;
  Verbosity v(18);
  testing::internal::CaptureStderr();
  common::std_exit_procedure(area);
  const std::string err = testing::internal::GetCapturedStderr();
  common::time_to_exit = false;
  EXPECT_NE(err.find("DB Stats\n========\nCmd "), std::string::npos) << err;
  EXPECT_NE(err.find("run-id=2 get-keys"), std::string::npos) << err;
}
