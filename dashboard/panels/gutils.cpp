/*
 * Picks display colours by exact string comparison and compares two colour strings by number. A
 * finished state is coloured by its status; other states go through a small table and fall back to
 * grey. Both strings are parsed into integers before they are compared, so the amount of blanks
 * between components makes no difference.
 */
#include "dashboard/panels/gutils.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

namespace gutils {

std::pair<std::string, std::string> get_color_for_state_status(const std::string& state,
                                                               const std::string& status) {
  if (state == "COMPLETED" || state == "ARCHIVED") {
    if (status == "PASS") return {"70  249 73", status};
    if (status == "WARN" || status == "WAIVED") return {"255 172 13", status};
    if (status == "SKIP") return {"230 230 0", status};
    // Any other status of a finished test, an empty one included, comes out red.
    return {"223 33 49", status};
  }
  static const std::pair<const char*, const char*> by_state[] = {
      {"LAUNCHED", "101 123 142"},    {"CHECK", "255 100 50"},  {"REMOTEHOSTSTART", "50 130 195"},
      {"RUNNING", "9 131 232"},       {"KILLREQ", "39 82 206"}, {"KILLED", "234 101 17"},
      {"NOT_STARTED", "240 240 240"},
  };
  for (const auto& [name, colour] : by_state)
    if (state == name) return {colour, state};
  return {"192 192 192", state};
}

namespace {

// The components of a colour; nothing when one is not a whole number 0-255.
std::optional<std::vector<int>> components(const std::string& colour) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i < colour.size()) {
    if (std::isspace(static_cast<unsigned char>(colour[i]))) {
      ++i;
      continue;
    }
    long n = 0;
    std::size_t digits = 0;
    for (; i < colour.size() && !std::isspace(static_cast<unsigned char>(colour[i])); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(colour[i]))) return std::nullopt;
      n = n * 10 + (colour[i] - '0');
      // Checked after each digit, so n never gets past 2559 and a long row of digits cannot
      // overflow it.
      if (n > 255) return std::nullopt;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    out.push_back(static_cast<int>(n));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool colors_similar(const std::string& color1, const std::string& color2) {
  const auto a = components(color1);
  const auto b = components(color2);
  if (!a || !b) return false;
  // For example, "9 131 232" and "12 131 229" are similar, as their largest difference is exactly
  // 3; with a red of 13 the difference is 4 and the answer is false.
  for (std::size_t i = 0; i < a->size() && i < b->size(); ++i)
    if (std::abs((*a)[i] - (*b)[i]) > 3) return false;
  return true;
}

}  // namespace gutils
