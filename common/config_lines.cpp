/*
 * Converts configuration text between physical lines and multi-line values held as single strings.
 * file_to_list gives raw lines, compress_multi_lines folds indented lines into the key line above
 * them, and expand_multi_lines indents them again for writing. The functions share no state, and a
 * rewrite of a file runs them in that order.
 */
#include "common/config_lines.hpp"

#include <fstream>
#include <optional>

#include "platform/regex.hpp"

namespace configf {

std::vector<std::string> file_to_list(const std::string& fname) {
  std::vector<std::string> lines;
  std::ifstream in(fname);
  if (!in) return lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> expand_multi_lines(const std::vector<std::string>& fdat) {
  std::vector<std::string> out;
  out.reserve(fdat.size());
  for (const auto& l : fdat) {
    std::string e;
    for (char c : l) {
      e += c;
      if (c == '\n') e += "         ";
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> compress_multi_lines(const std::vector<std::string>& fdat) {
  using zv::regex::Pattern;
  // The reader's line kinds that end a value or cannot start one.
  static const Pattern comment = Pattern::get(R"(^\s*#.*)");
  static const Pattern blank = Pattern::get(R"(^\s*$)");
  static const Pattern bracket = Pattern::get(R"(^\[.*\]\s*$)");
  static const Pattern key_sys = Pattern::get(R"(^(\S+)\s+\[system\s+(\S+.*)\]\s*$)");
  static const Pattern key_val = Pattern::get(R"(^(\S+)(\s+(.*)|())$)");
  static const Pattern cont = Pattern::get(R"(^(\s+)(\S+.*)$)");

  std::vector<std::string> out;
  bool open = false;  // the last element is a key line that takes continuations
  std::optional<std::string> lead;
  for (const auto& l : fdat) {
    // Bracket and [system ...] lines also fit key_val, so they are caught first; otherwise the
    // indented lines below them would be joined on.
    if (comment.matches(l) || blank.matches(l) || bracket.matches(l) || key_sys.matches(l)) {
      out.push_back(l);
      open = false;
      continue;
    }
    if (key_val.matches(l)) {
      out.push_back(l);
      open = true;
      lead.reset();
      continue;
    }
    auto m = cont.match(l);
    if (!m || !open) {
      out.push_back(l);
      open = false;
      continue;
    }
    std::string ws = m->str(1), indent;
    // The first continuation sets lead and loses its whole indent. With indents of 3 and then 5
    // blanks, "a" and "b" are appended as "\na" and "\n  b"; an indent shorter than lead is kept
    // whole.
    if (lead) {
      indent = ws;
      auto at = indent.find(*lead);
      if (at != std::string::npos) indent.erase(at, lead->size());
    } else {
      lead = ws;
    }
    out.back() += "\n" + indent + m->str(2);
  }
  return out;
}

}  // namespace configf
