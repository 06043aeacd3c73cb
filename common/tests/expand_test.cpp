/*
 * Feeds config lines holding "#{...}" forms to process_line and checks the expanded text together
 * with what was printed on the way. Each test fills its own ConfigTable and sends its lines
 * through expand(), which returns the new line, stderr and stdout side by side. Not all state
 * lives in the table: definitions made through zv::scheme::eval_one and the arguments set through
 * args last beyond a single call, so tests that use them must set them up first.
 */
#include "common/expand.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/args.hpp"
#include "common/inline_ops.hpp"
#include "platform/scheme.hpp"

using configf::ConfigTable;
using configf::process_line;

namespace {

// Tests append the input line and a closing quote to this, so a match shows that the message
// quotes the line as given, not a half-expanded one.
const char* const failed_line = "ERROR: failed to process config input \"";

struct Expanded {
  std::string line;
  std::string err;
  std::string out;
};

// Stdout is captured as well because a system form's command writes there, not into the line. Both
// captures must be collected before the next call, since gtest allows one active capture per
// stream.
Expanded expand(const std::string& l, ConfigTable& ht, bool allow_system = true) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Expanded e;
  e.line = process_line(l, ht, allow_system);
  e.out = testing::internal::GetCapturedStdout();
  e.err = testing::internal::GetCapturedStderr();
  return e;
}

// The search resumes one character after the last match began, so overlapping matches count too:
// "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(ProcessLine, SchemeFormsEvaluateAndShowTheirValue) {
  ConfigTable ht;
  ht.set("sect", "key", "looked-up");
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"x #{scheme (+ 1 2)} y", "x 3 y"},
      {"#{scheme (list 1 \"a\" 2.5 #t #f 'sym)}", "(1 a 2.5 #t #f sym)"},
      {"#{scheme \"text\"}", "text"},
      {"#{scheme (config-lookup ht \"sect\" \"key\")}", "looked-up"},
      {"#{scheme (configf:lookup ht \"sect\" \"nokey\")}", "#f"},
      {"#{scheme (shell \"echo from-shell\")}", "from-shell"},
      {"#{scheme (get-environment-variable \"ZV_TEST_SURELY_UNSET_71\")}", "#f"},
      {"no forms here, #{notaform x} and #{getenv", "no forms here, #{notaform x} and #{getenv"},
  };
  for (const auto& c : cases) {
    auto e = expand(c.line, ht);
    EXPECT_EQ(e.line, c.expected) << c.line;
    // A lookup that finds nothing shows #f just as a failed form does. Empty stderr is what tells
    // the two apart.
    EXPECT_EQ(e.err, "") << c.line;
  }
}

TEST(ProcessLine, FailedFormsPrintTheErrorLineGiveFalseAndReadingGoesOn) {
  ConfigTable ht;
  const char* bad[] = {
      "a #{scheme (+ 1 2} b",          // unbalanced
      "a #{scheme (car 1)} b",         // evaluation error
      "a #{scheme (no-such-proc)} b",  // unbound
      "a #{get onlysection} b",        // get without a key
  };
  for (const char* l : bad) {
    auto e = expand(l, ht);
    // Only the form turns into #f; the text on both sides survives.
    EXPECT_EQ(e.line, "a #f b") << l;
    EXPECT_NE(e.err.find(std::string(failed_line) + l + "\"\n"), std::string::npos)
        << l << " printed: " << e.err;
  }
  // An unbalanced or failing form must leave the interpreter able to evaluate the next line.
  EXPECT_EQ(expand("#{scheme (* 2 3)}", ht).line, "6");
}

TEST(ProcessLine, ExpandsEveryFormLastFirstAndAgainWhenAValueHoldsAForm) {
  ConfigTable ht;
  ht.set("s", "x", "1");
  ht.set("s", "inner", "#{get s x}");
  // The forms below use set!, which needs an existing variable, so the test stops here if the
  // definition fails.
  ASSERT_TRUE(zv::scheme::eval_one("(define zv-order '())").ok);

  EXPECT_EQ(expand("a #{get s x} b #{getenv ZV_TEST_SURELY_UNSET_72} c", ht).line, "a 1 b #f c");
  // Each form puts its tag at the front of zv-order, recording the order of evaluation, while the
  // values 1 and 2 still land at their own places in the line.
  EXPECT_EQ(expand("#{scheme (begin (set! zv-order (cons 'left zv-order)) 1)}-"
                   "#{scheme (begin (set! zv-order (cons 'right zv-order)) 2)}",
                   ht)
                .line,
            "1-2");
  // The right form ran first, so it is the deeper element.
  EXPECT_EQ(zv::scheme::eval_one("zv-order").display, "(left right)");

  // The first lookup yields "#{get s x}", which is expanded in turn to 1.
  EXPECT_EQ(expand("v=#{get s inner}", ht).line, "v=1");
  // Forms that only the expansion of a later form completes.
  ht.set("s", "#f", "nested");
  // The inner form gives #f, which leaves "#{get s #f}"; the key "#f" set above then yields
  // "nested".
  EXPECT_EQ(expand("#{get s #{getenv ZV_TEST_SURELY_UNSET_74}}", ht).line, "nested");

  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(expand("#{getenv PATH}", ht).line, path);
}

TEST(ProcessLine, ShellAndSystemFormsRunCommands) {
  ConfigTable ht;
  // The command prints two lines. The break between them is kept, the final one is dropped before
  // " z" follows.
  auto two = expand("k #{shell printf 'a\\nb\\n'} z", ht);
  EXPECT_EQ(two.line, "k a\nb z");

  auto failing = expand("k #{shell echo partial; exit 3}", ht);
  // Output printed before the failure is discarded, so "partial" must not show up in the line.
  EXPECT_EQ(failing.line, "k ");
  // The number is the raw wait status, with the exit code in the high byte: 3 * 256 = 768.
  EXPECT_NE(failing.err.find("ERROR: echo partial; exit 3 returned bad exit code 768\n"),
            std::string::npos)
      << failing.err;

  EXPECT_EQ(expand("#{system true}", ht).line, "0");
  // A system form expands to the same kind of status, here 2 * 256 = 512, and prints no error
  // line.
  EXPECT_EQ(expand("#{system exit 2}", ht).line, "512");
  auto printing = expand("#{system echo to-stdout}", ht);
  EXPECT_EQ(printing.line, "0");
  EXPECT_EQ(printing.out, "to-stdout\n");

  // Text after a line break that a form put in is kept.
  EXPECT_EQ(expand("#{getenv ZV_TEST_SURELY_UNSET_73} #{shell printf 'a\\nb'}", ht).line,
            "#f a\nb");
}

TEST(ProcessLine, CommandsStayInertWhenDisallowed) {
  ConfigTable ht;
  ht.set("s", "k", "v");
  auto e = expand("#{shell touch /nonexistent/zv} #{system false} #{get s k}", ht, false);
  // The disallowed forms stay in the text with their names in parentheses, while the get form
  // beside them still expands.
  EXPECT_EQ(e.line, "#{(shell) touch /nonexistent/zv} #{(system) false} v");
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(expand("#{scheme (+ 1 1)}", ht, false).line, "2");
}

TEST(ProcessLine, SelfReproducingExpansionStopsWithTheErrorLine) {
  ConfigTable ht;
  ht.set("s", "me", "#{get s me}");
  // This value doubles the number of forms with every pass, 1, 2, 4, 8, so the line grows as well
  // as never finishing.
  ht.set("s", "twice", "#{get s twice}#{get s twice}");
  for (const char* l : {"x #{get s me}", "x #{get s twice}"}) {
    auto e = expand(l, ht);
    // One error line for the whole input, however many passes or forms were involved.
    EXPECT_EQ(count(e.err, std::string(failed_line) + l + "\""), 1u) << e.err;
    EXPECT_NE(e.line.find("#{get s"), std::string::npos);
  }
}

TEST(ProcessLine, ArgumentsWithQuotesAndBackslashesPassAsTheyStand) {
  ConfigTable ht;
  ht.set("default", "we\"ird\\key", "found");
  ht.set("my\"sect", "k\\1", "also");
  EXPECT_EQ(expand("#{shell printf '%s' 'a\"b\\c'}", ht).line, "a\"b\\c");
  // No target is set here, so rget and runconfigs-get read the "default" section.
  EXPECT_EQ(expand("#{rget we\"ird\\key}", ht).line, "found");
  EXPECT_EQ(expand("#{runconfigs-get we\"ird\\key}", ht).line, "found");
  EXPECT_EQ(expand("#{get my\"sect k\\1}", ht).line, "also");
  // An argument that would close the string and add code: still data.
  auto e = expand("#{getenv X\") (system \"touch zv-injected}", ht);
  EXPECT_EQ(e.line, "#f");
  EXPECT_EQ(expand("#{system printf '%s' 'q\"\\\\'}", ht).out, "q\"\\\\");
}

TEST(ProcessLine, RunconfigsGetPrefersTheTargetSection) {
  ConfigTable ht;
  ht.set("default", "v", "from-default");
  ht.set("default", "only", "default-only");
  ht.set("a/b", "v", "from-target");
  // The arguments are shared by the whole process; a leftover -target or -reqtarg would change
  // which section is read.
  args::clear_arg_hash();
  args::set_arg("-target", "a/b");
  EXPECT_EQ(expand("#{rget v} #{rget only} #{rget missing}", ht).line,
            "from-target default-only #f");
  // -target is still set, yet -reqtarg takes precedence. Section "c/d" does not exist, so the
  // value comes from "default" and not from "a/b".
  args::set_arg("-reqtarg", "c/d");
  EXPECT_EQ(expand("#{rget v}", ht).line, "from-default");
  EXPECT_EQ(expand("#{scheme (runconfigs-get ht \"v\")}", ht).line, "from-default");
  EXPECT_EQ(common::runconfigs_get(nullptr, "v"), std::nullopt);
  args::clear_arg_hash();
}
