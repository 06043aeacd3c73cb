/*
 * Splits one record into fields in a single left-to-right pass, where each turn of the loop reads
 * one field and stops at its comma or the end of the line.
 */
#include "platform/csv.hpp"

#include "platform/text.hpp"

namespace zv::csv {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::vector<std::string>> parse_line(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && is_blank(line[i])) ++i;
    std::string field;
    if (i < n && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (line[i] == '"') {
          if (i + 1 < n && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += line[i++];
      }
      if (!closed) return std::nullopt;
      // Anything after the closing quote up to the comma belongs to the field.
      const std::size_t rest = i;
      while (i < n && line[i] != ',') ++i;
      // The quoted part keeps its own blanks and only this tail is trimmed: "a " b gives the field
      // a b.
      field += zv::trim(line.substr(rest, i - rest));
    } else {
      const std::size_t start = i;
      while (i < n && line[i] != ',') ++i;
      field = zv::trim(line.substr(start, i - start));
    }
    fields.push_back(std::move(field));
    // Tested before the comma is skipped, so a line ending in a comma yields a last, empty field,
    // and an empty line yields one empty field.
    if (i >= n) break;
    ++i;  // the comma
  }
  return fields;
}

}  // namespace zv::csv
