/*
 * Implements the loose conversions, path and list helpers and the encoded-string format. Number
 * reading funnels into text_to_number, which tries an integer before a real. Encoding prints,
 * compresses and then applies Base64, and decoding undoes those layers in reverse, also accepting
 * text that was never compressed. The functions keep no data between calls apart from the compiled
 * number patterns, though the path helpers depend on the file system and the current directory.
 */
#include "common/utils.hpp"

#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "common/debug.hpp"
#include "platform/codec.hpp"
#include "platform/regex.hpp"

namespace common {

std::optional<zv::Value> text_to_number(std::string_view text) {
  static const auto integer = zv::regex::Pattern::get(R"([+-]?\d+)");
  static const auto real = zv::regex::Pattern::get(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
  std::string s(text);
  if (integer.matches(s)) {
    long long n = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over.
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(begin, s.data() + s.size(), n);
    // On overflow ec is set and control falls through to the real pattern, which also matches
    // plain digits.
    if (ec == std::errc() && p == s.data() + s.size()) return zv::Value(n);
  }
  // An integer beyond 64 bits reads as the nearest real; beyond the reals'
  // range as no number, like any other real out of range.
  if (real.matches(s)) {
    try {
      return zv::Value(std::stod(s));
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<zv::Value> any_to_number(const zv::Value& v) {
  if (v.is_number()) return v;
  if (v.is_text() || v.is_symbol()) return text_to_number(v.as_string());
  return std::nullopt;
}

zv::Value any_to_number_if_possible(const zv::Value& v) {
  if (auto n = any_to_number(v)) return *n;
  return v;
}

std::optional<std::string> current_directory() {
  std::string buf(256, '\0');
  // ERANGE means the buffer is too small, so it is doubled until the path fits; any other error
  // ends the search.
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // getcwd ends the path with a NUL; the unused rest of the buffer is cut off.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool name_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits at each '/' and keeps a stack of components. From /tmp, "a/../b/./c" pushes tmp and a,
// pops a, then pushes b and c, giving "/tmp/b/c".
std::string nice_path(std::string_view path) {
  std::string full(path);
  if (full.empty() || full[0] != '/') {
    full = current_directory().value_or("") + "/" + full;
  }
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound includes full.size(), which lets the scan finish after the last component; a
  // trailing '/' only yields an empty one, which is dropped.
  while (i <= full.size()) {
    std::size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string c = full.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

zv::Value max(const zv::ValueList& numbers) {
  if (numbers.empty()) throw std::invalid_argument("common:max of an empty list");
  bool any_real = false;
  // The whole list is checked first, so a non-number anywhere throws before any comparison.
  for (const auto& n : numbers) {
    if (!n.is_number()) throw std::invalid_argument("common:max of a non-number: " + n.write());
    any_real = any_real || n.is_real();
  }
  zv::Value best = numbers[0];
  for (const auto& n : numbers) {
    // Two integers are compared as integers, because large ones can become equal once rounded to
    // reals. Only a strictly larger value replaces best, so the first of equals stays.
    bool larger = (n.is_integer() && best.is_integer()) ? n.as_integer() > best.as_integer()
                                                        : n.as_real() > best.as_real();
    if (larger) best = n;
  }
  if (any_real && best.is_integer()) return zv::Value(best.as_real());
  return best;
}

// Rows and columns are numbered independently. Entries (r1, PASS), (r1, FAIL), (r2, PASS) reach
// proc as (1,1), (1,2), (2,1). Lookup is a linear search, so the cost grows with the number of
// distinct keys.
std::pair<SparseIndex, SparseIndex> sparse_list_generate_index(const std::vector<SparseEntry>& data,
                                                               const SparseProc& proc) {
  SparseIndex rows, cols;
  int row_count = 0, col_count = 0;
  auto number = [](SparseIndex& index, int& counter, const zv::Value& key) {
    for (const auto& [k, n] : index)
      if (k == key) return n;
    index.insert(index.begin(), {key, ++counter});
    return counter;
  };
  for (const auto& e : data) {
    int r = number(rows, row_count, e.row);
    int c = number(cols, col_count, e.col);
    if (proc) proc(r, c, e.row, e.col, e.value);
  }
  return {rows, cols};
}

std::optional<std::string> name_to_iup_color(std::string_view name) {
  std::string lower;
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "red") return "223 33 49";
  if (lower == "grey") return "192 192 192";
  if (lower == "orange") return "255 172 13";
  return std::nullopt;
}

namespace {
// Text without control characters, in valid UTF-8.
bool printed_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. Bytes
    // from 0xf5 up would get length 3 here, so the next line refuses them by value.
    std::size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (len == 0 || c >= 0xf5 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}
}  // namespace

// Tries the compressed form first, then the decoded bytes as plain text. The variable error holds
// the reason from the latest step that failed, and that is what gets printed.
zv::Value read_encoded_string(std::string_view text) {
  std::string error = "not Base64 text";
  if (auto bytes = zv::codec::base64_decode(text)) {
    if (auto printed = zv::codec::inflate(*bytes)) {
      if (auto v = zv::try_read_value(*printed, &error)) return *v;
    }
    // Compressed data that failed to inflate is no printed form either.
    if (!printed_text(*bytes))
      error = "neither a compressed nor a printed value";
    else if (auto v = zv::try_read_value(*bytes, &error))
      return *v;
  }
  debug::print(0, "ERROR: received bad encoded string \"", text, "\", message: ", error);
  void* frames[32];
  int n = ::backtrace(frames, 32);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  return zv::Value(false);
}

std::string make_encoded_string(const zv::Value& v) {
  return zv::codec::base64_encode(zv::codec::compress(v.write()));
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // For "a,,b," the empty stretches between and after the commas are skipped, leaving "a" and "b".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace common
