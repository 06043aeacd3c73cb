/*
 * Finds the ends of words and of trimmed text by index, copying just the part kept, and asks the
 * system for the host name.
 */
#include "platform/text.hpp"

#include <unistd.h>

#include <cctype>
#include <climits>

namespace zv {

namespace {

// The cast is needed because isspace is undefined for negative chars, such as UTF-8 bytes.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a cut name still ends.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !*buf) return "unknown";
  return buf;
}

}  // namespace zv
