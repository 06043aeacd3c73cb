/*
 * Checks that printing a value and reading the text back are inverse operations, and that the
 * reader turns bad input into a ReadError. Most tests start from a Value built in code, or from a
 * literal text, and compare it after a trip through write, pretty_write or read_value. The rest
 * lower the depth or size limit, or feed very long input, to show that recursion and input size
 * stay bounded. The tests share no state, so they can run in any order.
 */
#include "platform/value.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <unordered_map>

#include "testing/support.hpp"

using zv::Value;

TEST(Value, WriteAndReadBackNestedData) {
  Value v = Value::list({Value(1), Value(2.5), Value("a \"q\" \\ \n é"), Value::symbol("sym"),
                         Value::vector({Value(true), Value(false), Value::list()}),
                         Value::dotted({Value("k")}, Value(3))});
  std::string text = v.write();
  EXPECT_EQ(zv::read_value(text), v);
}

TEST(Value, RoundTripsEveryKind) {
  // The byte after an escaped one is chosen to be mistaken for part of it: ';' after \x01 and '1'
  // after \x1b. The list of characters also lets the zero byte in, which would end a plain C
  // string.
  const std::string control{'a', '\x01', ';', '\x00', 'b', '\x7f', '\x1b', '1'};
  const Value cases[] = {
      Value(0),
      Value(-42),
      Value(std::numeric_limits<std::int64_t>::max()),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(1.0),
      Value(-0.5),
      Value(1e21),
      Value(1e-7),
      Value(1.6014),
      Value(""),
      Value("quotes \" and \\ backslashes \\\" mixed"),
      Value("line one\nline two\r\n\ttabbed"),
      Value("UTF-8: é ü ß 漢字 🙂"),
      Value(control),
      Value("\a\b\v\f"),
      Value(true),
      Value(false),
      Value::symbol("plain-symbol"),
      Value::symbol("with space"),
      Value::symbol("1abc"),
      Value::symbol("+5"),
      Value::symbol("#foo"),
      Value::symbol(""),
      Value::symbol("."),
      Value::list(),
      Value::vector(),
      Value::dotted({Value("a")}, Value("b")),
      Value::dotted({Value(1), Value(2)}, Value::symbol("c")),
      Value::list({Value::list({Value::list({Value::vector({Value::list({"deep"})})})})}),
      Value::vector({Value::list({"k", 1}), Value::vector({Value(2.0), Value::symbol("s")})}),
      Value::list({Value::symbol("quote"), Value::symbol("x")}),
  };
  for (const auto& v : cases) {
    std::string text = v.write();
    Value back = zv::read_value(text);
    EXPECT_EQ(back, v) << text;
    // The second printing must match the first letter for letter, since ValueHash hashes the
    // written text.
    EXPECT_EQ(back.write(), text);
  }
}

TEST(Value, IntegersAndRealsStayApart) {
  EXPECT_TRUE(zv::read_value("1").is_integer());
  EXPECT_TRUE(zv::read_value("1.0").is_real());
  // An exponent alone makes a real, even where the number is whole.
  EXPECT_TRUE(zv::read_value("1e3").is_real());
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(2.0).write(), "2.0");
  EXPECT_EQ(Value(2).write(), "2");
  // to_chars gives "1e+21" and "1e-07" here; format_real adds the ".0" and drops the plus and the
  // leading zero.
  EXPECT_EQ(zv::format_real(1e21), "1.0e21");
  EXPECT_EQ(zv::format_real(1e-7), "1.0e-7");
  EXPECT_EQ(zv::format_real(1.6014), "1.6014");
}

TEST(Value, DisplayAndWriteForms) {
  Value v = Value::list({"a b", Value::symbol("sym"), Value(1.0), Value(true),
                         Value::vector({"x", 2}), Value::dotted({"k"}, "v")});
  // The two forms differ just in the texts: write quotes them, display prints their bare
  // characters, also inside vectors and dotted lists.
  EXPECT_EQ(v.write(), "(\"a b\" sym 1.0 #t #(\"x\" 2) (\"k\" . \"v\"))");
  EXPECT_EQ(v.display(), "(a b sym 1.0 #t #(x 2) (k . v))");
}

TEST(Value, ReadsTheEvaluatorsPrintedNotation) {
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      // Two hex digits, then ordinary characters (as the evaluator writes them).
      {"\"\\x01;\\x41b\"", Value(std::string{'\x01', ';', 'A', 'b'})},
      {"\"\\u00e9\\U01F642\"", Value("é🙂")},
      {"#{a b}#", Value::symbol("a b")},
      {"#true", Value(true)},
      {"#f", Value(false)},
      {"'x", Value::list({Value::symbol("quote"), Value::symbol("x")})},
      {"; comment\n (1 #| block #| nested |# |# 2 #;(dropped) 3)", Value::list({1, 2, 3})},
      {"[a b]", Value::list({Value::symbol("a"), Value::symbol("b")})},
      {"(a . (b c))", Value::list({Value::symbol("a"), Value::symbol("b"), Value::symbol("c")})},
      {"-", Value::symbol("-")},
      {"1/2", Value(0.5)},
      {"4/2", Value(2)},
  };
  // Comparing values instead of printed text lets several spellings, such as #true and #t, stand
  // for one value.
  for (const auto& c : cases) EXPECT_EQ(zv::read_value(c.text), c.want) << c.text;
  EXPECT_EQ(zv::read_all(" 1 \"two\" (3) "), (zv::ValueList{1, "two", Value::list({3})}));
}

TEST(Value, MalformedInputIsAClearError) {
  // Covers unclosed and mismatched brackets, misplaced dots, bad escapes, unreadable # forms and
  // empty input.
  const char* bad[] = {"(1 2",      ")",       "\"abc",    "#(1 . 2)",
                       "(. 1)",     "\"\\q\"", "\"\\x4\"", "#<procedure x>",
                       "#.(+ 1 2)", "(1 ]",    "",         "#|open"};
  for (const char* b : bad) {
    std::string err;
    EXPECT_FALSE(zv::try_read_value(b, &err)) << b;
    EXPECT_NE(err.find("read error"), std::string::npos) << b << ": " << err;
  }
}

TEST(Value, RefusesOverDeepInput) {
  zv::ReadLimits limits;
  // With a limit of 50, fifty brackets are read at depths 0 to 49 and pass. The 52nd bracket is
  // read at depth 51, the first depth refused.
  limits.max_depth = 50;
  std::string ok = std::string(50, '(') + std::string(50, ')');
  EXPECT_NO_THROW(zv::read_value(ok, limits));
  std::string deep = std::string(52, '(') + std::string(52, ')');
  try {
    zv::read_value(deep, limits);
    FAIL() << "deep input read";
  } catch (const zv::ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 50"), std::string::npos) << e.what();
  }
  // Far past the default limit, in every nesting form: an error, not a crash.
  for (std::string unit : {"(", "#(", "'", "#;", "(#;"}) {
    std::string text;
    // Nothing is closed, so the depth check has to stop the reader long before it meets the end of
    // the text.
    for (int i = 0; i < 200000; ++i) text += unit;
    EXPECT_THROW(zv::read_value(text), zv::ReadError) << unit;
  }
}

TEST(Value, RefusesOversizedInput) {
  zv::ReadLimits limits;
  // The first text is 13 characters and two quotes, 15 bytes; the second is 14, two quotes and a
  // space, 17 bytes. White space counts towards the size.
  limits.max_size = 16;
  EXPECT_NO_THROW(zv::read_value("\"0123456789abc\"", limits));
  try {
    zv::read_all("\"0123456789abcd\" ", limits);
    FAIL() << "oversized input read";
  } catch (const zv::ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than the limit of 16"), std::string::npos)
        << e.what();
  }
}

TEST(Value, ReadingNeverEvaluates) {
  zvtest::TempDir dir;
  // The file would exist if some reading step had run the command, so its absence is checked last.
  std::string marker = dir / "ran";
  std::string call = "(system \"touch " + marker + "\")";
  Value v = zv::read_value(call);
  EXPECT_TRUE(v.is_list());
  EXPECT_EQ(v[0], Value::symbol("system"));
  EXPECT_FALSE(zv::try_read_value("#.(system \"touch " + marker + "\")"));
  // Backquote and comma come back as plain lists headed by a symbol, with nothing expanded.
  EXPECT_EQ(zv::read_value("`(a ,(system \"x\"))")[0], Value::symbol("quasiquote"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Value, HashAgreesWithEquality) {
  std::unordered_map<Value, int, zv::ValueHash> t;
  // Keys that differ only in 1 against 1.0, or in the sign of zero, must stay four separate
  // entries.
  t[Value::list({1, "w", Value::symbol("m")})] = 1;
  t[Value::list({1.0, "w", Value::symbol("m")})] = 2;
  t[Value(0.0)] = 3;
  t[Value(-0.0)] = 4;
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.at(zv::read_value("(1 \"w\" m)")), 1);
}

// The reader takes outside input: ratios must neither trap nor recurse
// without bound.
TEST(ValueReader, Ratios) {
  // 6 divides by 3 without remainder and stays an integer; -1/2 leaves one and becomes a real.
  EXPECT_EQ(zv::read_value("6/3"), zv::Value(2));
  EXPECT_EQ(zv::read_value("-1/2"), zv::Value(-0.5));
  // The one 64-bit quotient that overflows.
  auto v = zv::read_value("-9223372036854775808/-1");
  ASSERT_TRUE(v.is_real());
  EXPECT_DOUBLE_EQ(v.as_real(), 9223372036854775808.0);
  // A zero denominator is no error: the token falls back to a symbol.
  EXPECT_TRUE(zv::read_value("1/0").is_symbol());
}

TEST(ValueReader, LongChainOfSlashesIsOneSymbol) {
  std::string chain = "1";
  // The chain grows to 4000001 bytes, so the default size limit has to admit it and a call per
  // slash would exhaust the stack.
  for (int i = 0; i < 2000000; ++i) chain += "/1";
  auto v = zv::try_read_value(chain);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_symbol());
  EXPECT_TRUE(zv::read_value("1/2/3").is_symbol());
}

TEST(ValuePretty, ShortValuesStayOnOneLineLongOnesBreakAndReadBackEqual) {
  const Value small = Value::list({Value::dotted({"a"}, "/p/a"), Value(7), Value::symbol("s")});
  EXPECT_EQ(zv::pretty_write(small), small.write());

  zv::ValueList entries;
  // An entry is 33 characters wide when written, so six of them cannot share a line of 79.
  for (int i = 0; i < 6; ++i)
    entries.push_back(Value::dotted({"area" + std::to_string(i)}, "/some/longer/path/" +
                                                                      std::to_string(i)));
  entries.push_back(Value::vector({"x", 1.5, Value::list({"deep", "er"})}));
  const Value big = Value::dotted(entries, "tail text");
  const std::string text = zv::pretty_write(big);
  const auto lines = zvtest::split_lines(text);
  // Seven items take a line each, and the dotted tail takes the eighth.
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[0], "((\"area0\" . \"/some/longer/path/0\")");
  EXPECT_EQ(lines[1], "  (\"area1\" . \"/some/longer/path/1\")");
  EXPECT_EQ(lines[7], "  . \"tail text\")");
  for (const auto& l : lines) EXPECT_LE(l.size(), 79u) << l;
  EXPECT_EQ(zv::read_value(text), big);

  // A nested list too long for its line breaks in turn, indented from its
  // own bracket.
  zv::ValueList words;
  for (int i = 0; i < 12; ++i) words.push_back("word-number-" + std::to_string(i));
  const Value nested = Value::list({"k", Value::list(words)});
  const std::string ntext = zv::pretty_write(nested);
  const auto nlines = zvtest::split_lines(ntext);
  // "k" stays on the line of the outer bracket and the twelve words follow on their own lines, 13
  // in all.
  ASSERT_EQ(nlines.size(), 13u) << ntext;
  EXPECT_EQ(nlines[1], "  (\"word-number-0\"");
  // The inner bracket stands at column 2, so its later items start at column 4.
  EXPECT_EQ(nlines[2], "    \"word-number-1\"");
  EXPECT_EQ(zv::read_value(ntext), nested);
  EXPECT_EQ(zv::pretty_write(Value::list()), "()");
}
