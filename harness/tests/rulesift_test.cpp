/*
 * Runs the rulesift program as its own process, with a rules file and a log on standard input, and
 * checks its exit status, its output and the HTML page it writes. Tests go through sift(), which
 * puts both inputs in the test's temporary directory; only the case of a rules file that does not
 * exist builds its own command. Status 0 means nothing to report, 2 a warning, 1 an error or a
 * required text not found, and 3 rules that cannot be used. Both forms of rules are covered: plain
 * lines of a kind and an expression, and parenthesised expect forms with a condition on the count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support.hpp"

using zvtest::read_file;
using zvtest::shell_quote;
using zvtest::write_file;

namespace {

struct Sift {
  int code;
  std::string out;
  std::string page;
};

// Overwrites the rules and the log on each call, so one directory serves a whole table of rows.
Sift sift(const zvtest::TempDir& dir, const std::string& rules, const std::string& log) {
  write_file(dir / "rules", rules);
  write_file(dir / "log", log);
  const std::string page = dir / "page.html";
  // The page of the call before must go first, or a run that writes none would be judged by the
  // old one.
  std::remove(page.c_str());
  auto r = zvtest::run_command(shell_quote(ZV_RULESIFT_EXE) + " " + shell_quote(dir / "rules") +
                               " " + shell_quote(page) + " < " + shell_quote(dir / "log"));
  return {r.code, r.out, read_file(page)};
}

}  // namespace

TEST(Rulesift, ExitStatusByTheWorstLine) {
  zvtest::TempDir dir;
  // "a known error here" matches both the ignore and the error expression and still gives 0, so
  // the ignore rule wins.
  const std::string rules =
      "# comments and blank lines are ignored\n\n"
      "ignore  known error\n"
      "error   (?i)error\n"
      "warning ^warn\n";
  struct Row {
    std::string log;
    int code;
  };
  // The worst line decides, not the highest number: a warning (2) followed by an error (1) gives
  // 1.
  const std::vector<Row> rows{
      {"all fine\n", 0},
      {"", 0},
      {"a known error here\n", 0},
      {"warn: low disk\nok\n", 2},
      {"warn: x\nan ERROR happened\n", 1},
      // The last line has no line break: it is still checked.
      {"fine\nfatal Error", 1},
  };
  for (const auto& r : rows) {
    const Sift s = sift(dir, rules, r.log);
    EXPECT_EQ(s.code, r.code) << r.log << s.out;
    EXPECT_NE(s.page.find("</html>"), std::string::npos) << r.log;
  }
  const Sift s = sift(dir, rules, "warn: x\nan ERROR happened\n");
  EXPECT_NE(s.page.find("<tr class=\"error\"><td class=\"n\">2</td>"), std::string::npos)
      << s.page;
  EXPECT_NE(s.page.find("<tr class=\"warning\"><td class=\"n\">1</td>"), std::string::npos);
}

TEST(Rulesift, RequiredExpressionsMustBeFound) {
  zvtest::TempDir dir;
  // The anchors have to hold for a single line of the log, as "done" is only its second line.
  EXPECT_EQ(sift(dir, "required ^done$\n", "working\ndone\n").code, 0);
  // One required expression found does not make up for another that is missing.
  const Sift s = sift(dir, "required ^done$\nrequired <ok>\n", "working\ndone\n");
  EXPECT_EQ(s.code, 1);
  EXPECT_NE(s.page.find("<li class=\"error\">&lt;ok&gt;</li>"), std::string::npos) << s.page;
}

TEST(Rulesift, BadRulesGiveThreeAndAPageNamingTheLine) {
  zvtest::TempDir dir;
  struct Row {
    std::string rules, message;
  };
  const std::vector<Row> rows{
      {"error x\nfatal y\n", "line 2: unknown kind \"fatal\""},
      {"# c\nwarning (unclosed\n", "line 2: bad regular expression \"(unclosed\""},
      {"error\n", "line 1: \"error\" without a regular expression"},
  };
  for (const auto& r : rows) {
    const Sift s = sift(dir, r.rules, "anything\n");
    EXPECT_EQ(s.code, 3) << r.rules;
    EXPECT_NE(s.out.find(r.message), std::string::npos) << s.out;
    EXPECT_NE(s.page.find("Rules file error"), std::string::npos) << s.page;
  }
  auto missing = zvtest::run_command(shell_quote(ZV_RULESIFT_EXE) + " " +
                                     shell_quote(dir / "none") + " " + shell_quote(dir / "p") +
                                     " </dev/null");
  EXPECT_EQ(missing.code, 3);
  EXPECT_NE(missing.out.find("cannot read rules file"), std::string::npos) << missing.out;
}

TEST(Rulesift, EveryTextOnThePageIsEscaped) {
  zvtest::TempDir dir;
  // The same text comes in through the rule and through the log, so neither may reach the page
  // raw.
  const Sift s = sift(dir, "error <script>\n", "<script>&\n");
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.page.find("<script>"), std::string::npos) << s.page;
  EXPECT_NE(s.page.find("<pre>&lt;script&gt;&amp;</pre>"), std::string::npos) << s.page;
}

// The rules file the test generator writes, read as it stands.
TEST(Rulesift, ExpressionFormWithConditions) {
  zvtest::TempDir dir;
  const std::string generated =
      ";; You should have at least one expect:required. This ensures that your process ran\n"
      "(expect:required in \"LogFileBody\" > 0 \"Put description here\" #/put pattern here/)\n"
      "\n"
      ";; You may need ignores to suppress false error or warning hits from the later expects\n"
      ";; NOTE: Order is important here!\n"
      "(expect:ignore   in \"LogFileBody\"  < 99 \"Ignore the word error in comments\" "
      "#/^\\/\\/.*error/)\n"
      "(expect:warning  in \"LogFileBody\"  = 0 \"Any warning\" #/warn/)\n"
      "(expect:error    in \"LogFileBody\"  = 0 \"Any error\"  (list #/ERROR/ #/error/)) ;; but "
      "disallow any other errors\n";
  struct Row {
    std::string rules, log;
    int code;
  };
  // The condition says which number of matching lines is acceptable: with "< 2" one bad line gives
  // 0 and two give 1.
  const std::vector<Row> rows{
      {generated, "put pattern here\n", 0},
      {generated, "nothing\n", 1},
      {generated, "put pattern here\n// an error in a comment\n", 0},
      {generated, "put pattern here\nwarn: low disk\n", 2},
      {generated, "put pattern here\nwarn\nan ERROR\n", 1},
      // Counts other than none and some.
      {"(expect:required in \"LogFileBody\" >= 2 \"two\" #/ok/)\n", "ok\nok\n", 0},
      {"(expect:required in \"LogFileBody\" >= 2 \"two\" #/ok/)\n", "ok\n", 1},
      {"(expect:error in \"LogFileBody\" < 2 \"one allowed\" #/bad/)\n", "bad\n", 0},
      {"(expect:error in \"LogFileBody\" < 2 \"one allowed\" #/bad/)\n", "bad\nbad\n", 1},
  };
  for (const auto& r : rows) {
    const Sift s = sift(dir, r.rules, r.log);
    EXPECT_EQ(s.code, r.code) << r.rules << "--\n" << r.log << s.out;
  }
  // In these rows the log field holds the message expected in the output; the log given to the
  // program is the same for each.
  const std::vector<Row> bad{
      {"(expect:fatal in \"LogFileBody\" = 0 \"x\" #/a/)\n", "unknown kind \"fatal\"", 3},
      {"(expect:error in \"Other\" = 0 \"x\" #/a/)\n", "unknown section \"Other\"", 3},
      {"(expect:error in \"LogFileBody\" ~ 0 \"x\" #/a/)\n", "unknown comparison", 3},
      {"(expect:error in \"LogFileBody\" = x \"x\" #/a/)\n", "is not a whole number", 3},
      {"(expect:error in \"LogFileBody\" = 0 \"x\" #/a)\n", "without its closing /", 3},
      {"(expect:error in \"LogFileBody\" = 0 \"x\" #/(/)\n", "bad regular expression", 3},
      {"(expect:error in \"LogFileBody\" = 0 \"x\" #/a/) trailing\n", "unexpected text", 3},
  };
  for (const auto& r : bad) {
    const Sift s = sift(dir, r.rules, "a\n");
    EXPECT_EQ(s.code, 3) << r.rules;
    EXPECT_NE(s.out.find("line 1: "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find(r.log), std::string::npos) << s.out;
  }
}
