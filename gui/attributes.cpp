// The attribute-name parser and the parsers of attribute values.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "gui/element.hpp"

namespace gui::detail {

// The casts to unsigned char here and in the parsers below are needed: toupper, isspace and
// isdigit are undefined for a negative char, which is what a byte above 127 is wherever char is
// signed.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Lengths are compared first, so one index serves both texts and a prefix such as "NO" never
// matches "NONE".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The result is a view into the caller's text, so that text has to outlive it. White space alone
// comes back empty.
static std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole trimmed text has to be one decimal number. from_chars stops at the first character it
// can't use, so "12a" leaves p short of the end and fails, and a value too large for long sets ec.
// It takes a minus but no plus, hence the plus dropped beforehand: "+7" gives 7.
std::optional<long> parse_int(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parse_real(std::string_view s) {
  s = trim(s);
  // Without this test strtod would stop at once on an empty text, which is also its end, and the
  // result would be a valid 0.
  if (s.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise.
  std::string t(s);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // All of the text has to be used, so "0.5x" fails, and isfinite turns away "inf", "nan" and
  // values that overflow, such as "1e999".
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<bool> parse_yes_no(std::string_view s) {
  s = trim(s);
  if (iequals(s, "YES")) return true;
  if (iequals(s, "NO")) return false;
  return std::nullopt;
}

// Splits the upper-cased name at its first digit or colon. "title" is all base; "tab4" gives base
// TAB and number 4; "bgcolor2:3" gives base BGCOLOR, lin 2 and col 3. full keeps the entire text
// in each case, and gui::set stores values under it.
AttrName parse_name(std::string_view name) {
  AttrName n;
  n.full = upper(trim(name));
  const std::string& f = n.full;
  std::size_t i = 0;
  while (i < f.size() && !std::isdigit(static_cast<unsigned char>(f[i])) && f[i] != ':') ++i;
  n.base = f.substr(0, i);
  if (i == f.size()) return n;
  std::string_view rest = std::string_view(f).substr(i);
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    if (auto v = parse_int(rest); v && *v >= 0) {
      n.number = static_cast<int>(*v);
      return n;
    }
  } else {
    auto l = parse_int(rest.substr(0, colon));
    auto c = parse_int(rest.substr(colon + 1));
    // Both halves have to be there: "A:3" and "A3:" fall through and become names as a whole.
    if (l && c && *l >= 0 && *c >= 0 && colon > 0 && rest.size() > colon + 1) {
      n.lin = static_cast<int>(*l);
      n.col = static_cast<int>(*c);
      return n;
    }
  }
  // Digits that do not make a number or a cell: the whole text is the name.
  n.base = f;
  return n;
}

// Takes three decimal numbers from 0 to 255 with white space between them, as in "255 128 0";
// white space around them is allowed, commas and signs are not.
std::optional<Colour> parse_colour(std::string_view s) {
  int v[3];
  std::size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    std::size_t start = pos;
    v[k] = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])))
      v[k] = v[k] * 10 + (s[pos++] - '0');
    // The length limit also refuses padded numbers: "0255" has four digits and fails although its
    // value is in range.
    if (pos == start || pos - start > 3 || v[k] > 255) return std::nullopt;
    if (k < 2 && (pos >= s.size() || !std::isspace(static_cast<unsigned char>(s[pos]))))
      return std::nullopt;
  }
  while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos != s.size()) return std::nullopt;
  return Colour{v[0], v[1], v[2]};
}

// Reads a family, a comma, then style words and one size in any order: "Times, Bold 12" gives face
// 2, bold and size 12. An unknown family still succeeds, but an unknown word, a second number or
// no number at all fails the whole text.
std::optional<Font> parse_font(std::string_view s) {
  std::size_t comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  Font f;
  std::string family = upper(trim(s.substr(0, comma)));
  if (family == "COURIER" || family == "COURIER NEW")
    f.face = 1;
  else if (family == "TIMES")
    f.face = 2;
  else
    f.face = 0;  // Helvetica, Arial, Sans and any other family
  std::string_view rest = trim(s.substr(comma + 1));
  bool have_size = false;
  while (!rest.empty()) {
    std::size_t sp = 0;
    while (sp < rest.size() && !std::isspace(static_cast<unsigned char>(rest[sp]))) ++sp;
    std::string_view word = rest.substr(0, sp);
    if (iequals(word, "BOLD")) {
      f.bold = true;
    } else if (iequals(word, "ITALIC")) {
      f.italic = true;
    } else if (auto n = parse_int(word); n && !have_size && *n != 0 && std::abs(*n) < 1000) {
      f.size = static_cast<int>(*n);
      have_size = true;
    } else {
      return std::nullopt;
    }
    // Trimming removes the space the word ended at, so rest starts with a word again and each
    // round shortens it.
    rest = trim(rest.substr(sp));
  }
  if (!have_size) return std::nullopt;
  return f;
}

// One side of the x may be missing and then stays unset: "40x" sets only w, "x8" only h, and "x"
// alone fails. natural_size keeps the content's own measure for an unset side.
std::optional<SizeSpec> parse_size(std::string_view s) {
  s = trim(s);
  std::size_t x = s.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  SizeSpec spec;
  auto one = [](std::string_view part, std::optional<int>& out) {
    if (part.empty()) return true;
    auto v = parse_int(part);
    if (!v || *v < 0 || *v > 100000) return false;
    out = static_cast<int>(*v);
    return true;
  };
  if (!one(s.substr(0, x), spec.w) || !one(s.substr(x + 1), spec.h)) return std::nullopt;
  if (!spec.w && !spec.h) return std::nullopt;
  return spec;
}

// Needs both numbers, unlike parse_size: "10x" fails because parse_int refuses an empty text.
std::optional<std::pair<int, int>> parse_pair(std::string_view s) {
  s = trim(s);
  std::size_t x = s.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_int(s.substr(0, x));
  auto h = parse_int(s.substr(x + 1));
  if (!w || !h || *w < 0 || *h < 0 || *w > 100000 || *h > 100000) return std::nullopt;
  return std::pair<int, int>(static_cast<int>(*w), static_cast<int>(*h));
}

std::optional<Dir> parse_expand(std::string_view s) {
  s = trim(s);
  if (iequals(s, "YES")) return both;
  if (iequals(s, "HORIZONTAL")) return horizontal;
  if (iequals(s, "VERTICAL")) return vertical;
  if (iequals(s, "NO")) return none;
  return std::nullopt;
}

}  // namespace gui::detail
