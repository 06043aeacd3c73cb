/*
 * Stores a datum as one alternative of a variant, prints it in a Scheme-like notation and parses
 * that notation back. Printing is the centre: hashing, pretty printing and type errors all build
 * on write(), so a change to the printed form reaches them too. For reading, the size is checked
 * first, then a Reader moves a single index forward through the text and calls itself for nested
 * data, passing a depth that is checked at each read. Failures leave as ReadError, which
 * try_read_value turns into an empty optional.
 */
#include "platform/value.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace zv {

Value Value::symbol(std::string name) {
  Value v;
  v.data_ = Sym{std::move(name)};
  return v;
}

Value Value::list(ValueList items) {
  Value v;
  v.data_ = Lst{std::move(items), nullptr};
  return v;
}

// Keeps one shape for equal lists: a list given as tail is merged into the items, so (a . (b c))
// is stored as (a b c), and (a . (b . c)) as the items a and b with tail c. Comparison and
// printing rely on this, since they do not look for a list inside a tail.
Value Value::dotted(ValueList items, Value tail) {
  if (tail.is_list()) {
    auto& t = std::get<Lst>(tail.data_);
    for (auto& x : t.items) items.push_back(std::move(x));
    Value v;
    v.data_ = Lst{std::move(items), t.tail};
    return v;
  }
  // With no items before the dot there is no list to build, so the result is the tail itself and
  // may be of any kind that is not a list.
  if (items.empty()) return tail;
  Value v;
  v.data_ = Lst{std::move(items), std::make_shared<Value>(std::move(tail))};
  return v;
}

Value Value::vector(ValueList items) {
  Value v;
  v.data_ = Vec{std::move(items)};
  return v;
}

Value::Kind Value::kind() const {
  // The numbers follow the order of the variant's alternatives. operator== and print switch on the
  // same numbers, so a new or moved alternative has to be changed in all three.
  switch (data_.index()) {
    case 0: return Kind::Boolean;
    case 1: return Kind::Integer;
    case 2: return Kind::Real;
    case 3: return Kind::Text;
    case 4: return Kind::Symbol;
    case 5: return Kind::List;
    default: return Kind::Vector;
  }
}

namespace {
// Throws logic_error, not ReadError, so try_read_value does not catch it. The value is printed in
// full in the message.
[[noreturn]] void wrong_type(const char* want, const Value& v) {
  throw std::logic_error(std::string("value is not ") + want + ": " + v.write());
}
}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_type("a boolean", *this);
  return std::get<bool>(data_);
}

std::int64_t Value::as_integer() const {
  if (!is_integer()) wrong_type("an integer", *this);
  return std::get<std::int64_t>(data_);
}

// Integers are accepted and converted; beyond 2^53 the result may be rounded.
double Value::as_real() const {
  if (is_integer()) return static_cast<double>(std::get<std::int64_t>(data_));
  if (!is_real()) wrong_type("a number", *this);
  return std::get<double>(data_);
}

const std::string& Value::as_text() const {
  if (!is_text()) wrong_type("a text", *this);
  return std::get<std::string>(data_);
}

const std::string& Value::symbol_name() const {
  if (!is_symbol()) wrong_type("a symbol", *this);
  return std::get<Sym>(data_).name;
}

// Takes a symbol's name or a text. Other kinds fail in as_text, whose message asks for a text.
const std::string& Value::as_string() const {
  if (is_symbol()) return std::get<Sym>(data_).name;
  return as_text();
}

const ValueList& Value::items() const {
  if (is_list()) return std::get<Lst>(data_).items;
  if (is_vector()) return std::get<Vec>(data_).items;
  wrong_type("a list or vector", *this);
}

ValueList& Value::items() {
  if (is_list()) return std::get<Lst>(data_).items;
  if (is_vector()) return std::get<Vec>(data_).items;
  wrong_type("a list or vector", *this);
}

// Null has two meanings here: the value is not a list, or it is a list without a dotted tail.
const Value* Value::tail() const {
  if (!is_list()) return nullptr;
  return std::get<Lst>(data_).tail.get();
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are compared before contents, so 1 and 1.0 are unequal although their numbers match.
  if (a.data_.index() != b.data_.index()) return false;
  switch (a.data_.index()) {
    case 0: return std::get<bool>(a.data_) == std::get<bool>(b.data_);
    case 1: return std::get<std::int64_t>(a.data_) == std::get<std::int64_t>(b.data_);
    case 2: {
      double x = std::get<double>(a.data_), y = std::get<double>(b.data_);
      // As the evaluator's equal?: 0.0 and -0.0 differ (and hash apart).
      return (x == y && std::signbit(x) == std::signbit(y)) || (std::isnan(x) && std::isnan(y));
    }
    case 3: return std::get<std::string>(a.data_) == std::get<std::string>(b.data_);
    case 4: return std::get<Value::Sym>(a.data_) == std::get<Value::Sym>(b.data_);
    case 5: {
      const auto& x = std::get<Value::Lst>(a.data_);
      const auto& y = std::get<Value::Lst>(b.data_);
      if (x.items != y.items) return false;
      // Past this line both tails exist, so both pointers can be followed.
      if (!x.tail || !y.tail) return !x.tail && !y.tail;
      return *x.tail == *y.tail;
    }
    default: return std::get<Value::Vec>(a.data_).items == std::get<Value::Vec>(b.data_).items;
  }
}

std::size_t ValueHash::operator()(const Value& v) const {
  return std::hash<std::string>{}(v.write());
}

// Gives the shortest digits that read back as the same double, always in a form the reader takes
// for a real. 2.0 comes from to_chars as "2" and leaves as "2.0"; 1e21 comes as "1e+21" and leaves
// as "1.0e21".
std::string format_real(double d) {
  if (std::isnan(d)) return "+nan.0";
  if (std::isinf(d)) return d > 0 ? "+inf.0" : "-inf.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes no ending zero, so the length has to come from r.ptr.
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mant = e == std::string::npos ? s : s.substr(0, e);
  std::string expo = e == std::string::npos ? "" : s.substr(e + 1);
  if (mant.find('.') == std::string::npos) mant += ".0";
  if (expo.empty()) return mant;
  std::string sign;
  if (expo[0] == '+' || expo[0] == '-') {
    if (expo[0] == '-') sign = "-";
    expo.erase(0, 1);
  }
  // Strips leading zeros but keeps the last digit: "07" becomes "7". For all zeros the search
  // gives npos, and the minimum then leaves one zero.
  expo.erase(0, std::min(expo.find_first_not_of('0'), expo.size() - 1));
  return mant + "e" + sign + expo;
}

namespace {

bool symbol_needs_bars(const std::string& s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // strchr would also match its own ending zero, but a zero byte has already been caught by the
    // test against the space.
    if (c <= ' ' || std::strchr("()[]\"';`,|{}", c)) return true;
  }
  if (s[0] == '#' && !(s.size() > 1 && s[1] == ':')) return true;
  if (s == ".") return true;
  // Would read back as a number.
  char first = s[0];
  if (std::isdigit(static_cast<unsigned char>(first)) ||
      ((first == '+' || first == '-' || first == '.') && s.size() > 1 &&
       (std::isdigit(static_cast<unsigned char>(s[1])) || s[1] == '.'))) {
    try {
      // The reader itself decides, so the two cannot drift apart: 1abc comes back as a symbol and
      // stays plain, while +5 comes back as a number and needs the marks.
      Value v = read_value(s);
      return !v.is_symbol();
    } catch (const ReadError&) {
      // A name longer than the default size limit ends here, and is marked without further checks.
      return true;
    }
  }
  return false;
}

void write_text(std::string& out, const std::string& s) {
  out += '"';
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters below 0x20;
  // they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Exactly two digits, as the evaluator writes and reads them.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// Both printed forms share this walk, which appends to one string and passes write_form down
// unchanged. It recurses once per level of nesting and has no depth limit of its own.
void Value::print(std::string& out, bool write_form) const {
  switch (data_.index()) {
    case 0: out += std::get<bool>(data_) ? "#t" : "#f"; break;
    case 1: out += std::to_string(std::get<std::int64_t>(data_)); break;
    case 2: out += format_real(std::get<double>(data_)); break;
    case 3:
      if (write_form) write_text(out, std::get<std::string>(data_));
      else out += std::get<std::string>(data_);
      break;
    case 4: {
      const auto& n = std::get<Sym>(data_).name;
      if (write_form && symbol_needs_bars(n)) {
        out += "#{";
        out += n;
        out += "}#";
      } else {
        out += n;
      }
      break;
    }
    case 5: {
      const auto& l = std::get<Lst>(data_);
      out += '(';
      for (std::size_t i = 0; i < l.items.size(); ++i) {
        if (i) out += ' ';
        l.items[i].print(out, write_form);
      }
      if (l.tail) {
        out += " . ";
        l.tail->print(out, write_form);
      }
      out += ')';
      break;
    }
    default: {
      const auto& v = std::get<Vec>(data_);
      out += "#(";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ' ';
        v.items[i].print(out, write_form);
      }
      out += ')';
    }
  }
}

std::string Value::write() const {
  std::string s;
  print(s, true);
  return s;
}

std::string Value::display() const {
  std::string s;
  print(s, false);
  return s;
}

namespace {

// col: the column where v starts; trail: the closing brackets that follow
// it on its last line.
void pretty(std::string& out, const Value& v, std::size_t col, std::size_t trail,
            std::size_t width) {
  // The flat text is made again at each level that breaks, so a deeply nested value costs more
  // than one printing.
  std::string flat = v.write();
  const bool compound = (v.is_list() && !v.is_null()) || (v.is_vector() && v.size() > 0);
  // The closing brackets count too: at column 2 with one bracket to follow, 76 characters just fit
  // a width of 79. Atoms and empty lists cannot be broken and are written even when too long.
  if (!compound || col + flat.size() + trail <= width) {
    out += flat;
    return;
  }
  const std::string open = v.is_vector() ? "#(" : "(";
  const ValueList& items = v.items();
  const Value* tail = v.tail();
  const std::string indent = "\n" + std::string(col + 2, ' ');
  out += open;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool last = i + 1 == items.size() && !tail;
    // The first item follows the bracket directly, at col + 1 for a list or col + 2 for a vector;
    // later items start on a fresh line at col + 2.
    const std::size_t at = i == 0 ? col + open.size() : col + 2;
    if (i) out += indent;
    // Closing brackets land on the last item's line, so that item alone must leave room for them,
    // plus one for this list.
    pretty(out, items[i], at, last ? trail + 1 : 0, width);
  }
  if (tail) {
    out += indent;
    out += ". ";
    // The indent and the ". " take two columns each, hence col + 4.
    pretty(out, *tail, col + 4, trail + 1, width);
  }
  out += ')';
}

}  // namespace

std::string pretty_write(const Value& v, std::size_t width) {
  std::string out;
  pretty(out, v, 0, 0, width);
  return out;
}

// The caller must keep cp at or below 0x10FFFF, as nothing is checked here. The top bits go in the
// first byte and six more in each byte after it: 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---------------------------------------------------------------- reader

namespace {

// Holds a view, so the text must outlive the reader. Each method starts at i_ and leaves it just
// past what it consumed, which is what lets the methods follow one another.
class Reader {
 public:
  Reader(std::string_view text, const ReadLimits& limits) : s_(text), lim_(limits) {}

  // Skips white space and comments first, so that trailing ones do not count as another value.
  // This may throw, for example on an unclosed block comment.
  bool at_end() {
    skip_atmosphere(0);
    return i_ >= s_.size();
  }

  Value read(std::size_t depth = 0) {
    // Checked before any further call, which bounds the recursion: with a limit of 50, depth 50 is
    // read and depth 51 fails.
    if (depth > lim_.max_depth)
      fail("nesting deeper than " + std::to_string(lim_.max_depth) + " levels");
    skip_atmosphere(depth);
    if (i_ >= s_.size()) fail("unexpected end of input");
    char c = s_[i_];
    switch (c) {
      case '(':
      case '[':
        ++i_;
        return read_list(c == '(' ? ')' : ']', depth);
      case ')':
      case ']':
        fail(std::string("unexpected '") + c + "'");
      case '"':
        ++i_;
        return Value(read_string());
      case '\'':
        ++i_;
        // 'x becomes the list (quote x). The inner read goes one level deeper, so a long run of
        // quotes meets the limit as brackets do.
        return Value::list({Value::symbol("quote"), read(depth + 1)});
      case '`':
        ++i_;
        return Value::list({Value::symbol("quasiquote"), read(depth + 1)});
      case ',':
        ++i_;
        // Two characters decide here: ,@x is unquote-splicing, ,x is unquote.
        if (i_ < s_.size() && s_[i_] == '@') {
          ++i_;
          return Value::list({Value::symbol("unquote-splicing"), read(depth + 1)});
        }
        return Value::list({Value::symbol("unquote"), read(depth + 1)});
      case '#':
        return read_hash(depth);
      case '|': {
        ++i_;
        auto end = s_.find('|', i_);
        if (end == std::string_view::npos) fail("unterminated |symbol|");
        std::string name(s_.substr(i_, end - i_));
        i_ = end + 1;
        return Value::symbol(std::move(name));
      }
      default:
        return read_atom();
    }
  }

  [[noreturn]] void fail(const std::string& what) {
    throw ReadError("read error at position " + std::to_string(i_) + ": " + what);
  }

 private:
  std::string_view s_;
  ReadLimits lim_;
  std::size_t i_ = 0;

  // Quote, backquote, comma, bar and # do not end a token, so a'b is read as one symbol.
  static bool delimiter(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == '[' ||
           c == ']' || c == '"' || c == ';';
  }

  // A datum comment is read (and dropped) one level deeper, so that chains of
  // them stay within the depth limit.
  void skip_atmosphere(std::size_t depth) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
      } else if (c == ';') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '#' && i_ + 1 < s_.size() && s_[i_ + 1] == '|') {
        // Nested block comments are counted, not recursed into, so their depth costs no stack: #|
        // a #| b |# c |# counts 1, 2, 1, 0.
        int nest = 1;
        i_ += 2;
        while (i_ < s_.size() && nest > 0) {
          // On the last character compare sees just that one and finds no match, so it does not
          // read past the end.
          if (s_.compare(i_, 2, "|#") == 0) {
            --nest;
            i_ += 2;
          } else if (s_.compare(i_, 2, "#|") == 0) {
            ++nest;
            i_ += 2;
          } else {
            ++i_;
          }
        }
        if (nest > 0) fail("unterminated block comment");
      } else if (c == '#' && i_ + 1 < s_.size() && s_[i_ + 1] == ';') {
        i_ += 2;
        // The dropped value is still parsed in full, so an error inside it fails the whole read.
        read(depth + 1);
      } else {
        break;
      }
    }
  }

  // The opening bracket is already consumed; close is the one that must match it. Comments are
  // skipped before each look at the text, so one may stand right before the closing bracket.
  Value read_list(char close, std::size_t depth) {
    ValueList items;
    while (true) {
      skip_atmosphere(depth + 1);
      if (i_ >= s_.size()) fail("unterminated list");
      char c = s_[i_];
      if (c == ')' || c == ']') {
        if (c != close) fail("mismatched closing bracket");
        ++i_;
        return Value::list(std::move(items));
      }
      // A dot marks a tail just when a delimiter follows it; .5 stays a number and ... a symbol.
      if (c == '.' && i_ + 1 < s_.size() && delimiter(s_[i_ + 1])) {
        if (items.empty()) fail("'.' at the start of a list");
        ++i_;
        Value tail = read(depth + 1);
        skip_atmosphere(depth + 1);
        // Exactly one value may follow the dot, so (a . b c) fails here.
        if (i_ >= s_.size() || s_[i_] != close) fail("expected ')' after dotted tail");
        ++i_;
        return Value::dotted(std::move(items), std::move(tail));
      }
      items.push_back(read(depth + 1));
    }
  }

  std::string read_string() {
    std::string out;
    while (true) {
      if (i_ >= s_.size()) fail("unterminated string");
      // The index moves past the character before it is examined, so on return it stands after the
      // closing quote.
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) fail("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x':
        case 'u':
        case 'U': {
          // \xHH, \uHHHH, \UHHHHHH: a fixed number of digits, so that a
          // following hex digit or ';' stays text.
          std::size_t want = e == 'x' ? 2 : e == 'u' ? 4 : 6;
          if (i_ + want > s_.size()) fail(std::string("bad \\") + e + " escape in string");
          unsigned long cp = 0;
          for (std::size_t k = 0; k < want; ++k) {
            char h = s_[i_ + k];
            if (!std::isxdigit(static_cast<unsigned char>(h)))
              fail(std::string("bad \\") + e + " escape in string");
            cp = cp * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(h))
                                                          ? h - '0'
                                                          : (std::tolower(h) - 'a' + 10));
          }
          i_ += want;
          // The digits name a character, not a byte: \x41 gives 4 * 16 + 1 = 65, the letter A,
          // while \xe9 adds two bytes.
          append_utf8(out, cp);
          break;
        }
        case '\n':
          // Line continuation: drop the break and the next line's indentation.
          while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
          break;
        default:
          fail(std::string("unknown escape \\") + e + " in string");
      }
    }
  }

  void append_utf8(std::string& out, unsigned long cp) {
    // Needed for \U, whose six digits reach 0xFFFFFF.
    if (cp > 0x10FFFF) fail("character code out of range");
    zv::append_utf8(out, cp);
  }

  std::string_view token() {
    std::size_t start = i_;
    while (i_ < s_.size() && !delimiter(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  Value read_hash(std::size_t depth) {
    // s_[i_] == '#'
    if (i_ + 1 < s_.size()) {
      char n = s_[i_ + 1];
      if (n == '(') {
        i_ += 2;
        Value l = read_list(')', depth);
        // Tested after read_list has merged a list tail, so #(1 . (2 3)) is accepted as three
        // items and #(1 . 2) fails.
        if (l.tail()) fail("a vector cannot have a dotted tail");
        return Value::vector(std::move(l.items()));
      }
      if (n == '{') {
        auto end = s_.find("}#", i_ + 2);
        if (end == std::string_view::npos) fail("unterminated #{symbol}#");
        std::string name(s_.substr(i_ + 2, end - i_ - 2));
        i_ = end + 2;
        return Value::symbol(std::move(name));
      }
      if (n == '\\') {
        i_ += 2;
        if (i_ >= s_.size()) fail("unterminated character");
        // The first character is taken whatever it is, so that a delimiter such as the bracket in
        // #\( can be named.
        std::size_t start = i_++;
        while (i_ < s_.size() && !delimiter(s_[i_])) ++i_;
        std::string name(s_.substr(start, i_ - start));
        // There is no separate character kind: a character is read as a short text.
        if (name.size() == 1) return Value(name);
        if (name == "space") return Value(" ");
        if (name == "newline" || name == "linefeed") return Value("\n");
        if (name == "tab") return Value("\t");
        if (name == "nul") return Value(std::string(1, '\0'));
        // A first byte from 0x80 up is taken as a character of several bytes and kept as it
        // stands.
        if ((static_cast<unsigned char>(name[0]) & 0x80) != 0) return Value(name);
        fail("unknown character name #\\" + name);
      }
      if (n == '<') fail("unreadable object");
    }
    std::string_view tok = token();
    if (tok == "#t" || tok == "#true") return Value(true);
    if (tok == "#f" || tok == "#false") return Value(false);
    // The "#:" stays part of the symbol's name.
    if (tok.size() > 2 && tok[1] == ':') return Value::symbol(std::string(tok));
    fail("unknown syntax " + std::string(tok));
  }

  Value read_atom() {
    std::string_view tok = token();
    if (tok.empty()) fail("unexpected character");
    if (auto num = parse_number(tok)) return *num;
    return Value::symbol(std::string(tok));
  }

  // An empty result means "not a number", and read_atom then makes the token a symbol; nothing
  // here raises a read error.
  static std::optional<Value> parse_number(std::string_view t) {
    if (t == "+inf.0") return Value(HUGE_VAL);
    if (t == "-inf.0") return Value(-HUGE_VAL);
    if (t == "+nan.0" || t == "-nan.0") return Value(std::nan(""));
    char first = t[0];
    if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '+' || first == '-' ||
          first == '.'))
      return std::nullopt;
    std::string_view body = t;
    // from_chars accepts a leading minus but no plus.
    if (body[0] == '+') body.remove_prefix(1);
    bool integral = !body.empty() && body.find_first_not_of("0123456789-") == std::string_view::npos &&
                    body.find('-', 1) == std::string_view::npos;
    if (integral && body != "-") {
      std::int64_t v = 0;
      auto r = std::from_chars(body.data(), body.data() + body.size(), v);
      // Reaching the end of the token matters as much as the error code, since from_chars stops
      // quietly at the first character it cannot use.
      if (r.ec == std::errc() && r.ptr == body.data() + body.size()) return Value(v);
      if (r.ec == std::errc::result_out_of_range) {
        // 9223372036854775808 is one past the 64-bit range and is read as a real instead.
        double d = 0;
        auto rd = std::from_chars(body.data(), body.data() + body.size(), d);
        if (rd.ptr == body.data() + body.size()) return Value(d);
      }
      return std::nullopt;
    }
    auto slash = body.find('/');
    if (slash != std::string_view::npos) {
      // Only integer/integer is a ratio; a second "/" makes a symbol, so that
      // a long chain of them costs no recursion.
      if (body.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
      auto num = parse_number(body.substr(0, slash));
      auto den = parse_number(body.substr(slash + 1));
      if (num && den && num->is_integer() && den->is_integer() && den->as_integer() != 0) {
        std::int64_t n = num->as_integer(), d = den->as_integer();
        // The one quotient that does not fit 64 bits (and traps in hardware).
        if (n == std::numeric_limits<std::int64_t>::min() && d == -1) return Value(-num->as_real());
        if (n % d == 0) return Value(n / d);
        return Value(num->as_real() / den->as_real());
      }
      return std::nullopt;
    }
    // from_chars would also accept words such as inf and nan; this keeps -inf a symbol.
    if (body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
    if (body.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
    double d = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    // 1.2.3 stops at the second point, and 1e999 is out of range; both become symbols.
    if (r.ec == std::errc() && r.ptr == body.data() + body.size()) return Value(d);
    return std::nullopt;
  }
};

// Counts bytes, not characters; a text of exactly max_size passes.
void check_size(std::string_view text, const ReadLimits& limits) {
  if (text.size() > limits.max_size)
    throw ReadError("read error: input of " + std::to_string(text.size()) +
                    " bytes is larger than the limit of " + std::to_string(limits.max_size));
}

}  // namespace

// Reads the first value and does not look at text after it, so "1 2" gives 1. The at_end call
// gives empty input its own message.
Value read_value(std::string_view text, const ReadLimits& limits) {
  check_size(text, limits);
  Reader r(text, limits);
  if (r.at_end()) r.fail("no value in input");
  return r.read();
}

// Empty input gives an empty list. An error in a later value throws, and the values already read
// are lost with it.
ValueList read_all(std::string_view text, const ReadLimits& limits) {
  check_size(text, limits);
  Reader r(text, limits);
  ValueList out;
  while (!r.at_end()) out.push_back(r.read());
  return out;
}

std::optional<Value> try_read_value(std::string_view text, std::string* error,
                                    const ReadLimits& limits) {
  try {
    return read_value(text, limits);
  } catch (const ReadError& e) {
    // Written on failure alone, so after a success the caller's string keeps its old content.
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace zv
