/*
 * Turns short duration texts into seconds and back, and formats epoch times in local time. The
 * parser works part by part and saturates instead of overflowing. The clock, work-week and quarter
 * functions all pass through format_local_time and differ only in the strftime format they give
 * it.
 */
#include "common/time_text.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "platform/regex.hpp"

namespace common {

// For example "1h 30m x" gives 3600 + 1800 = 5400 seconds, with 2 parts understood and 1 ignored.
// A blank between number and unit makes two parts, both ignored.
Duration read_duration(std::string_view text) {
  static const auto part = zv::regex::Pattern::get(R"((\d+)([smhd]))");
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  Duration d;
  std::size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Trailing blanks end here; without this the empty remainder would count as an ignored part.
    if (start == i) break;
    auto m = part.match(text.substr(start, i - start));
    if (!m) {
      ++d.ignored;
      continue;
    }
    ++d.understood;
    // Too many digits for a number is as long as a duration can be.
    std::int64_t n = most;
    const std::string digits = m->str(1);
    // from_chars leaves n untouched when the digits are out of range, so n keeps the largest value
    // set above.
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    std::int64_t unit = 1;
    switch (m->str(2)[0]) {
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
    }
    std::int64_t seconds = 0;
    // The builtins store a wrapped result on overflow, so it is replaced at once. Later parts
    // cannot lower the sum, since no part is negative.
    if (__builtin_mul_overflow(n, unit, &seconds) ||
        __builtin_add_overflow(d.seconds, seconds, &d.seconds))
      d.seconds = most;
  }
  return d;
}

std::int64_t hms_string_to_seconds(std::string_view text) { return read_duration(text).seconds; }

// 7205 gives 2 hours, 0 minutes and 5 seconds, so "2hr 5s"; the seconds are written even when
// zero.
std::string seconds_to_hr_min_sec(std::int64_t seconds) {
  std::int64_t hours = seconds / 3600;
  std::int64_t rest = seconds - hours * 3600;
  std::int64_t minutes = rest / 60;
  std::int64_t secs = rest - minutes * 60;
  std::string s;
  if (hours > 0) s += std::to_string(hours) + "hr ";
  if (minutes > 0) s += std::to_string(minutes) + "m ";
  return s + std::to_string(secs) + "s";
}

std::string format_local_time(double t, const char* format) {
  // Floor rather than truncation, so times before the epoch also round down: -0.5 becomes -1, not
  // 0.
  std::time_t tt = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in the buffer, which gives an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string seconds_to_time_string(double t) { return format_local_time(t, "%H:%M:%S"); }
std::string seconds_to_work_week_day_time(double t) {
  return format_local_time(t, "ww%V.%u %H:%M");
}
std::string seconds_to_work_week_day(double t) { return format_local_time(t, "ww%V.%u"); }
std::string seconds_to_year_work_week_day(double t) { return format_local_time(t, "%yww%V.%w"); }
std::string seconds_to_year_work_week_day_time(double t) {
  return format_local_time(t, "%yww%V.%w %H:%M");
}

int seconds_to_quarter(double t) {
  int month = std::stoi(format_local_time(t, "%m"));
  // Integer division groups the months in threes: November gives (11 - 1) / 3 + 1 = 4.
  return (month - 1) / 3 + 1;
}

}  // namespace common
