// Regular expressions over PCRE2 (machine code for the patterns matched
// often) with a process-wide cache of compiled patterns. Semantics: "." does
// not match a line break, "$" matches only at the very end of the text, "\s"
// matches line breaks too. Texts are treated as bytes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zv::regex {

// A pattern that does not compile. The message names the pattern and the
// position of the fault.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum Flags : unsigned { none = 0, icase = 1 };

// A match: groups[0] is the whole match; a group that took no part is
// std::nullopt. `start` and `end` are byte offsets of the whole match.
struct Match {
  std::vector<std::optional<std::string>> groups;
  std::size_t start = 0;
  std::size_t end = 0;
  // Group i as text, the empty text when it did not take part.
  std::string str(std::size_t i = 0) const {
    return i < groups.size() && groups[i] ? *groups[i] : std::string();
  }
};

class Pattern {
 public:
  // Compiles (or takes from the cache). Throws Error on a bad pattern.
  static Pattern get(std::string_view pattern, unsigned flags = none);

  // The whole text must match.
  std::optional<Match> match(std::string_view text) const;
  // First match at or after `from`.
  std::optional<Match> search(std::string_view text, std::size_t from = 0) const;
  bool matches(std::string_view text) const;  // whole-text match, no groups copied
  bool found_in(std::string_view text) const;  // search, no groups copied
  // Replaces the first (or every) match by `replacement`, in which \0..\9
  // name groups and \\ is a backslash.
  std::string replace(std::string_view text, std::string_view replacement, bool all) const;
  std::string replace_with(std::string_view text, const std::function<std::string(const Match&)>& f,
                           bool all) const;
  std::vector<std::string> split(std::string_view text) const;

  const std::string& source() const;

  struct Compiled;

 private:
  explicit Pattern(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const Compiled> c_;
};

// Conveniences that compile through the cache.
std::optional<Match> match(std::string_view pattern, std::string_view text, unsigned flags = none);
std::optional<Match> search(std::string_view pattern, std::string_view text, unsigned flags = none);
std::string replace_first(std::string_view pattern, std::string_view text,
                          std::string_view replacement);
std::string replace_all(std::string_view pattern, std::string_view text,
                        std::string_view replacement);
// A text made safe to embed in a pattern: every special character escaped.
std::string quote(std::string_view text);

}  // namespace zv::regex
