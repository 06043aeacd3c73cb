/*
 * Checks how a target such as x/y is paired with the configured key names and passed on to the
 * environment and the option table. Other tests cover which source supplies the current target,
 * matching against % patterns, and refusing target parts or run names that cannot serve as
 * directories. The environment and the option table belong to the whole process, so tests that
 * change them here first create a ScopedEnv or CleanArgs object. Refused targets are reported
 * through a return value and an ERROR line, whereas a bad field name takes the fatal exit path and
 * needs catch_fatal.
 */
#include "common/keys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/tests/debug_lines.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

using keys::KeyValList;

// The process option table emptied for the test and emptied again after it.
struct CleanArgs {
  CleanArgs() { args::clear_arg_hash(); }
  ~CleanArgs() { args::clear_arg_hash(); }
};

}  // namespace

TEST(Keys, FieldsGiveKeysInTableOrderAndJoinToKeyString) {
  configf::ConfigTable t;
  EXPECT_TRUE(keys::config_get_fields(t).empty());
  t.set("fields", "BRANCH", "TEXT");
  t.set("fields", "RELEASE", "TEXT");
  // Setting BRANCH again moves it behind RELEASE, so the key order follows the latest time each
  // key was set.
  t.set("fields", "BRANCH", "TEXT");
  t.set("other", "X", "1");
  auto k = keys::config_get_fields(t);
  EXPECT_EQ(k, (keys::KeyList{"RELEASE", "BRANCH"}));
  EXPECT_EQ(keys::keys_to_keystr(k), "RELEASE,BRANCH");
  EXPECT_EQ(keys::keys_to_keystr({}), "");
}

TEST(Keys, KeyNamesMustBeIdentifiers) {
  // A name starts with a letter or underscore and continues with letters, digits or underscores.
  // The é case shows that a letter outside ASCII is refused.
  for (const char* ok : {"BRANCH", "_x", "a1_B2", "z"})
    EXPECT_TRUE(keys::is_valid_key_name(ok)) << ok;
  for (const char* bad : {"", "1abc", "a-b", "a b", "a;b", "é", "a\"b"})
    EXPECT_FALSE(keys::is_valid_key_name(bad)) << bad;
}

TEST(Keys, FieldsWithABadKeyNameEndTheProcess) {
  configf::ConfigTable t;
  // The valid name ahead of the bad one does not help: one bad name is enough to end the process.
  t.set("fields", "GOOD", "TEXT");
  t.set("fields", "bad-name", "TEXT");
  auto r = zvtest::catch_fatal([&] { keys::config_get_fields(t); });
  EXPECT_TRUE(r.thrown);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: your key cannot be named \"bad-name\""), std::string::npos) << r.err;
  // Apart from the final newline, the exception carries exactly what went to standard error, so
  // any additional output there would fail this line.
  EXPECT_EQ(r.what + "\n", r.err);
}

TEST(Keys, TargetToKeyvalPadsAndDrops) {
  keys::KeyList k{"A", "B", "C"};
  // Two values for three keys: C is kept with an empty string, so the result has as many pairs as
  // there are keys.
  KeyValList xy{{"A", "x"}, {"B", "y"}, {"C", ""}};
  EXPECT_EQ(keys::target_to_keyval(k, "x/y"), xy);
  // Empty parts are dropped before pairing. Otherwise x//y would give B the empty part and C the
  // y.
  EXPECT_EQ(keys::target_to_keyval(k, "x//y"), xy);
  EXPECT_EQ(keys::target_to_keyval(k, "/x/y/"), xy);
  // The surplus value w is dropped without a failure; target_set_args is the stricter function
  // that refuses a wrong count.
  EXPECT_EQ(keys::target_to_keyval(k, "x/y/z/w"), (KeyValList{{"A", "x"}, {"B", "y"}, {"C", "z"}}));
  EXPECT_EQ(keys::target_to_keyval(k, ""), (KeyValList{{"A", ""}, {"B", ""}, {"C", ""}}));
  EXPECT_TRUE(keys::target_to_keyval({}, "x/y").empty());
}

TEST(Keys, TargetSetArgsSetsEnvironmentAndKeyOptions) {
  ScopedEnv e;
  // ZVK_A starts unset and ZVK_B holds an old value, so both creating and overwriting a variable
  // are covered.
  e.set("ZVK_A", std::nullopt);
  e.set("ZVK_B", "old");
  CleanArgs clean;
  keys::KeyList k{"ZVK_A", "ZVK_B"};

  args::ArgTable table;
  // The option name is the key with a colon in front. The entry already present must be replaced
  // by the new value.
  table[":ZVK_B"] = args::ArgValue{"earlier", false};
  // Empty parts are dropped before counting, so x//y supplies two values for two keys.
  EXPECT_TRUE(keys::target_set_args(k, "x//y", &table));
  EXPECT_EQ(env("ZVK_A"), "x");
  EXPECT_EQ(env("ZVK_B"), "y");
  EXPECT_EQ(args::get_arg_from(table, ":ZVK_A"), "x");
  EXPECT_EQ(args::get_arg_from(table, ":ZVK_B"), "y");

  // Without a table the process option table gets the entries.
  EXPECT_TRUE(keys::target_set_args(k, "p/q"));
  EXPECT_EQ(args::get_arg(":ZVK_A"), "p");
  EXPECT_EQ(args::get_arg(":ZVK_B"), "q");
}

TEST(Keys, TargetSetArgsWithWrongCountChangesNothing) {
  ScopedEnv e;
  e.set("ZVK_A", std::nullopt);
  e.set("ZVK_B", std::nullopt);
  keys::KeyList k{"ZVK_A", "ZVK_B"};
  // Too few, too many and no values at all. The count is checked before anything is stored: with
  // "x", storing first and checking later would leave ZVK_A set.
  for (const char* target : {"x", "x/y/z", ""}) {
    DebugLines out;
    args::ArgTable table;
    EXPECT_FALSE(keys::target_set_args(k, target, &table));
    EXPECT_EQ(out.all(), std::string("ERROR: wrong number of values in ") + target +
                             ", should match (ZVK_A ZVK_B)\n");
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(env("ZVK_A"));
    EXPECT_FALSE(env("ZVK_B"));
  }
}

TEST(Keys, CurrentTargetPrefersReqtargThenTargetThenEnvironment) {
  ScopedEnv e;
  // Sources are added from the weakest to the strongest, so each later assertion shows the new one
  // overriding those already set.
  e.set("ZV_TARGET", "u/v");
  CleanArgs clean;
  EXPECT_EQ(common::args_get_target(), "u/v");
  EXPECT_EQ(common::args_get_target_split(), (std::vector<std::string>{"u", "v"}));
  args::set_arg("-target", "r/s");
  EXPECT_EQ(common::args_get_target(), "r/s");
  args::set_arg("-reqtarg", "p/q");
  EXPECT_EQ(common::args_get_target(), "p/q");

  args::clear_arg_hash();
  e.set("ZV_TARGET", std::nullopt);
  // Having no target from any source is an ordinary state, so nothing may be printed, unlike for
  // an invalid target.
  DebugLines out;
  EXPECT_FALSE(common::args_get_target());
  EXPECT_FALSE(common::args_get_target_split());
  EXPECT_TRUE(out.lines.empty());
}

TEST(Keys, InvalidTargetsAreRefusedWithAMessage) {
  ScopedEnv e;
  e.set("ZV_TARGET", std::nullopt);
  CleanArgs clean;
  // Splitting at the slash gives each of these an empty part: a//b becomes a, empty, b, and the
  // empty string is a single empty part.
  for (const char* bad : {"a//b", "/a", "a/", ""}) {
    args::set_arg("-target", bad);
    DebugLines out;
    EXPECT_FALSE(common::args_get_target()) << bad;
    EXPECT_FALSE(common::args_get_target_split()) << bad;
    // Both functions are called on the bad target and each reports it, which gives two lines.
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0],
              std::string("ERROR: Invalid target, spaces or blanks not allowed \"") + bad + "\"");
  }
  // Nothing but empty parts is checked: a blank inside a part is kept.
  args::set_arg("-target", "a b/c");
  EXPECT_EQ(common::args_get_target(), "a b/c");
  EXPECT_EQ(common::args_get_target_split(), (std::vector<std::string>{"a b", "c"}));
}

TEST(Keys, PatternListMatch) {
  struct Case {
    const char* patterns;
    bool expected;
  };
  // Commas separate the patterns, % stands for any run of characters, and a pattern must fit from
  // the start of the name. So bc% fails on abc_1, and abc fails because _1 is left over. A blank
  // after a comma belongs to its pattern, an empty piece matches nothing, and the dot and the bar
  // act as regular expression operators.
  const Case cases[] = {
      {"abc%", true}, {"bc%", false},       {"xyz,abc_%", true}, {"abc", false}, {"", false},
      {",", false},   {"xyz, abc%", false}, {"a.c_1", true},     {"%_1,", true}, {"abc_1|x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys::patt_list_match("abc_1", std::string(c.patterns)), c.expected) << c.patterns;
  // A missing name or a missing pattern list counts as a match, while the empty pattern list above
  // does not.
  EXPECT_TRUE(keys::patt_list_match(std::nullopt, std::string("xyz")));
  EXPECT_TRUE(keys::patt_list_match(std::string("abc"), std::nullopt));
}

TEST(Keys, PatternThatIsNotARegularExpressionCountsAsNoMatch) {
  DebugLines out;
  // The parenthesis in a(% is not closed, so the piece cannot be compiled; it is logged and
  // skipped instead of throwing.
  EXPECT_FALSE(keys::patt_list_match("a(b", std::string("a(%")));
  ASSERT_EQ(out.lines.size(), 1u);
  // rfind with position 0 tests for a prefix only, which leaves the text after the pattern open.
  EXPECT_EQ(out.lines[0].rfind("ERROR: bad pattern \"a(%\"", 0), 0u) << out.lines[0];
  // The other pieces are still tried.
  EXPECT_TRUE(keys::patt_list_match("a(b", std::string("a(%,a%")));
}

TEST(Keys, ArgsDefined) {
  CleanArgs clean;
  // One listed option being set is enough for true, so an empty list gives false.
  EXPECT_FALSE(keys::args_defined({"-target", "-reqtarg"}));
  args::set_arg("-reqtarg", "a/b");
  EXPECT_TRUE(keys::args_defined({"-target", "-reqtarg"}));
  EXPECT_FALSE(keys::args_defined({}));
}

// Provokes two option errors: -target without its value, and no positional argument where one is
// required. Both calls must return nothing, print nothing and leave -target unset. A failed
// expectation in the child would not reach the parent's result, so the child reports through its
// exit status, 3 for success and 4 for failure.
TEST(KeysDeathTest, AQuietUsageHookMakesOptionErrorsQuiet) {
  // In a child: the hook stays for the life of the process. The dashboard's
  // wiring installs this hook.
  EXPECT_EXIT(
      {
        args::set_usage_hook([](const std::string&) { return false; });
        testing::internal::CaptureStdout();
        auto missing_value = args::get_args({"prog", "x", "-target"}, {"-target"}, {});
        auto too_few = args::get_args({"prog"}, {}, {}, nullptr, 1);
        std::string printed = testing::internal::GetCapturedStdout();
        bool ok = !missing_value && !too_few && printed.empty() && !args::get_arg("-target");
        ::_exit(ok ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

TEST(Keys, RunconfigTargetsAreSortedByCharacterCode) {
  configf::ConfigTable t;
  // In character code order the capital B comes before a, and a comes before the longer a/b. Names
  // without a slash, default among them, are listed too.
  for (const char* s : {"default", "x/y", "a/b", "B/c", "a"}) t.set(s, "V", "1");
  EXPECT_EQ(common::get_runconfig_targets(&t),
            (std::vector<std::string>{"B/c", "a", "a/b", "default", "x/y"}));
}

// Target parts and run names become directories of the run: names that
// would leave their place in the link tree are refused, with the name.
TEST(Keys, RunPathPartsThatWouldLeaveTheirPlaceAreRefused) {
  // Here the empty parts of a target are kept, so ubuntu//v1 is refused although target_to_keyval
  // would drop the gap. Only a part that is exactly . or .. is refused for its dots; a.b, v..1 and
  // .r pass. A run name must be a single part, so a/b is refused as a whole.
  struct Case {
    const char* target;
    const char* runname;
    const char* named;  // nullptr: accepted
  } cases[] = {
      {"ubuntu/v1", "run1", nullptr}, {"a.b/v..1", ".r", nullptr}, {"../..", "r", "\"..\""},
      {"ubuntu/.", "r", "\".\""},     {"ubuntu//v1", "r", "\"\""}, {"ubuntu/v1/", "r", "\"\""},
      {"/ubuntu", "r", "\"\""},       {"ubuntu", "..", "\"..\""},  {"ubuntu", "", "\"\""},
      {"ubuntu", "a/b", "\"a/b\""},   {"ubuntu", ".", "\".\""},
  };
  for (const auto& c : cases) {
    // Captured anew for each case, so that an accepted pair can be required to print nothing.
    testing::internal::CaptureStderr();
    bool ok = keys::check_run_path_parts(c.target, c.runname);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.named == nullptr) << c.target << " " << c.runname;
    if (c.named) {
      EXPECT_EQ(err.rfind("ERROR: ", 0), 0u) << err;
      EXPECT_NE(err.find(c.named), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}
