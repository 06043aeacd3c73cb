/*
 * Turns a queue length into a wait using three bands around the target, and converts numbers to
 * and from text with the locale-independent charconv functions.
 */
#include "tools/feeder/droop.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

namespace tidemark_server {

double piecewise_droop_calc(double x, double targ) {
  if (x - targ > 0) return 50;
  // Rises by one second per queued item. With targ 100, x = 51 gives 1 - 0.5 = 0.5 and x = 100
  // gives 50 - 0.5 = 49.5.
  if (x > targ - 50) return (x - (targ - 50)) + (50 - targ) / targ;
  double r = x / targ;
  return r < 0.01 ? 0.01 : r;
}

std::optional<double> parse_number(std::string_view text) {
  // from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars would also take "inf" and "nan", which are no queue lengths.
  char first = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
  if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '.')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::string number_text(double value) {
  if (value == 0) return "0";  // no "-0"
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

}  // namespace tidemark_server
