// The test pattern language, in memory and as SQL on a real SQLite table.
#include "db/tests_match.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/args.hpp"
#include "fixture.hpp"
#include "platform/sqlite.hpp"

namespace {

using Names = std::set<std::string>;

// Chosen to separate the two matchers: AB1 for case, a.c and a_b1 with their near twins abc and
// axb1 for characters special to one side only, ~smoke1 for a name that starts with the negation
// sign, " test" for a space after a comma, and db with and without items.
const std::vector<std::pair<std::string, std::string>> rows{
    {"ab", ""},    {"AB1", ""},  {"abc", ""},  {"a.c", ""},    {"tes", ""},     {"test", ""},
    {"tests", ""}, {"a_b1", ""}, {"axb1", ""}, {"smoke1", ""}, {"~smoke1", ""}, {"build", ""},
    {" test", ""}, {"db", ""},   {"db", "x1"}, {"db", "y1"},   {"a", ""},       {"b", ""}};

// A row without an item is its bare name, so "db" and "db/x1" remain distinct members of a set.
std::string key(const std::string& name, const std::string& item) {
  return item.empty() ? name : name + "/" + item;
}

Names in_memory(const std::string& patt) {
  Names out;
  for (const auto& [n, i] : rows)
    if (tests::match(patt, n, i)) out.insert(key(n, i));
  return out;
}

// The same rows in a real table, so that SQLite decides what LIKE and GLOB match.
struct SqlTable {
  std::shared_ptr<zv::sqlite::Connection> c = zv::sqlite::Connection::open(":memory:");
  SqlTable() {
    c->exec("CREATE TABLE tests (testname TEXT, item_path TEXT);");
    for (const auto& [n, i] : rows)
      c->run("INSERT INTO tests VALUES (?,?);", {zv::sqlite::Cell(n), zv::sqlite::Cell(i)});
  }
  // The condition is pasted in as it stands, and its OR needs no outer brackets because nothing
  // follows it. Parameters stay empty for the form with literal text.
  Names select(const std::string& where, const zv::sqlite::Row& params = {}) {
    Names out;
    for (const auto& r : c->query("SELECT testname, item_path FROM tests WHERE " + where, params))
      out.insert(key(zv::sqlite::to_text(r[0]), zv::sqlite::to_text(r[1])));
    return out;
  }
};

Names all() {
  Names out;
  for (const auto& [n, i] : rows) out.insert(key(n, i));
  return out;
}

Names all_but(const Names& drop) {
  Names out = all();
  for (const auto& d : drop) out.erase(d);
  return out;
}

}  // namespace

TEST(TestPatterns, InMemoryAndSqlAgainstOneTable) {
  struct Case {
    std::string patt;
    Names memory, sql;
  };
  // In memory a pattern is a regular expression with % or * turned into ".*"; in SQL it is a LIKE
  // or GLOB. So "test?" makes the last t optional in memory (tes, test) but asks for one more
  // character in SQL (tests). A leading ~ negates only in memory. With % case is ignored on both
  // sides, with * it counts. "db/" takes only the row without an item, "db" takes them all.
  const std::vector<Case> cases{
      {"%", all(), all()},
      {"*", all(), all()},
      {"~%", {}, {"~smoke1"}},
      {"ab%", {"ab", "AB1", "abc"}, {"ab", "AB1", "abc"}},
      {"ab*", {"ab", "abc"}, {"ab", "abc"}},
      {"a.c", {"abc", "a.c"}, {"a.c"}},
      {"AB1", {"AB1"}, {"AB1"}},
      {"test?", {"tes", "test"}, {"tests"}},
      {"a_b%", {"a_b1"}, {"a_b1", "axb1"}},
      {"~smoke*", all_but({"smoke1"}), {"~smoke1"}},
      {"build,test", {"build", "test"}, {"build", "test"}},
      {"build, test", {"build", " test"}, {"build", " test"}},
      {"db/", {"db"}, {"db"}},
      {"db", {"db", "db/x1", "db/y1"}, {"db", "db/x1", "db/y1"}},
      {"db/%", {"db", "db/x1", "db/y1"}, {"db", "db/x1", "db/y1"}},
      {"db/x*", {"db/x1"}, {"db/x1"}},
      {"/x", {}, {}},
      {"a,,b", {"a", "b"}, {"a", "b"}},
  };
  SqlTable t;
  for (const auto& c : cases) {
    EXPECT_EQ(in_memory(c.patt), c.memory) << c.patt;
    auto text = tests::match_to_sqlqry(c.patt);
    auto bound = tests::match_to_sqlqry_params(c.patt);
    ASSERT_TRUE(text && bound) << c.patt;
    // The literal and the bound form must pick the same rows, even where both differ from the
    // in-memory result.
    EXPECT_EQ(t.select(*text), c.sql) << c.patt << ": " << *text;
    EXPECT_EQ(t.select(bound->sql, bound->params), c.sql) << c.patt << ": " << bound->sql;
  }
}

TEST(TestPatterns, SqlTextAndItsBoundTwin) {
  EXPECT_EQ(tests::match_to_sqlqry("db"), "(testname GLOB 'db' AND item_path LIKE '%')");
  EXPECT_EQ(tests::match_to_sqlqry("a%/x*,b/"),
            "(testname LIKE 'a%' AND item_path GLOB 'x*') OR "
            "(testname GLOB 'b' AND item_path GLOB '')");
  // The quote is doubled because this form puts the pattern into the SQL text.
  EXPECT_EQ(tests::match_to_sqlqry("it's"), "(testname GLOB 'it''s' AND item_path LIKE '%')");
  auto b = tests::match_to_sqlqry_params("a%/x*,b/");
  ASSERT_TRUE(b);
  // A name without wildcards is an equality, "%" alone a constant.
  EXPECT_EQ(b->sql, "(testname LIKE ? AND item_path GLOB ?) OR (testname=? AND item_path=?)");
  EXPECT_EQ(tests::match_to_sqlqry_params("db")->sql, "(testname=? AND item_path LIKE '%')");
  // Parameters follow the question marks from left to right, test part before item part in each
  // piece. A constant '%' has no mark and so adds none.
  EXPECT_EQ(b->params, (zv::sqlite::Row{std::string("a%"), std::string("x*"), std::string("b"),
                                        std::string("")}));
  // Even ",," yields no condition, since its empty pieces are dropped. Callers get nothing, not an
  // empty string to paste into a query.
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>(""),
                           std::optional<std::string>(",,")}) {
    EXPECT_FALSE(tests::match_to_sqlqry(none));
    EXPECT_FALSE(tests::match_to_sqlqry_params(none));
  }
}

TEST(TestPatterns, MatchRequiredAndItemsIgnored) {
  EXPECT_TRUE(tests::match(std::nullopt, "anything", "x"));
  // Empty is the opposite of not given: it has no pieces and matches nothing, unless the required
  // list supplies a match.
  EXPECT_FALSE(tests::match("", "db", ""));
  EXPECT_TRUE(tests::match("", "db", "", {"db"}));
  // Entries are tried in order and an empty one ends the search with no, so "db" behind it is not
  // reached. In the next check the pattern has matched before the required list is looked at.
  EXPECT_FALSE(tests::match("x", "db", "", {"", "db"}));
  EXPECT_TRUE(tests::match("db", "db", "", {"", "x"}));
  // Without an item path only the test parts count.
  EXPECT_TRUE(tests::match("db/x*", "db", std::nullopt));
  EXPECT_FALSE(tests::match("db/x*", "db", "y1"));
  // The repeated "a" is returned once, at its first place.
  EXPECT_EQ(tests::filter_test_names({"a", "b", "a", "c"}, "a,c"),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(tests::filter_test_names({"a", "b"}, std::nullopt),
            (std::vector<std::string>{"a", "b"}));
}

TEST(TestPatterns, BadRegularExpressionMatchesNothingAndWarnsOnce) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tests::glob_like_match("a(b", "a(b"));
  // A broken pattern matches nothing even when negated; otherwise "~a(b" would select every test.
  EXPECT_FALSE(tests::glob_like_match("~a(b", "x"));
  // This repeats the first pattern, whose warning has just been printed, so it adds none.
  EXPECT_FALSE(tests::match("a(b", "a(b", ""));
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t n = 0;
  for (std::size_t p = err.find("WARNING"); p != std::string::npos; p = err.find("WARNING", p + 1))
    ++n;
  EXPECT_EQ(n, 2u) << err;  // one for "a(b", one for "~a(b"
  EXPECT_NE(err.find("a(b"), std::string::npos);
}

TEST(TestPatterns, PathsMatchingThroughTheRemoteCall) {
  zvtest::TempDir tmp;
  const std::string there = tmp / "run1", missing = tmp / "gone";
  zvtest::write_file(there + "/a.log", "x");
  zvtest::write_file(there + "/b.log", "x");
  zvtest::write_file(there + "/c.txt", "x");
  dbtest::ScratchArea a;
  std::vector<std::string> seen;
  // Stands in for the remote call: it notes what it was asked and returns a directory that does
  // not exist, one that does, and then the extra paths passed in.
  tests::set_paths_matching_fn([&](const std::vector<std::string>&, const std::string& target,
                                   const std::vector<std::string>& res, const std::string& testpatt,
                                   const std::string& statepatt, const std::string&,
                                   const std::string&, const zelvar::area&) {
    seen = {target, testpatt, statepatt};
    std::vector<std::string> out{missing, there};
    out.insert(out.end(), res.begin(), res.end());
    return out;
  });
  // With a file pattern the missing directory is skipped and c.txt is not matched. The order is
  // certain because glob sorts its results.
  auto logs = tests::test_get_paths_matching({"release"}, "r1", "*.log", a.area);
  EXPECT_EQ(logs, (std::vector<std::string>{there + "/a.log", there + "/b.log"}));
  // Neither option was given on a command line, so both patterns fall back to "%".
  EXPECT_EQ(seen, (std::vector<std::string>{"r1", "%", "%"}));
  // Without a file pattern the directories are returned untouched, and the missing one is not
  // dropped.
  auto dirs = tests::test_get_paths_matching({"release"}, "r1", std::nullopt, a.area, {"extra"});
  EXPECT_EQ(dirs, (std::vector<std::string>{missing, there, "extra"}));
  // The callback refers to locals of this test and has to go before they do. With none installed,
  // the extra paths are the whole answer.
  tests::set_paths_matching_fn(nullptr);
  EXPECT_EQ(tests::test_get_paths_matching({}, "r1", std::nullopt, a.area, {"only"}),
            (std::vector<std::string>{"only"}));
}
