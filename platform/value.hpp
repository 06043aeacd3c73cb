// The dynamic datum that crosses process boundaries: wire values, alist files,
// the command information and dot files. Its printed notation is the one of
// the embedded Scheme evaluator, so files written here can be read there.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv {

class Value;
using ValueList = std::vector<Value>;

class Value {
 public:
  enum class Kind { Boolean, Integer, Real, Text, Symbol, List, Vector };

  Value() : data_(false) {}  // false
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(long i) : data_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : data_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : data_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : data_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}

  static Value symbol(std::string name);
  static Value list(ValueList items = {});
  static Value list(std::initializer_list<Value> items) { return list(ValueList(items)); }
  // An improper list (a b . tail); a tail that is itself a list is spliced in.
  static Value dotted(ValueList items, Value tail);
  static Value vector(ValueList items = {});
  static Value vector(std::initializer_list<Value> items) { return vector(ValueList(items)); }
  static Value nil() { return list(); }

  Kind kind() const;
  bool is_false() const { return is_bool() && !as_bool(); }
  bool is_true() const { return !is_false(); }  // Scheme truth: all but #f
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_integer() const { return std::holds_alternative<std::int64_t>(data_); }
  bool is_real() const { return std::holds_alternative<double>(data_); }
  bool is_number() const { return is_integer() || is_real(); }
  bool is_text() const { return std::holds_alternative<std::string>(data_); }
  bool is_symbol() const { return std::holds_alternative<Sym>(data_); }
  bool is_list() const { return std::holds_alternative<Lst>(data_); }
  bool is_proper_list() const { return is_list() && !std::get<Lst>(data_).tail; }
  bool is_null() const { return is_proper_list() && std::get<Lst>(data_).items.empty(); }
  bool is_vector() const { return std::holds_alternative<Vec>(data_); }

  bool as_bool() const;
  std::int64_t as_integer() const;
  double as_real() const;  // integers convert
  const std::string& as_text() const;
  const std::string& symbol_name() const;
  // Text of a text or the name of a symbol.
  const std::string& as_string() const;
  // Elements of a list (without a dotted tail) or of a vector.
  const ValueList& items() const;
  ValueList& items();
  // The tail of a dotted list, or nullptr.
  const Value* tail() const;

  std::size_t size() const { return items().size(); }
  const Value& operator[](std::size_t i) const { return items().at(i); }
  void push_back(Value v) { items().push_back(std::move(v)); }

  // Typed, structural equality: 1 and 1.0 differ, a text and a symbol differ.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

  // The printed forms of the evaluator: `write` quotes texts, `display` does not.
  std::string write() const;
  std::string display() const;

 private:
  struct Sym {
    std::string name;
    bool operator==(const Sym&) const = default;
  };
  struct Lst {
    ValueList items;
    std::shared_ptr<Value> tail;
  };
  struct Vec {
    ValueList items;
  };
  std::variant<bool, std::int64_t, double, std::string, Sym, Lst, Vec> data_;

  void print(std::string& out, bool write_form) const;
};

// Hash consistent with operator== (by the write form), for tables keyed by
// values compared by structure.
struct ValueHash {
  std::size_t operator()(const Value& v) const;
};

// Display form of a number as the evaluator prints it: integers in decimal,
// reals always with a point or an exponent (1.0, 1.6014, 1.0e21).
std::string format_real(double d);

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ReadLimits {
  std::size_t max_depth = 256;
  std::size_t max_size = 256u * 1024 * 1024;
};

// Reads printed values as data: nothing is ever evaluated. 'x reads as
// (quote x). Throws ReadError for malformed, too deep or too large input.
Value read_value(std::string_view text, const ReadLimits& limits = {});
// Every value of the text, in order.
ValueList read_all(std::string_view text, const ReadLimits& limits = {});
// Like read_value, but returns nothing instead of throwing; `error` gets the message.
std::optional<Value> try_read_value(std::string_view text, std::string* error = nullptr,
                                    const ReadLimits& limits = {});

// The written form laid out for people (dot files): a value whose written
// form fits within `width` columns stays on one line; a longer list or
// vector has its first element after the bracket and each further element
// on a line of its own, two blanks in from the bracket. Reads back equal.
std::string pretty_write(const Value& v, std::size_t width = 79);

// Appends the UTF-8 bytes of a character code (at most 0x10FFFF).
void append_utf8(std::string& out, unsigned long cp);

}  // namespace zv
