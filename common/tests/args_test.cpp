/*
 * Checks how a command line is split into options and remaining words, how recorded options are
 * read back, and what happens on a usage error. Tests that pass their own ArgTable read the result
 * from it; the others start with an ArgsRestorer because they touch process-wide state. Usage
 * errors are observed either through catch_fatal, which reports status and output, or through a
 * hook that takes the place of the normal ending.
 */
#include "common/args.hpp"

#include <gtest/gtest.h>

#include "common/program.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

using Words = std::vector<std::string>;

struct ParseCase {
  const char* name;
  Words argv;
  Words params;
  Words switches;
  std::optional<int> num_needed;
  Words rest;
  std::map<std::string, std::string> recorded;  // option to value ("#t": switch)
};

}  // namespace

TEST(GetArgs, ParsesTheCommandLine) {
  const Words p{"-target"}, s{"-v"};
  const ParseCase cases[] = {
      {"params, switches and rest",
       {"prog", "-target", "a/b", "-v", "x", "y"},
       p,
       s,
       0,
       {"x", "y"},
       {{"-target", "a/b"}, {"-v", "#t"}}},
      {"a parameter takes a following dash word",
       {"prog", "-target", "-v"},
       p,
       s,
       0,
       {},
       {{"-target", "-v"}}},
      {"a repeated parameter keeps the last value",
       {"prog", "-target", "a", "-target", "b"},
       p,
       s,
       0,
       {},
       {{"-target", "b"}}},
      {"program name alone", {"prog"}, p, s, 0, {}, {}},
      {"no num-needed counts as 0", {"prog"}, p, s, std::nullopt, {}, {}},
      {"enough words for num-needed 1", {"prog", "a", "b"}, p, s, 1, {"a", "b"}, {}},
      {"a word in both lists is a parameter",
       {"prog", "-x", "-v", "rest"},
       {"-x"},
       {"-x", "-v"},
       0,
       {"rest"},
       {{"-x", "-v"}}},
      {"unknown dash words are rest", {"prog", "-nosuch", "z"}, p, s, 0, {"-nosuch", "z"}, {}},
  };
  for (const auto& c : cases) {
    args::ArgTable table;
    auto rest = args::get_args(c.argv, c.params, c.switches, &table, c.num_needed);
    // Stops the test before an empty result would be dereferenced below.
    ASSERT_TRUE(rest) << c.name;
    EXPECT_EQ(*rest, c.rest) << c.name;
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : table) got[k] = v.is_switch ? "#t" : v.text;
    EXPECT_EQ(got, c.recorded) << c.name;
  }
}

namespace {
// The process-wide option table, usage hook and help text as they were.
struct ArgsRestorer {
  // Runs on every return from a test, a failed ASSERT included. This matters for the hook, which
  // may hold references to locals of the test that set it.
  ~ArgsRestorer() {
    args::clear_arg_hash();
    args::reset_usage_hook();
    program::clear_help();
  }
};
}  // namespace

TEST(GetArg, DefaultsAndSwitches) {
  ArgsRestorer restore;
  args::get_args({"prog", "-target", "a/b", "-v"}, {"-target", "-runname"}, {"-v", "-q"});
  EXPECT_EQ(args::get_arg("-target"), "a/b");
  EXPECT_EQ(args::get_arg("-v"), "#t");
  EXPECT_TRUE(args::has_arg("-v"));
  EXPECT_FALSE(args::has_arg("-q"));
  EXPECT_FALSE(args::get_arg("-runname"));
  // The default counts only when the option was not given: -runname falls back to it, while
  // -target keeps "a/b" against "x".
  EXPECT_EQ(args::get_arg("-runname", "dflt"), "dflt");
  EXPECT_EQ(args::get_arg("-target", "x"), "a/b");
}

TEST(Usage, ErrorsPrintToStandardOutputAndEndWithStatusOne) {
  ArgsRestorer restore;
  program::set_help("the help text");
  // -target is the last word, so nothing is left to be its value.
  auto r = catch_fatal([] { args::get_args({"prog", "x", "-target"}, {"-target"}, {}); });
  EXPECT_TRUE(r.thrown);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ERROR: param given without argument -target\n"
            "the help text\n"
            "Usage: prog ... \n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(args::has_arg("-target"));

  // Help asked for is no error.
  auto help = catch_fatal([] { args::usage(""); });
  EXPECT_TRUE(help.thrown);
  EXPECT_EQ(help.status, 0);
  // usage gets no program name here; "prog" is still known from the get_args call above, so this
  // check depends on that order.
  EXPECT_EQ(help.out, "the help text\nUsage: prog ... \n");
}

TEST(Usage, TooFewWordsWithoutHelpText) {
  ArgsRestorer restore;
  program::clear_help();
  // num-needed 1 needs three words, the program's name included.
  auto r = catch_fatal([] { args::get_args({"./bin/tool", "a"}, {}, {}, nullptr, 1); });
  EXPECT_TRUE(r.thrown);
  EXPECT_EQ(r.status, 1);
  // With no help text its line is left out, and the program is named as it was called, path
  // included.
  EXPECT_EQ(r.out, "ERROR: No arguments provided\nUsage: ./bin/tool ... \n");
}

TEST(Usage, HookReturnsFalseAndRecordsNothingMore) {
  ArgsRestorer restore;
  int calls = 0;
  std::string seen;
  args::set_usage_hook([&](const std::string& m) {
    ++calls;
    seen = m;
    return false;
  });
  testing::internal::CaptureStdout();
  // Words are handled from left to right: -runname is recorded before the missing value of -target
  // is met, and it stays recorded although the call gives nothing.
  auto missing =
      args::get_args({"prog", "-runname", "r1", "x", "-target"}, {"-target", "-runname"}, {});
  EXPECT_FALSE(missing);
  EXPECT_FALSE(args::has_arg("-target"));
  EXPECT_EQ(args::get_arg("-runname"), "r1");
  EXPECT_EQ(seen, "param given without argument -target");
  auto too_few = args::get_args({"prog"}, {}, {}, nullptr, 1);
  EXPECT_FALSE(too_few);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, "No arguments provided");
  // The hook's false makes get_args return nothing instead of ending the process, and neither
  // message nor usage text is printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(PrintArgs, ListsRestAndOptionsOnStandardOutput) {
  args::ArgTable table;
  auto rest =
      args::get_args({"prog", "-target", "a/b", "-v", "x", "y z"}, {"-target"}, {"-v"}, &table);
  testing::internal::CaptureStdout();
  args::print_args(*rest, table);
  // "y z" is one word but is printed without quotes, so the list looks like three words.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ARGS: (x y z)\n   -target   a/b\n   -v   #t\n");
}
