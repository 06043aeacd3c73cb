// Dot files under a home directory of the test's own, and the known areas
// kept in the dot file "areas".
#include "dashboard/panels/dotfiles.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using zv::Value;

// Points the home directory at a temporary one for the test's life.
struct Home {
  zvtest::TempDir tmp;
  // Initialised before the constructor's body runs, so it holds the value from before the change.
  // The destructor puts it back before the temporary directory is removed.
  std::optional<std::string> saved = common::home.get();
  Home() { common::home.set(tmp.str()); }
  ~Home() { common::home.set(saved); }
  std::string dot() const { return tmp / ".zelvar"; }
};

TEST(DotFiles, PathIsUnderTheHomeAndTheDirectoryIsMadeOnce) {
  Home home;
  // Pointing at a new home makes nothing; the directory appears with the first request for a path.
  EXPECT_FALSE(fs::exists(home.dot()));
  EXPECT_EQ(dcommon::get_dot_file_pathn("areas"), home.dot() + "/areas");
  ASSERT_TRUE(fs::is_directory(home.dot()));
  // This file would be lost if the second call made the directory anew.
  zvtest::write_file(home.dot() + "/keep", "x");
  EXPECT_EQ(dcommon::get_dot_file_pathn("areas"), home.dot() + "/areas");
  EXPECT_EQ(zvtest::read_file(home.dot() + "/keep"), "x");

  // Only a plain file name is accepted: names with a slash, the two directory names and the empty
  // name are refused.
  for (const char* bad : {"a/b", "..", ".", "", "/etc/passwd"})
    EXPECT_THROW(dcommon::get_dot_file_pathn(bad), std::runtime_error) << bad;
}

TEST(DotFiles, ValuesRoundTripAndLongOnesSpanIndentedLines) {
  Home home;
  const std::string f = dcommon::get_dot_file_pathn("data");
  // Covers what the written form has to escape (quotes, a backslash, a line break) and what must
  // keep its type: integers, a real, symbols and dotted pairs.
  const Value v = Value::list({
      Value::list({"a \"quoted\" text", "back\\slash", "two\nlines"}),
      Value(42),
      Value(-7),
      Value(2.5),
      Value::symbol("sym"),
      Value::dotted({"name"}, "/p/a"),
      Value::dotted({Value(1)}, Value::symbol("b")),
  });
  dcommon::write_dotfile(f, v);
  EXPECT_EQ(dcommon::read_dotfile(f), v);

  zv::ValueList areas;
  // Twenty pairs are too long for one line, so the list is written with one pair a line: the first
  // follows the opening bracket and the others are indented by two blanks.
  for (int i = 0; i < 20; ++i)
    areas.push_back(Value::dotted({"area" + std::to_string(i)}, "/p/" + std::to_string(i)));
  dcommon::write_dotfile(f, Value::list(areas));
  const auto lines = zvtest::split_lines(zvtest::read_file(f));
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "((\"area0\" . \"/p/0\")");
  EXPECT_EQ(lines[1], "  (\"area1\" . \"/p/1\")");
  EXPECT_EQ(dcommon::read_dotfile(f), Value::list(areas));
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.dot()), fs::directory_iterator()), 1);
}

TEST(DotFiles, MissingEmptyAndBrokenFiles) {
  Home home;
  const std::string f = dcommon::get_dot_file_pathn("areas");
  // A missing file, an empty one and one with only a comment all read as nil, so callers need no
  // check for existence.
  EXPECT_EQ(dcommon::read_dotfile(f), Value::nil());
  zvtest::write_file(f, "");
  EXPECT_EQ(dcommon::read_dotfile(f), Value::nil());
  zvtest::write_file(f, " ; only a comment\n");
  EXPECT_EQ(dcommon::read_dotfile(f), Value::nil());
  zvtest::write_file(f, "(unclosed");
  try {
    dcommon::read_dotfile(f);
    ADD_FAILURE() << "no error";
  } catch (const zv::ReadError& e) {
    // The message must name the file, as the parser's own complaint would not tell the user which
    // one to mend.
    EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
  }
  // Only the first value counts.
  zvtest::write_file(f, "(1 2) (3)");
  EXPECT_EQ(dcommon::read_dotfile(f), Value::list({1, 2}));
  // A path that exists but cannot be read as a file is an error and does not count as missing.
  EXPECT_THROW(dcommon::read_dotfile(home.dot()), std::runtime_error);
}

TEST(DotFiles, AFileIsReadAsDataNeverRun) {
  Home home;
  // If the text were run, touch would make x in the current directory, so that is set to a place
  // the checks below look at.
  zvtest::ScopedCwd cwd(home.tmp.str());
  const std::string f = dcommon::get_dot_file_pathn("areas");
  zvtest::write_file(f, "(system \"touch x\")");
  EXPECT_EQ(dcommon::read_dotfile(f), Value::list({Value::symbol("system"), "touch x"}));
  EXPECT_FALSE(fs::exists(home.tmp / "x"));
  EXPECT_FALSE(fs::exists(home.dot() + "/x"));
}

// A write that cannot be made keeps the old file; as root every directory
// is writable, so the check runs as an unprivileged user in a child.
TEST(DotFiles, AFailedWriteKeepsTheOldFile) {
  // The child reports through its returned string: empty for success, "skip: " and a reason, or
  // the text of the failure.
  const std::string failed = zvtest::in_child([]() -> std::string {
    // Comes before Home, so that the temporary directory belongs to the unprivileged user and can
    // be written by it.
    if (auto why = zvtest::drop_root_in_child(); !why.empty()) return "skip: " + why;
    Home home;
    const std::string f = dcommon::get_dot_file_pathn("areas");
    // Written while the directory still allows it. Mode 0555 then forbids new entries and renames
    // but not opening the existing file for writing, so a writer that overwrote the file in place
    // would not fail here.
    dcommon::write_dotfile(f, Value::list({"old"}));
    ::chmod(home.dot().c_str(), 0555);
    try {
      dcommon::write_dotfile(f, Value::list({"new"}));
      return "no error";
    } catch (const std::runtime_error& e) {
      // The error has to name the dot file itself, whichever step of the write failed.
      if (std::string(e.what()).find(f) == std::string::npos)
        return std::string("error does not name the file: ") + e.what();
    }
    ::chmod(home.dot().c_str(), 0755);
    if (dcommon::read_dotfile(f) != Value::list({"old"})) return "old file changed";
    return "";
  });
  if (failed.rfind("skip: ", 0) == 0) {
    // The offset 6 is the length of "skip: ", so only the reason is printed.
    std::printf("SKIPPED: %s\n", failed.c_str() + 6);
    GTEST_SKIP() << failed;
  }
  EXPECT_EQ(failed, "");
}

// Without HOME the account's own home directory is used.
TEST(DotFiles, WithoutHomeTheAccountsHomeIsUsed) {
  const std::string failed = zvtest::in_child([]() -> std::string {
    if (auto why = zvtest::drop_root_in_child(); !why.empty()) return "skip: " + why;
    const struct passwd* pw = ::getpwuid(::getuid());
    if (!pw) return "skip: no account entry";
    const std::string dir = std::string(pw->pw_dir) + "/.zelvar";
    // Goes on only where .zelvar neither exists nor can be made, so that the calls below leave
    // nothing in a real home directory.
    if (fs::exists(dir) || ::access(pw->pw_dir, W_OK) == 0)
      return "skip: the account's home is usable, and not the test's to change";
    // An unset and an empty home are treated alike: both must lead to the account's directory.
    for (const std::optional<std::string>& unset :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
      common::home.set(unset);
      try {
        dcommon::get_dot_file_pathn("areas");
        return "no error";
      } catch (const std::runtime_error& e) {
        // The account's home was tried: making its .zelvar failed.
        if (std::string(e.what()).find(dir) == std::string::npos)
          return std::string("error does not name ") + dir + ": " + e.what();
      }
    }
    return "";
  });
  if (failed.rfind("skip: ", 0) == 0) {
    std::printf("SKIPPED: %s\n", failed.c_str() + 6);
    GTEST_SKIP() << failed;
  }
  EXPECT_EQ(failed, "");
}

TEST(KnownAreas, ReadSkipsBadEntriesAndSaveReadsBack) {
  Home home;
  dcommon::areas_table areas;
  // An entry from before the call shows that a missing file leaves the table as it was rather than
  // clearing it.
  areas["x"].path = "/p/x";
  dcommon::read_areas_init_data(areas);  // no file: nothing changes
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas.at("x").path, "/p/x");
  areas.clear();

  // The 7 is not a pair and must be skipped without stopping the reading, as the entry after it
  // still counts. That entry names "a" again with another path.
  zvtest::write_file(home.dot() + "/areas",
                     "((\"a\" . \"/p/a\") (\"b\" . \"/p/b\") 7 (\"a\" . \"/p/a2\"))");
  {
    DebugLines log(1);
    dcommon::read_areas_init_data(areas);
    // Just one line is expected, so the repeated name is accepted without a warning.
    ASSERT_EQ(log.lines.size(), 1u) << log.all();
    EXPECT_TRUE(log.has("WARNING: skipping an entry of ")) << log.all();
    EXPECT_NE(log.lines[0].find(": 7"), std::string::npos) << log.all();
  }
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(dboard::data_get_area_path(areas.at("a")), "/p/a2");  // the later one
  EXPECT_EQ(dboard::data_get_area_path(areas.at("b")), "/p/b");
  EXPECT_TRUE(areas.at("a").updaters.empty());

  dcommon::dotfiles_save_areas(areas);
  // Starts empty, so whatever it holds afterwards has come from the saved file.
  dcommon::areas_table back;
  dcommon::read_areas_init_data(back);
  ASSERT_EQ(back.size(), 2u);
  for (const auto& [name, d] : areas) EXPECT_EQ(back.at(name).path, d.path) << name;
  // The list has one dotted pair per area, the name in a list of its own and the path as the tail,
  // with a before b.
  EXPECT_EQ(dcommon::data_get_areas(back),
            Value::list({Value::dotted({"a"}, "/p/a2"), Value::dotted({"b"}, "/p/b")}));
}

}  // namespace
