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
      {"params, switches and rest", {"prog", "-target", "a/b", "-v", "x", "y"}, p, s, 0,
       {"x", "y"}, {{"-target", "a/b"}, {"-v", "#t"}}},
      {"a parameter takes a following dash word", {"prog", "-target", "-v"}, p, s, 0, {},
       {{"-target", "-v"}}},
      {"a repeated parameter keeps the last value", {"prog", "-target", "a", "-target", "b"}, p,
       s, 0, {}, {{"-target", "b"}}},
      {"program name alone", {"prog"}, p, s, 0, {}, {}},
      {"no num-needed counts as 0", {"prog"}, p, s, std::nullopt, {}, {}},
      {"enough words for num-needed 1", {"prog", "a", "b"}, p, s, 1, {"a", "b"}, {}},
      {"a word in both lists is a parameter", {"prog", "-x", "-v", "rest"}, {"-x"}, {"-x", "-v"},
       0, {"rest"}, {{"-x", "-v"}}},
      {"unknown dash words are rest", {"prog", "-nosuch", "z"}, p, s, 0, {"-nosuch", "z"}, {}},
  };
  for (const auto& c : cases) {
    args::ArgTable table;
    auto rest = args::get_args(c.argv, c.params, c.switches, &table, c.num_needed);
    ASSERT_TRUE(rest) << c.name;
    EXPECT_EQ(*rest, c.rest) << c.name;
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : table) got[k] = v.is_switch ? "#t" : v.text;
    EXPECT_EQ(got, c.recorded) << c.name;
  }
}

TEST(GetArg, DefaultsAndSwitches) {
  auto r = run_in_child([] {
    args::get_args({"prog", "-target", "a/b", "-v"}, {"-target", "-runname"}, {"-v", "-q"});
    bool ok = args::get_arg("-target") == "a/b" && args::get_arg("-v") == "#t" &&
              args::has_arg("-v") && !args::has_arg("-q") && !args::get_arg("-runname") &&
              args::get_arg("-runname", "dflt") == "dflt" && args::get_arg("-target", "x") == "a/b";
    std::exit(ok ? 0 : 1);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
}

TEST(Usage, DefaultPrintsToStandardOutputAndExitsZero) {
  auto r = run_in_child([] {
    program::set_help("the help text");
    args::get_args({"prog", "x", "-target"}, {"-target"}, {});
    std::exit(7);  // not reached
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "ERROR: param given without argument -target\n"
            "the help text\n"
            "Usage: prog ... \n");
  EXPECT_EQ(r.err, "");
}

TEST(Usage, TooFewWordsWithoutHelpText) {
  // num-needed 1 needs three words, the program's name included.
  auto r = run_in_child([] {
    args::get_args({"./bin/tool", "a"}, {}, {}, nullptr, 1);
    std::exit(7);
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ERROR: No arguments provided\nUsage: ./bin/tool ... \n");
}

TEST(Usage, HookReturnsFalseAndRecordsNothingMore) {
  auto r = run_in_child([] {
    int calls = 0;
    std::string seen;
    args::set_usage_hook([&](const std::string& m) {
      ++calls;
      seen = m;
      return false;
    });
    auto missing = args::get_args({"prog", "-runname", "r1", "x", "-target"},
                                  {"-target", "-runname"}, {});
    bool ok = !missing && !args::has_arg("-target") && args::get_arg("-runname") == "r1" &&
              seen == "param given without argument -target";
    auto too_few = args::get_args({"prog"}, {}, {}, nullptr, 1);
    ok = ok && !too_few && calls == 2 && seen == "No arguments provided";
    std::exit(ok ? 0 : 1);
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(PrintArgs, ListsRestAndOptionsOnStandardOutput) {
  args::ArgTable table;
  auto rest = args::get_args({"prog", "-target", "a/b", "-v", "x", "y z"}, {"-target"}, {"-v"},
                             &table);
  auto r = run_in_child([&] { args::print_args(*rest, table); });
  EXPECT_EQ(r.out, "ARGS: (x y z)\n   -target   a/b\n   -v   #t\n");
  EXPECT_EQ(r.err, "");
}
