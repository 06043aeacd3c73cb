// Durations as text and back, and the clock and work-week forms of a time
// (seconds since the epoch, shown in the process's local time zone).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// common:hms-string->seconds: the sum of the blank-separated parts that are
// a number and one of s, m, h, d as a whole; other parts count 0. A sum too
// large for the integer is its largest value.
std::int64_t hms_string_to_seconds(std::string_view text);
// The same, with how many parts counted and how many did not.
struct Duration {
  std::int64_t seconds = 0;
  int understood = 0;
  int ignored = 0;
};
Duration read_duration(std::string_view text);

// seconds->hr-min-sec: "1hr 2m 5s"; zero hours and minutes are left out.
std::string seconds_to_hr_min_sec(std::int64_t seconds);

// seconds->time-string: "%H:%M:%S"
std::string seconds_to_time_string(double t);
// seconds->work-week/day-time: "ww%V.%u %H:%M"
std::string seconds_to_work_week_day_time(double t);
// seconds->work-week/day: "ww%V.%u"
std::string seconds_to_work_week_day(double t);
// seconds->year-work-week/day: "%yww%V.%w"
std::string seconds_to_year_work_week_day(double t);
// seconds->year-work-week/day-time: "%yww%V.%w %H:%M"
std::string seconds_to_year_work_week_day_time(double t);
// seconds->quarter: 1 to 4 by the local month.
int seconds_to_quarter(double t);

// The local time formatted with strftime directives.
std::string format_local_time(double t, const char* format);

}  // namespace common
