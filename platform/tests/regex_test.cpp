/*
 * Checks the rules of the regex layer: match must cover the whole text, search takes the first
 * place that fits, and both give an empty result when nothing does. The free functions take the
 * pattern as text, while Pattern::get gives an object to use repeatedly. The last tests use very
 * long lines, several threads and many repeats, none of which may change an answer.
 */
#include "platform/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rx = zv::regex;

TEST(Regex, LineBreaksDotDollarAndSpace) {
  EXPECT_FALSE(rx::search("a.b", "a\nb"));
  EXPECT_TRUE(rx::match("a.b", "axb"));
  // The dot stops at the line break, so ".*" cannot cover the whole text.
  EXPECT_FALSE(rx::match(".*", "one\ntwo"));
  // "$" is the very end, not before a final line break.
  EXPECT_FALSE(rx::search("a$", "a\n"));
  EXPECT_FALSE(rx::search("a$", "a\nb"));
  EXPECT_TRUE(rx::search("a$", "xa"));
  // "\s" takes line breaks.
  EXPECT_TRUE(rx::match("a\\s+b", "a \n\r\tb"));
  EXPECT_EQ(rx::Pattern::get("\\s+").split("x\ny  z"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(Regex, WholeTextMatchWithGroups) {
  auto m = rx::match("(\\w+)-(\\d+)?(x)?", "ab-12");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(0), "ab-12");
  EXPECT_EQ(m->groups[1], "ab");
  EXPECT_EQ(m->groups[2], "12");
  EXPECT_EQ(m->groups[3], std::nullopt);  // took no part
  // str() gives "" for an unset group; only groups tells it from one that matched an empty text.
  EXPECT_EQ(m->str(3), "");
  EXPECT_FALSE(rx::match("\\w+", "ab-12"));  // a prefix is not a whole match
  // Alternatives are tried until the whole text matches.
  EXPECT_TRUE(rx::match("a|ab", "ab"));
  EXPECT_TRUE(rx::match("abc", "ABC", rx::icase));
  EXPECT_FALSE(rx::match("abc", "ABC"));
}

TEST(Regex, SearchFindsTheFirstMatchFromAnOffset) {
  auto p = rx::Pattern::get("(\\d+)");
  auto m = p.search("a12b345", 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "12");
  // start is the offset of the first matched character and end is one past the last, so end can
  // serve as the offset of the next search.
  EXPECT_EQ(m->start, 1u);
  EXPECT_EQ(m->end, 3u);
  m = p.search("a12b345", 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "345");
  // An offset past the end of the text is no match, not an error.
  EXPECT_FALSE(p.search("a12b345", 99));
}

TEST(Regex, ReplaceFirstAndAll) {
  EXPECT_EQ(rx::replace_first("o", "foo boo", "0"), "f0o boo");
  EXPECT_EQ(rx::replace_all("o", "foo boo", "0"), "f00 b00");
  EXPECT_EQ(rx::replace_all("(\\w)(\\d)", "a1 b2", "\\2\\1"), "1a 2b");
  // The replacement is two backslashes after C++ unescaping, which stand for one in the result.
  EXPECT_EQ(rx::replace_all("x", "axb", "\\\\"), "a\\b");
  EXPECT_EQ(rx::replace_all("nomatch", "text", "y"), "text");
  // "x*" matches the empty text at offsets 0, 1, 2 and 3, hence four dashes around three letters.
  EXPECT_EQ(rx::replace_all("x*", "abc", "-"), "-a-b-c-");
  EXPECT_EQ(rx::replace_all("^\\s+|\\s+$", "  padded \n", ""), "padded");
}

TEST(Regex, BadPatternIsAClearError) {
  for (const char* bad : {"a(", "[z-a]", "*x", "(?<n"}) {
    try {
      rx::Pattern::get(bad);
      // Reached only if the bad pattern was accepted.
      FAIL() << bad;
    } catch (const rx::Error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(std::string("\"") + bad + "\""), std::string::npos) << what;
      EXPECT_NE(what.find("offset"), std::string::npos) << what;
    }
  }
}

TEST(Regex, QuotedTextMatchesItself) {
  std::string text = "a.b*c (d) [e] $f ^g |h| {1} \\i +j ?k";
  EXPECT_TRUE(rx::match(rx::quote(text), text));
  EXPECT_FALSE(rx::match(rx::quote("a.b"), "axb"));
}

TEST(Regex, LongLinesAndManyThreads) {
  // The group repeats a million times before the "c", which a matcher that recursed for each
  // repeat could not do on a normal stack.
  std::string line(1'000'000, 'a');
  line += 'c';
  EXPECT_TRUE(rx::search("(a|b)*c", line));
  std::atomic<int> found{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // i % 7 gives seven patterns that all eight threads ask for at the same time.
      for (int i = 0; i < 500; ++i)
        if (rx::match("k(\\d+)-" + std::to_string(i % 7), "k" + std::to_string(t) + "-" +
                                                           std::to_string(i % 7)))
          ++found;
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(found, 8 * 500);
}

// A pattern used often is matched by machine code from then on: the answers
// stay those of its first uses, a line too long for the machine code's stack
// included.
TEST(Regex, APatternUsedOftenMatchesAsBefore) {
  // The texts cover a group that takes no part ("x", "xxx9") and a failed match ("yx").
  const auto p = rx::Pattern::get(R"(^(x+)(y)?(\d*)$)");
  std::vector<std::optional<rx::Match>> first;
  const std::vector<std::string> texts{"xxy12", "x", "xy", "yx", "xxx9"};
  for (const auto& t : texts) first.push_back(p.match(t));
  for (int round = 0; round < 300; ++round)
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto m = p.match(texts[i]);
      ASSERT_EQ(m.has_value(), first[i].has_value()) << texts[i];
      if (m) {
        EXPECT_EQ(m->groups, first[i]->groups) << texts[i];
      }
    }
  const auto deep = rx::Pattern::get("(a|b)*c");
  // The short uses come first, so that the pattern is already well used when the long line
  // arrives.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(deep.found_in("abac"));
  std::string line(1'000'000, 'a');
  EXPECT_TRUE(deep.found_in(line + "c"));
}
