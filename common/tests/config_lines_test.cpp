/*
 * Checks the steps between a configuration file and its list of lines: reading it as it stands,
 * joining continuation lines to their key, and indenting joined text again for writing. The later
 * tests tie the steps together: expanded text must read back and join to the same list, and joined
 * text must match what the configuration reader stores.
 */
#include "common/config_lines.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/config_table.hpp"
#include "common/configf.hpp"
#include "testing/support.hpp"

using namespace zvtest;

using Lines = std::vector<std::string>;

TEST(FileToList, LinesAsWritten) {
  TempDir dir;
  EXPECT_EQ(configf::file_to_list(dir / "missing"), Lines{});
  std::ofstream(dir / "empty");
  EXPECT_EQ(configf::file_to_list(dir / "empty"), Lines{});
  std::ofstream(dir / "f") << "[setup]\nkey a \\\n   continued\n\nlast";
  EXPECT_EQ(configf::file_to_list(dir / "f"),
            (Lines{"[setup]", "key a \\", "   continued", "", "last"}));
}

TEST(ExpandMultiLines, EveryLineBreakGetsNineBlanks) {
  EXPECT_EQ(configf::expand_multi_lines({}), Lines{});
  EXPECT_EQ(configf::expand_multi_lines({"a\nb", "plain", "x\n\ny"}),
            (Lines{"a\n         b", "plain", "x\n         \n         y"}));
}

TEST(CompressMultiLines, JoinsKeyLinesWithTheirContinuations) {
  Lines file = {"# head",         "   indented comment?",
                "[setup]",        "key first",
                "  second",       "    deeper",
                "  third",        "",
                "  orphan",       "cmd [system ls]",
                "  after system", "other val",
                "[env]",          "bare"};
  EXPECT_EQ(configf::compress_multi_lines({}), Lines{});
  // The first continuation sets the indentation to remove: two blanks go from each line after "key
  // first", so "    deeper" keeps two. The blank line ends the joining, which leaves "  orphan" as
  // it is, and the [system ls] line takes no continuation.
  EXPECT_EQ(
      configf::compress_multi_lines(file),
      (Lines{"# head", "   indented comment?", "[setup]", "key first\nsecond\n  deeper\nthird", "",
             "  orphan", "cmd [system ls]", "  after system", "other val", "[env]", "bare"}));
  // Written out expanded, the joined lines read back the same.
  TempDir dir;
  Lines joined = configf::compress_multi_lines(file);
  {
    // The stream closes at the end of this block; otherwise the read below could miss text still
    // in its buffer.
    std::ofstream out(dir / "written");
    for (const auto& l : configf::expand_multi_lines(joined)) out << l << "\n";
  }
  // Expanding puts nine blanks before "second" and eleven before "deeper"; taking nine away again
  // restores both.
  EXPECT_EQ(configf::compress_multi_lines(configf::file_to_list(dir / "written")), joined);
}

TEST(CompressMultiLines, JoinedTextEqualsWhatTheReaderStores) {
  TempDir dir;
  std::string path = dir / "testconfig";
  std::ofstream(path) << "[setup]\nscript line one\n\tline two\n\t  line three\n\tline four\n"
                         "single value\n[other]\nk v\n   more\n";
  auto table = configf::read_config(path, nullptr, configf::AllowSystem::no);
  ASSERT_TRUE(table);
  Lines joined = configf::compress_multi_lines(configf::file_to_list(path));
  ASSERT_EQ(joined.size(), 5u);
  EXPECT_EQ("script " + *configf::lookup(*table, "setup", "script"), joined[1]);
  EXPECT_EQ("k " + *configf::lookup(*table, "other", "k"), joined[4]);
}
