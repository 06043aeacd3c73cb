/*
 * Checks the conversions between seconds and readable text: durations in both directions, and
 * clock times, work weeks and quarters from an instant. The forms that depend on local time are
 * checked in a child process with its own TZ. Those checks return a description of each mismatch,
 * so the parent expects an empty text.
 */
#include "common/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "testing/support.hpp"

using namespace zvtest;

namespace {

// Gives the instant for a UTC date and time. Unlike mktime, timegm takes no notice of TZ, so the
// input stays the same while a test varies the zone.
double utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0, so March 2026 is stored as 126 and
  // 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<double>(::timegm(&tm));
}

// Runs the checks with the process's time zone set to tz.
std::string with_tz(const char* tz, const std::function<std::string()>& check) {
  // Setting TZ is not enough by itself: tzset makes the C library take it up. Doing both in the
  // child leaves the parent's zone alone.
  return in_child([&] {
    ::setenv("TZ", tz, 1);
    ::tzset();
    return check();
  });
}

// Returns the mismatch as text, so that several results can be joined with + and handed back from
// the child together.
std::string expect(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + ": got " + got + ", want " + want + "\n";
}

}  // namespace

TEST(HmsString, PartsThatMatchAsAWholeAddUp) {
  // Parts are separated by white space and must match whole: 2d 10s is 2 * 86400 + 10 = 172810,
  // but 1h30m is one unknown part and gives 0. Unknown parts are skipped, as in 3x 4s, and an
  // upper-case unit or a bare number is unknown.
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {{"1h 30m", 5400}, {"1h30m", 0},       {"2d 10s", 172810}, {"90", 0},
               {"", 0},          {"\t5m\n1s ", 301}, {"3x 4s", 4},       {"10S", 0}};
  for (const auto& c : cases) EXPECT_EQ(common::hms_string_to_seconds(c.text), c.seconds) << c.text;
}

// A duration too long for the integer is the longest one, never a negative
// one: a run-time limit that wrapped would kill every test at once.
TEST(HmsString, TooLongSaturates) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  // The three long cases overflow at different steps: in the sum, in reading the digits, and in
  // the multiplication, where 106751991167301 days is the first whole number of days above the
  // limit. The last case counts -5s and banana as ignored and keeps the hour.
  struct Case {
    const char* text;
    std::int64_t seconds;
    int understood, ignored;
  } cases[] = {{"9223372036854775807s 1s", most, 2, 0},
               {"99999999999999999999s", most, 1, 0},
               {"106751991167301d", most, 1, 0},
               {"1h -5s banana", 3600, 1, 2}};
  for (const auto& c : cases) {
    const common::Duration d = common::read_duration(c.text);
    EXPECT_EQ(d.seconds, c.seconds) << c.text;
    EXPECT_EQ(d.understood, c.understood) << c.text;
    EXPECT_EQ(d.ignored, c.ignored) << c.text;
    EXPECT_EQ(common::hms_string_to_seconds(c.text), c.seconds) << c.text;
  }
}

TEST(HrMinSec, ZeroHoursAndMinutesLeftOut) {
  // Seconds are shown even when zero, so 7200 gives 2hr 0s and 0 gives 0s.
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{3725, "1hr 2m 5s"}, {3605, "1hr 5s"}, {65, "1m 5s"},   {5, "5s"},
               {0, "0s"},           {-1, "-1s"},      {7200, "2hr 0s"}};
  for (const auto& c : cases) EXPECT_EQ(common::seconds_to_hr_min_sec(c.seconds), c.text);
}

TEST(TimeForms, LocalTimeAndIsoWeeks) {
  EXPECT_EQ(
      with_tz(
          "UTC0",
          [] {
            // The Sunday falls in ISO week 10. The forms without a year number it 7, those with a
            // year number it 0.
            double t = utc(2026, 3, 8, 14, 7, 9);  // a Sunday
            // A Friday that still belongs to ISO week 53 of 2026. The year form combines that week
            // with the calendar year, hence 27ww53.5.
            double newyear = utc(2027, 1, 1, 8, 0, 0);
            return expect("time", common::seconds_to_time_string(t), "14:07:09") +
                   expect("ww/day-time", common::seconds_to_work_week_day_time(t), "ww10.7 14:07") +
                   expect("ww/day", common::seconds_to_work_week_day(t), "ww10.7") +
                   expect("y ww/day", common::seconds_to_year_work_week_day(t), "26ww10.0") +
                   expect("y ww/day-time", common::seconds_to_year_work_week_day_time(t),
                          "26ww10.0 14:07") +
                   expect("new year", common::seconds_to_year_work_week_day(newyear), "27ww53.5") +
                   expect("new year ww", common::seconds_to_work_week_day(newyear), "ww53.5") +
                   expect("fraction", common::seconds_to_time_string(t + 0.9), "14:07:09");
          }),
      "");
  // The same instant two hours east of UTC: the local clock and the day move.
  EXPECT_EQ(with_tz("EAST-2",
                    [] {
                      // In TZ the sign is reversed, so EAST-2 is ahead of UTC. Sunday 22:30
                      // becomes Monday 00:30, which moves week 10 day 7 to week 11 day 1.
                      double t = utc(2026, 3, 8, 22, 30, 0);
                      return expect("time", common::seconds_to_time_string(t), "00:30:00") +
                             expect("ww/day", common::seconds_to_work_week_day(t), "ww11.1") +
                             expect("y ww/day", common::seconds_to_year_work_week_day(t),
                                    "26ww11.1");
                    }),
            "");
}

TEST(TimeForms, QuarterOfTheLocalMonth) {
  EXPECT_EQ(with_tz("UTC0",
                    [] {
                      std::string r;
                      // The months include both sides of each boundary within the year: 3 and 4, 6
                      // and 7, 9 and 10.
                      int months[] = {1, 3, 4, 5, 6, 7, 9, 10, 12};
                      int quarters[] = {1, 1, 2, 2, 2, 3, 3, 4, 4};
                      // Mismatches are collected instead of stopping at the first, so one run
                      // names every wrong month.
                      for (int i = 0; i < 9; ++i) {
                        int q = common::seconds_to_quarter(utc(2026, months[i], 15, 12, 0, 0));
                        if (q != quarters[i])
                          r += "month " + std::to_string(months[i]) + " gave " + std::to_string(q) +
                               "\n";
                      }
                      return r;
                    }),
            "");
  // New year's eve in UTC is already the first quarter further east.
  EXPECT_EQ(with_tz("EAST-2",
                    [] {
                      // 23:00 on 31 December is 01:00 on 1 January in this zone, so the answer is
                      // 1 where UTC would give 4.
                      return common::seconds_to_quarter(utc(2026, 12, 31, 23, 0, 0)) == 1 ? ""
                                                                                          : "east";
                    }),
            "");
}
