// Values as JSON text and back. Numbers, texts and booleans map directly,
// symbols become texts, lists and vectors become arrays; arrays read back as
// lists and objects as lists of (key value). Reading is bounded like the
// value reader.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "remote/rmt.hpp"

namespace rmt {

namespace {

void write_text(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Appends to out instead of returning a text, so nested values build one buffer through recursion.
void write_json(std::string& out, const zv::Value& v) {
  using K = zv::Value::Kind;
  switch (v.kind()) {
    case K::Boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case K::Integer:
      out += std::to_string(v.as_integer());
      break;
    case K::Real: {
      const double d = v.as_real();
      // JSON has no infinity or NaN, so these are written as null, which Reader turns into false
      // rather than a number.
      out += std::isfinite(d) ? fmt::format("{}", d) : "null";
      break;
    }
    case K::Text:
    case K::Symbol:
      write_text(out, v.as_string());
      break;
    case K::List:
    case K::Vector: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      // The tail of a dotted list becomes one more element, so (1 2 . 3) gives [1,2,3] and reads
      // back as a plain list. Only lists are asked for a tail.
      if (const zv::Value* tail = v.is_list() ? v.tail() : nullptr) {
        if (!first) out += ',';
        write_json(out, *tail);
      }
      out += ']';
      break;
    }
  }
}

// Recursive descent over a view of the input, which must outlive the reader. All methods share the
// cursor i_, which only moves forward and is never reset, so one reader serves one document.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  zv::Value document() {
    if (t_.size() > limits_.max_size) fail("input too large");
    zv::Value v = value(0);
    blanks();
    // Blanks may follow the value, but a second value may not: "1 2" fails here.
    if (i_ != t_.size()) fail("text after the value");
    return v;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
  zv::ReadLimits limits_;

  [[noreturn]] void fail(const std::string& what) {
    throw zv::ReadError("JSON read error at position " + std::to_string(i_) + ": " + what);
  }
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  // Consumes w only on a full match; otherwise the cursor stays put, so value() can try one word
  // after another.
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  zv::Value value(std::size_t depth) {
    // Checked before descending, which bounds the recursion: the outermost value has depth 0 and
    // the deepest allowed is max_depth - 1.
    if (depth >= limits_.max_depth) fail("nested too deep");
    blanks();
    if (i_ >= t_.size()) fail("unexpected end");
    const char c = t_[i_];
    if (c == '[') return array(depth);
    if (c == '{') return object(depth);
    if (c == '"') return zv::Value(text());
    if (word("true")) return zv::Value(true);
    if (word("false") || word("null")) return zv::Value(false);
    // Anything unrecognised ends up here, so the ] after a trailing comma in [1,] is reported by
    // number() as an unexpected character.
    return number();
  }

  zv::Value array(std::size_t depth) {
    ++i_;
    zv::ValueList items;
    blanks();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return zv::Value::list(std::move(items));
    }
    for (;;) {
      items.push_back(value(depth + 1));
      blanks();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == ']') {
        ++i_;
        return zv::Value::list(std::move(items));
      }
      fail("expected , or ]");
    }
  }

  // {"a":1} becomes (("a" 1)). Pairs keep their input order and repeated keys are all kept; an
  // empty object gives the same empty list as an empty array.
  zv::Value object(std::size_t depth) {
    ++i_;
    zv::ValueList pairs;
    blanks();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return zv::Value::list(std::move(pairs));
    }
    for (;;) {
      blanks();
      if (i_ >= t_.size() || t_[i_] != '"') fail("expected a key");
      std::string key = text();
      blanks();
      if (i_ >= t_.size() || t_[i_] != ':') fail("expected :");
      ++i_;
      pairs.push_back(zv::Value::list({zv::Value(std::move(key)), value(depth + 1)}));
      blanks();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == '}') {
        ++i_;
        return zv::Value::list(std::move(pairs));
      }
      fail("expected , or }");
    }
  }

  // Each digit shifts the earlier ones up four bits: 00e9 gives 0, 0, 0xe, then 0xe9.
  unsigned hex4() {
    if (i_ + 4 > t_.size()) fail("short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("bad \\u escape");
    }
    return v;
  }

  // Expects the cursor on the opening quote and leaves it just past the closing one.
  std::string text() {
    ++i_;
    std::string out;
    for (;;) {
      if (i_ >= t_.size()) fail("unterminated text");
      const char c = t_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) fail("unterminated escape");
      const char e = t_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && word("\\u")) {
            const unsigned lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          zv::append_utf8(out, cp);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  // Gathers the characters a number may contain and leaves their order to the C conversions, which
  // must consume the whole text: 1-2 is gathered but fails as a bad number.
  zv::Value number() {
    const std::size_t start = i_;
    bool real = false;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c >= '0' && c <= '9') {
        ++i_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        real = true;
        ++i_;
      } else {
        break;
      }
    }
    // The copy supplies the terminating zero that strtoll and strtod need and a view does not
    // promise.
    const std::string s(t_.substr(start, i_ - start));
    // Without this check an empty text would pass as 0, since strtod would leave end on the
    // terminator.
    if (s.empty() || s == "-") fail("unexpected character");
    char* end = nullptr;
    if (!real) {
      // strtoll sets errno on overflow but does not clear it on success, so an old value must be
      // removed first.
      errno = 0;
      const long long n = std::strtoll(s.c_str(), &end, 10);
      // An integer too big for long long falls through to strtod: 9223372036854775808 is read as a
      // real.
      if (*end == '\0' && errno == 0) return zv::Value(n);
    }
    const double d = std::strtod(s.c_str(), &end);
    if (*end != '\0') fail("bad number");
    return zv::Value(d);
  }
};

}  // namespace

std::string dat_to_json_str(const zv::Value& v) {
  std::string out;
  write_json(out, v);
  return out;
}

zv::Value json_str_to_dat(std::string_view text) { return Reader(text).document(); }

}  // namespace rmt
