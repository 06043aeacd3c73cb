/*
 * Checks the config reader first on small files with known results, then on random files whose
 * tables must match those of a slow model built from the line patterns. Files are written to a
 * temporary directory, read under a chosen command mode and compared as ordered entries, because
 * setting a key again moves it to the end of its section. Tests that change the environment or the
 * working directory do so in a child process, so later tests do not see it. The verbosity level
 * and the capture of standard error are shared by the whole process, so the fixtures set and
 * restore them.
 */
#include "common/configf.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <system_error>

#include "common/config_write.hpp"
#include "common/debug.hpp"
#include "common/expand.hpp"
#include "platform/regex.hpp"
#include "testing/support.hpp"

using namespace zvtest;

using configf::AllowSystem;
using configf::ConfigTable;
using configf::ConfigValue;
using configf::EntryList;

namespace {

// The section as (key, display form) pairs: texts as they are, false as #f.
std::vector<std::pair<std::string, std::string>> entries(const ConfigTable& t,
                                                         const std::string& section) {
  // Deferred values are shown as a marker and not resolved, so comparing entries runs no command.
  // False and the text "#f" look alike in this form.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : configf::get_section(t, section))
    out.emplace_back(k, v.is_false() ? "#f" : v.is_text() ? v.text() : "<deferred>");
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Gives each test its own directory and a known verbosity. Because read() starts from a null
// table, two reads never share entries; tests that read into an existing table call read_config
// themselves.
class ConfigReader : public ::testing::Test {
 protected:
  void SetUp() override { debug::set_verbosity(1); }
  // Some tests change the level midway. TearDown also runs after a failed ASSERT, so the next test
  // still starts at level 1.
  void TearDown() override { debug::set_verbosity(1); }

  // The name may include directories, as in "sub/a.config", and the full path is returned for use
  // in read() or in another file's text.
  std::string file(const std::string& name, const std::string& text) {
    std::string p = dir / name;
    write_file(p, text);
    return p;
  }
  std::shared_ptr<ConfigTable> read(const std::string& path, AllowSystem mode = AllowSystem::no,
                                    const configf::ReadOptions& opts = {}) {
    return configf::read_config(path, nullptr, mode, opts);
  }

  TempDir dir;
};

}  // namespace

TEST_F(ConfigReader, LineKindsSectionsAndKeys) {
  auto t = read(file("a.config",
                     "# a comment\n"
                     "early 1\n"
                     "\n"
                     "[s1]\n"
                     "alone\n"
                     "blanks   \n"
                     "k  a  b  \n"
                     "dup first\n"
                     "other x\n"
                     "dup second\n"
                     "   # indented comment\n"
                     "[two words]\n"
                     "w 1\n"
                     "[include]\n"
                     "i 1\n"
                     "[configf:settings abc]\n"
                     "c 1\n"
                     "[]\n"
                     "dropped 1\n"
                     "[a]b]  \n"
                     "x y\n"));
  ASSERT_TRUE(t);
  // Lines before any header belong to the section "default".
  EXPECT_EQ(entries(*t, "default"), (Pairs{{"early", "1"}}));
  // A key with nothing after it is false, while a key followed only by blanks has the empty text.
  // The blanks between key and value are dropped, but those inside and after the value stay. The
  // second "dup" removes the first and goes to the end, after "other".
  EXPECT_EQ(
      entries(*t, "s1"),
      (Pairs{{"alone", "#f"}, {"blanks", ""}, {"k", "a  b  "}, {"other", "x"}, {"dup", "second"}}));
  EXPECT_EQ(entries(*t, "two words"), (Pairs{{"w", "1"}}));
  // An include or settings line without its argument is not that form and falls through to being
  // an ordinary section header.
  EXPECT_EQ(entries(*t, "include"), (Pairs{{"i", "1"}}));
  EXPECT_EQ(entries(*t, "configf:settings abc"), (Pairs{{"c", "1"}}));
  // The name runs to the last closing bracket, and blanks after that bracket are ignored.
  EXPECT_EQ(entries(*t, "a]b"), (Pairs{{"x", "y"}}));
  // Entries under "[]" are read but their section is not in the finished table.
  EXPECT_FALSE(t->has_section(""));
  // A header alone creates nothing.
  auto t2 = read(file("b.config", "[empty]\n[full]\nk v\n"));
  EXPECT_FALSE(t2->has_section("empty"));
  EXPECT_TRUE(t2->has_section("full"));
}

TEST_F(ConfigReader, MissingAndEmptyFiles) {
  // A missing file gives null and leaves a table passed in untouched, so the caller can tell it
  // from an empty file, which gives a table.
  auto given = std::make_shared<ConfigTable>();
  given->set("s", "k", "v");
  ConfigTable before = *given;
  EXPECT_EQ(configf::read_config(dir / "nope.config", given, AllowSystem::no), nullptr);
  EXPECT_EQ(*given, before);
  EXPECT_EQ(read(dir / "nope.config"), nullptr);

  auto t = read(file("empty.config", ""));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
  auto same = configf::read_config(file("e2.config", ""), given, AllowSystem::no);
  // When a table is passed in, the same object is returned, not a copy.
  EXPECT_EQ(same, given);
  EXPECT_EQ(*given, before);
  // Something that exists but cannot be read is the caller's error.
  std::filesystem::create_directories(dir / "adir");
  EXPECT_THROW(read(dir / "adir"), std::system_error);
}

TEST_F(ConfigReader, AHeaderWithoutItsClosingBracketIsReported) {
  // The broken headers are the fifth and ninth lines, counted from one with blank and comment
  // lines included. The bracket in the comment must not be reported, nor the blank after
  // "[items]".
  const std::string path =
      file("t.config", "[requirements]\nwaiton a\n\n# [not a header\n[ezsteps\ns1 false\n"
                       "[items] \nX 1\n[include nowhere\n");
  testing::internal::CaptureStderr();
  auto t = read(path);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->problems(), (std::vector<std::string>{
                               path + ":5: section header without a closing ]",
                               path + ":9: section header without a closing ]"}));
  EXPECT_NE(err.find("WARNING: " + path + ":5: section header without a closing ]\n"),
            std::string::npos)
      << err;
  // The broken line is no key; the lines after it stay where they were.
  EXPECT_EQ(entries(*t, "requirements"), (Pairs{{"waiton", "a"}, {"s1", "false"}}));
  EXPECT_EQ(entries(*t, "items"), (Pairs{{"X", "1"}}));
  EXPECT_TRUE(read(file("good.config", "[a]\nk v\n"))->problems().empty());
}

TEST_F(ConfigReader, MissingFileIsReportedAtLevelOne) {
  testing::internal::CaptureStderr();
  read(dir / "nope.config");
  std::string err = testing::internal::GetCapturedStderr();
  // Only the start of the message is compared, since the current path that follows depends on
  // where the test runs.
  EXPECT_NE(err.find("INFO: (1) read-config - file not found " + (dir / "nope.config") +
                     " current path: "),
            std::string::npos)
      << err;
  debug::set_verbosity(0);
  testing::internal::CaptureStderr();
  read(dir / "nope.config");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigReader, StartingSectionAndSectionFilter) {
  std::string p = file("a.config",
                       "before 1\n"
                       "[keep]\n"
                       "k 1\n"
                       "[drop]\n"
                       "d 1\n"
                       "[]\n"
                       "e 1\n"
                       "[keep]\n"
                       "k2 2\n");
  configf::ReadOptions opts;
  // Names the section for lines above the first header. Such lines are kept even though "start" is
  // not in the filter list.
  opts.curr_section = "start";
  opts.sections = std::vector<std::string>{"keep"};
  auto t = read(p, AllowSystem::no, opts);
  ASSERT_TRUE(t);
  EXPECT_EQ(entries(*t, "start"), (Pairs{{"before", "1"}}));
  EXPECT_EQ(entries(*t, "keep"), (Pairs{{"k", "1"}, {"k2", "2"}}));
  // Two sections exactly: neither "drop" nor the one with the empty name got in, and both "keep"
  // blocks went into one.
  EXPECT_EQ(t->section_names().size(), 2u);
}

TEST_F(ConfigReader, ContinuationLines) {
  // A continuation needs a key line, or another continuation, directly before it. A comment, a
  // blank line, a [system] line or a header ends the value, and indented lines after that are
  // skipped.
  auto t = read(file("a.config",
                     "[s]\n"
                     "k a\n"
                     "   b\n"
                     "     c\n"
                     "  d\n"
                     "alone\n"
                     "  x\n"
                     "after-comment 1\n"
                     "# c\n"
                     "  skipped\n"
                     "after-blank 1\n"
                     "\n"
                     "  skipped\n"
                     "sys [system echo hi]\n"
                     "  skipped\n"
                     "[t]\n"
                     "  skipped in new section\n"),
                AllowSystem::return_string);
  ASSERT_TRUE(t);
  // The first continuation of "k" sets the base indent of three blanks. The line with five keeps
  // two of them, and the line with two does not contain the base, so it keeps both of its own.
  // "alone" was false, which turns into the text "#f" once a line is added.
  EXPECT_EQ(entries(*t, "s"), (Pairs{{"k", "a\nb\n  c\n  d"},
                                     {"alone", "#f\nx"},
                                     {"after-comment", "1"},
                                     {"after-blank", "1"},
                                     {"sys", "echo hi"}}))
      << "a continuation moves its key to the end";
  // The only line below "[t]" is a continuation without a key, so the section is never created.
  EXPECT_FALSE(t->has_section("t"));
  // The same file read with commands forbidden leaves the [system] key unset.
  auto t2 = read(dir / "a.config", AllowSystem::no);
  EXPECT_FALSE(t2->get("s", "sys"));
}

TEST_F(ConfigReader, BackslashJoinsLines) {
  auto t = read(file("a.config",
                     "[s]\n"
                     "a x \\\n"
                     "b\n"
                     "k v\\\n"
                     "   w\n"
                     "m 1\\\n"
                     "2\\\n"
                     "3\n"
                     "last end\\"));
  ASSERT_TRUE(t);
  // The backslash goes and the next line is added with its leading blanks, hence "v   w". A joined
  // line that ends in a backslash again takes in another, as "m" does, and one at the end of the
  // file is just dropped.
  EXPECT_EQ(entries(*t, "s"), (Pairs{{"a", "x b"}, {"k", "v   w"}, {"m", "123"}, {"last", "end"}}));
}

TEST_F(ConfigReader, ReadLineFromAStream) {
  ConfigTable ht;
  configf::Settings settings;
  // The first call joins two physical lines and drops the carriage return but keeps the trailing
  // blanks. In the second, the final backslash has no line to join; it is removed before trimming,
  // leaving "three".
  std::istringstream in("one\\\n two  \r\nthree  \\");
  EXPECT_EQ(configf::read_line(in, ht, AllowSystem::no, settings), "one two  ");
  settings["trim-trailing-spaces"] = "yes";
  EXPECT_EQ(configf::read_line(in, ht, AllowSystem::no, settings), "three");
  // The end of input is nullopt, which differs from an empty line.
  EXPECT_EQ(configf::read_line(in, ht, AllowSystem::no, settings), std::nullopt);
}

TEST_F(ConfigReader, TrimSettingFlowsOutOfIncludes) {
  // The include holds nothing but the setting, so any trimming seen after it must come from
  // settings shared between the two files.
  file("inc/trim.config", "[configf:settings trim-trailing-spaces yes]\n");
  auto t = read(file("a.config",
                     "[s]\n"
                     "before v  \n"
                     "[include inc/trim.config]\n"
                     "after v  \n"
                     "blank   \n"
                     "[configf:settings trim-trailing-spaces no]\n"
                     "off v  \n"
                     "[configf:settings other]\n"
                     "in-section 1\n"));
  ASSERT_TRUE(t);
  // "blank" is false here and not empty text, because its blanks are trimmed before the line is
  // recognised.
  EXPECT_EQ(entries(*t, "s"),
            (Pairs{{"before", "v  "}, {"after", "v"}, {"blank", "#f"}, {"off", "v  "}}));
  EXPECT_EQ(entries(*t, "configf:settings other"), (Pairs{{"in-section", "1"}}));
  // A settings table handed in is the one the read fills.
  configf::Settings settings;
  configf::ReadOptions opts;
  opts.settings = &settings;
  read(dir / "a.config", AllowSystem::no, opts);
  // The include sets "yes" and the main file later sets "no"; the caller's table holds the last
  // value.
  EXPECT_EQ(settings["trim-trailing-spaces"], "no");
}

TEST_F(ConfigReader, IncludesFollowTheIncludingFileAndItsSection) {
  // The nested include is named relative to sub/, so the reader has to resolve each path against
  // the file that contains it, not the first file read.
  file("sub/a.config",
       "inner-first 1\n"
       "[elsewhere]\n"
       "e 1\n"
       "[include deeper/b.config]\n");
  file("sub/deeper/b.config", "deep 1\n");
  file("abs.config", "absolute 1\n");
  std::string main = file("main.config",
                          "[s]\n"
                          "k 1\n"
                          "[include sub/a.config]\n"
                          "back 1\n"
                          "[include " +
                              (dir / "abs.config") +
                              "]\n"
                              "[include missing.config]\n"
                              "end 1\n");
  // The note about a missing include appears at level 2; the second read below shows that level 1
  // is silent.
  debug::set_verbosity(2);
  testing::internal::CaptureStderr();
  auto t = read(main);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t);
  // An included file starts in the section of the file including it, so "inner-first" lands in
  // "s". Its own change to "elsewhere" ends with it, and "back" is in "s" again.
  EXPECT_EQ(
      entries(*t, "s"),
      (Pairs{{"k", "1"}, {"inner-first", "1"}, {"back", "1"}, {"absolute", "1"}, {"end", "1"}}));
  // "deep" comes from a file that has no header and takes the section current at its include line.
  EXPECT_EQ(entries(*t, "elsewhere"), (Pairs{{"e", "1"}, {"deep", "1"}}));
  EXPECT_NE(err.find("INFO: include file missing.config not found (called from " + main +
                     ")\n        " + (dir / "missing.config") + "\n"),
            std::string::npos)
      << err;
  debug::set_verbosity(1);
  testing::internal::CaptureStderr();
  read(main);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigReader, IncludeRelativeToAFileGivenWithoutDirectory) {
  file("sub/a.config", "from-sub 1\n");
  file("main.config", "[include sub/a.config]\n");
  std::string d = dir.path.string();
  // The statement runs in a child process, so its change of directory does not reach the other
  // tests. Exit code 2 means chdir failed, 3 that the included key was not found.
  EXPECT_EXIT(
      {
        if (::chdir(d.c_str()) != 0) ::_exit(2);
        auto t = configf::read_config("main.config", nullptr, AllowSystem::no);
        ::_exit(t && t->get("default", "from-sub") ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ConfigReader, IncludeCycleEndsWithAnError) {
  // b.config includes both its includer and itself, which covers a cycle through two files and one
  // within a single file.
  file("a.config", "[s]\na 1\n[include b.config]\nafter-b 1\n");
  file("b.config", "b 1\n[include a.config]\n[include b.config]\nafter-cycle 1\n");
  testing::internal::CaptureStderr();
  auto t = read(dir / "a.config");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t);
  // Only the include line that closes the cycle is refused. Reading goes on behind it, so
  // "after-cycle" is there, ahead of "after-b" from the outer file.
  EXPECT_EQ(entries(*t, "s"),
            (Pairs{{"a", "1"}, {"b", "1"}, {"after-cycle", "1"}, {"after-b", "1"}}));
  EXPECT_NE(err.find("ERROR: include file a.config"), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR: include file b.config"), std::string::npos) << err;
  // The same file included twice in a row is no cycle.
  file("plain.config", "p 1\n");
  // A file counts as open only while it is being read, so a second include after the first has
  // ended is allowed. It sets "p" again, which leaves one entry.
  file("twice.config", "[include plain.config]\n[include plain.config]\n");
  testing::internal::CaptureStderr();
  auto twice = read(dir / "twice.config");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(entries(*twice, "default"), (Pairs{{"p", "1"}}));
}

TEST_F(ConfigReader, SystemValuesInEachMode) {
  // The "count" command appends a line to this file and then counts its lines, so its value tells
  // how often it has run.
  std::string marker = dir / "ran";
  std::string p = file("a.config",
                       "[s]\n"
                       "two [system echo a; echo b  ]\n"
                       "none [system true]\n"
                       "count [system echo x >> " +
                           marker + "; wc -l < " + marker + "]\n");
  auto yes = read(p, AllowSystem::yes);
  // Output lines are joined by one blank, and a command that prints nothing gives empty text, not
  // false.
  EXPECT_EQ(entries(*yes, "s"), (Pairs{{"two", "a b"}, {"none", ""}, {"count", "1"}}));

  auto str = read(p, AllowSystem::return_string);
  // The command text is returned as written, including the blanks before the closing bracket.
  EXPECT_EQ(entries(*str, "s"), (Pairs{{"two", "echo a; echo b  "},
                                       {"none", "true"},
                                       {"count", "echo x >> " + marker + "; wc -l < " + marker}}));

  // Every key in the section is a command, so with commands forbidden nothing is set and the
  // section does not exist.
  EXPECT_TRUE(read(p, AllowSystem::no)->section("s") == nullptr);

  // The run in the first mode left the marker behind. Removing it restarts the count at 1 and
  // gives the check that nothing has run its meaning.
  std::filesystem::remove(marker);
  auto procs = read(p, AllowSystem::return_procs);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing runs while reading";
  auto count = procs->get("s", "count");
  ASSERT_TRUE(count && count->is_deferred());
  EXPECT_EQ(count->resolve(), "1");
  EXPECT_EQ(count->resolve(), "2") << "a deferred value runs again at each call";
  // lookup resolves a deferred value, so its callers get the text in this mode too.
  EXPECT_EQ(configf::lookup(*procs, "s", "two"), "a b");
}

TEST(ConfigReaderFatal, FailingSystemCommandEndsTheProcess) {
  TempDir dir;
  std::string p = dir / "a.config";
  write_file(p, "[s]\nk [system echo out; exit 3]\n");
  // 768 is the wait status and not the exit code: exit 3 is held in the high byte, and 3 * 256 =
  // 768.
  const std::string line =
      "ERROR: problem with k [system echo out; exit 3], return code 768 output: ((out) 768)";
  // catch_fatal reports the end of the process as a result with status, message and standard
  // error, so the test itself goes on.
  auto r = catch_fatal([&] { configf::read_config(p, nullptr, AllowSystem::yes); });
  EXPECT_TRUE(r.thrown);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.what, line);
  EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
  // A deferred value fails where it is looked up, on the caller's thread.
  auto t = configf::read_config(p, nullptr, AllowSystem::return_procs);
  ASSERT_TRUE(t);
  auto deferred = catch_fatal([&] { configf::lookup(*t, "s", "k"); });
  EXPECT_TRUE(deferred.thrown);
  EXPECT_EQ(deferred.status, 1);
  EXPECT_EQ(deferred.what, line);
}

TEST(ConfigReaderDeath, EnvironmentSectionsAreExpandedAndExported) {
  TempDir dir;
  std::string p = dir / "a.config";
  // The pattern "env-override" matches a part of the first section's name but not "plain", so the
  // same kind of line is treated in both ways within one file.
  write_file(p,
             "[pre-launch-env-overrides]\n"
             "ZVT_PATH2 $HOME/bin\n"
             "ZVT_ALONE\n"
             "ZVT_MULTI 'a  b'\n"
             "  $HOME not expanded\n"
             "[plain]\n"
             "ZVT_PLAIN $HOME\n");
  // Environment changes stay in the child process. HOME is fixed so that the expansion is known,
  // and ZVT_PLAIN is cleared so that an inherited value cannot pass for an exported one.
  EXPECT_EXIT(
      {
        ::setenv("HOME", "/home/zv-test", 1);
        ::unsetenv("ZVT_PLAIN");
        configf::ReadOptions opts;
        opts.environ_patt = "env-override";
        auto t = configf::read_config(p, nullptr, AllowSystem::no, opts);
        auto env = [](const char* n) {
          const char* v = std::getenv(n);
          // Keeps a variable that was never exported apart from one exported as empty text, which
          // is what "ZVT_ALONE" becomes.
          return v ? std::string(v) : std::string("<unset>");
        };
        std::string got = env("ZVT_PATH2") + "|" + env("ZVT_ALONE") + "|" + env("ZVT_MULTI") + "|" +
                          env("ZVT_PLAIN") + "|" +
                          *configf::lookup(*t, "pre-launch-env-overrides", "ZVT_MULTI") + "|" +
                          *configf::lookup(*t, "plain", "ZVT_PLAIN");
        std::string want = "/home/zv-test/bin||a  b|<unset>|a  b\n$HOME not expanded|$HOME";
        if (got != want) {
          // Printed to standard error, which the test framework shows when the exit code is wrong.
          std::fprintf(stderr, "got %s\n", got.c_str());
          ::_exit(3);
        }
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ConfigReader, EarlierSectionListsStayUnchanged) {
  auto t = read(file("a.config", "[s]\na 1\nb 2\n"));
  // Holds the section's list across a second read into the same table. That read must put a new
  // list in the table and not edit this one, or holders would see entries change under them.
  auto held = t->section("s");
  configf::read_config(file("b.config", "[s]\na 3\nc 4\n"), t, AllowSystem::no);
  EXPECT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].second, ConfigValue("1"));
  // "a" is set again and moves behind "b"; "c" is new and follows it.
  EXPECT_EQ(entries(*t, "s"), (Pairs{{"b", "2"}, {"a", "3"}, {"c", "4"}}));
}

TEST(AssocSafeAdd, ReplacesEveryEntryOfTheKeyAtTheEnd) {
  EntryList l{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EntryList out = config::assoc_safe_add(l, "a", "9");
  // Both entries for "a" are removed and one is added at the end, while the list passed in keeps
  // its three.
  EXPECT_EQ(out, (EntryList{{"b", "2"}, {"a", "9"}}));
  EXPECT_EQ(l.size(), 3u);
  EXPECT_EQ(config::assoc_safe_add({}, "k", ConfigValue()), (EntryList{{"k", ConfigValue()}}));
}

TEST(EvalStringInEnvironment, FirstLineOfTheShellsEcho) {
  // The shell collapses blanks outside the quotes, keeps those inside, and works out the sum.
  EXPECT_EQ(config::eval_string_in_environment("a   'b  c' \"$((1+2))\""), "a b  c 3");
  // To the shell, "#" at the start of a word begins a comment, so echo prints an empty line.
  EXPECT_EQ(config::eval_string_in_environment("#f"), "");
  // The text is not quoted for the shell, so the semicolon starts a second command; only the first
  // line of the output is kept.
  EXPECT_EQ(config::eval_string_in_environment("x; echo y"), "x");
}

TEST_F(ConfigReader, InlineFormsAreExpandedBeforeTheLineIsClassified) {
  std::string marker = dir / "comment-ran";
  file("inc.config", "from-include 1\n");
  // Forms appear in a comment, a header, values, a command and an include, so each kind of line
  // shows that expansion comes first. The last lines use commands with two lines of output to put
  // a line break into the middle of a line.
  std::string p = file("a.config", "# #{shell touch " + marker +
                                       "}\n"
                                       "[#{scheme (string-append \"s\" \"1\")}]\n"
                                       "a 1\n"
                                       "b #{get s1 a}/x\n"
                                       "c #{get s1 later}\n"
                                       "later 2\n"
                                       "sys [system echo #{scheme (+ 1 2)}]\n"
                                       "[include #{scheme \"inc.config\"}]\n"
                                       "two #{shell echo a; echo b}\n"
                                       "  #{shell echo c; echo d}\n"
                                       "after 1\n"
                                       "broken #{shell echo; echo v}\n");
  testing::internal::CaptureStderr();
  auto t = read(p, AllowSystem::yes);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "a comment line is expanded too";
  // A line break from an expansion: the patterns decide, so "broken"
  // still reads as a key line (its whitespace holds the break).
  EXPECT_EQ(entries(*t, "s1"), (Pairs{{"a", "1"},
                                      {"b", "1/x"},
                                      {"c", "#f"},
                                      {"later", "2"},
                                      {"sys", "3"},
                                      {"from-include", "1"},
                                      {"after", "1"},
                                      {"broken", "v"}}));
  // Expanded, this line is "two a", a break and "b", which fits no line kind. It is reported and
  // sets no key.
  EXPECT_NE(err.find("ERROR: problem parsing " + p + ",\n   \"two a\nb\"\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("ERROR: problem parsing " + p + ",\n   \"  c\nd\"\n"), std::string::npos)
      << err;
}

TEST_F(ConfigReader, InlineFormsFollowTheCommandMode) {
  std::string p = file("a.config",
                       "[s]\n"
                       "sh #{shell echo x}\n"
                       "env #{scheme (+ 1 1)}\n");
  auto no = read(p, AllowSystem::no);
  // With commands forbidden the shell form stays in the text in a marked shape, while the scheme
  // form is still evaluated.
  EXPECT_EQ(entries(*no, "s"), (Pairs{{"sh", "#{(shell) echo x}"}, {"env", "2"}}));
  auto procs = read(p, AllowSystem::return_procs);
  // Inline shell forms run during the read even in this mode; unlike [system] values they are not
  // deferred.
  EXPECT_EQ(entries(*procs, "s"), (Pairs{{"sh", "x"}, {"env", "2"}}));
  auto str = read(p, AllowSystem::return_string);
  // In this mode neither form is evaluated, and both stay as written.
  EXPECT_EQ(entries(*str, "s"), (Pairs{{"sh", "#{shell echo x}"}, {"env", "#{scheme (+ 1 1)}"}}));
}

// The reader recognises its common line kinds by hand for speed. These tests
// hold it to the line patterns themselves: random files are read by the
// reader and by a plain model that tries every pattern in order, and the
// tables must agree. Lines into which an inline form put a line break go
// through the same comparison.
using configf::AllowSystem;
using configf::ConfigTable;
using configf::ConfigValue;
using zv::regex::Pattern;
using zvtest::TempDir;

namespace {

// Text values are put in angle brackets and false is a bare #f, so the two cannot be confused.
// Sections and keys appear in table order, which makes a difference in order count as a
// disagreement. Callers read with commands forbidden, so no deferred value has to be shown.
std::string dump(const ConfigTable& t) {
  std::string s;
  for (const auto& name : t.section_names()) {
    s += "[" + name + "]\n";
    for (const auto& [k, v] : configf::get_section(t, name))
      s += "  <" + k + "> = " + (v.is_false() ? std::string("#f") : "<" + v.text() + ">") + "\n";
  }
  return s;
}

// The reader as a list of patterns tried in order, nothing recognised by
// hand. Only what these tests generate is modelled: no includes that exist,
// no environment sections, commands not allowed.
ConfigTable model_read(const std::string& data) {
  const Pattern comment = Pattern::get(configf::comment_rx);
  const Pattern blank = Pattern::get(configf::blank_l_rx);
  const Pattern setting = Pattern::get(configf::settings);
  const Pattern include = Pattern::get(configf::include_rx);
  const Pattern section = Pattern::get(configf::section_rx);
  const Pattern key_sys = Pattern::get(configf::key_sys_pr);
  const Pattern key_val = Pattern::get(configf::key_val_pr);
  const Pattern cont = Pattern::get(configf::cont_ln_rx);
  const Pattern trailing = Pattern::get(R"(\s+$)");

  std::vector<std::string> physical;
  // A newline at the end of the data adds no empty last line, and a last line without one still
  // counts. One carriage return before the break is dropped: "a\r\nb" gives "a" and "b". Checking
  // end > pos keeps an empty line from looking at the character before it.
  for (std::size_t pos = 0; pos < data.size();) {
    std::size_t nl = data.find('\n', pos);
    std::size_t end = nl == std::string::npos ? data.size() : nl;
    std::size_t stop = end > pos && data[end - 1] == '\r' ? end - 1 : end;
    physical.push_back(data.substr(pos, stop - pos));
    pos = end + 1;
  }

  ConfigTable t;
  std::string current = "default";
  // "var" is the key that a continuation would extend, and "lead" the indent of its first
  // continuation. Both are empty when no value is open.
  std::optional<std::string> var, lead;
  std::map<std::string, std::string> settings;
  auto reset = [&] {
    var.reset();
    lead.reset();
  };
  for (std::size_t i = 0; i < physical.size(); ++i) {
    std::string line = physical[i];
    // The end is tested again after each join, so a run of backslash lines becomes one. On the
    // last line the backslash is simply dropped.
    while (!line.empty() && line.back() == '\\') {
      line.pop_back();
      if (i + 1 == physical.size()) break;
      line += physical[++i];
    }
    // Inline forms are expanded by the library's own function, so the comparison tests what
    // becomes of the expanded line and not the expansion itself.
    line = configf::process_line(line, t, false);
    auto trim = settings.find("trim-trailing-spaces");
    // Any value other than "no" turns trimming on, and it must happen before matching, since it
    // decides between a false value and an empty one.
    if (trim != settings.end() && trim->second != "no") line = trailing.replace(line, "", false);

    // The order of these tests matters. Settings and include lines also look like section headers,
    // and a [system] line also looks like a key with a value, so the narrower pattern has to come
    // first.
    if (comment.matches(line) || blank.matches(line)) {
      reset();
    } else if (auto m = setting.match(line)) {
      settings[m->str(1)] = m->str(2);
      reset();
    } else if (include.matches(line)) {
      // The generated includes name a file that does not exist, so all that remains of such a line
      // is that it ends an open value.
      reset();
    } else if (auto m = section.match(line)) {
      current = m->str(1);
      reset();
    } else if (line[0] == '[') {
      // A broken section header is reported and passed over.
      reset();
    } else if (key_sys.matches(line)) {
      // Commands are not allowed, so no key is set, but a continuation below must not attach to
      // the key before.
      reset();
    } else if (auto m = key_val.match(line)) {
      // Group 3 is absent for a bare key, which gives false, and present but empty when only
      // blanks follow the key.
      t.set(current, m->str(1), m->groups[3] ? ConfigValue(*m->groups[3]) : ConfigValue());
      var = m->str(1);
      lead.reset();
    } else if (auto m = cont.match(line)) {
      if (!var) continue;
      // A key without text continues from "#f", so "k" followed by an indented "x" becomes "#f", a
      // break and "x".
      std::string value = configf::lookup(t, current, *var).value_or("#f") + "\n";
      // The first continuation adds no indent, because "lead" is still unset. Later ones add what
      // is left after removing it: with a lead of three blanks, five leave two. A shorter indent
      // does not match and is added whole.
      if (lead) value += Pattern::get(*lead).replace(m->str(1), "", false);
      value += m->str(2);
      // Setting the value again moves the key to the end of its section, which the dump makes
      // visible.
      t.set(current, *var, ConfigValue(value));
      // Set once per value: later lines are measured against the first continuation, not the one
      // just before them.
      if (!lead) lead = m->str(1);
    } else {
      reset();
    }
  }
  t.remove_section("");
  return t;
}

// Pieces of lines: blanks, brackets, the words the patterns look for, and
// inline forms that put line breaks and tabs into a line.
const std::vector<std::string> pieces = {" ",
                                         " ",
                                         "\t",
                                         "#",
                                         "[",
                                         "]",
                                         "k",
                                         "v",
                                         "\\",
                                         "\r",
                                         "x y",
                                         "echo",
                                         "[system ",
                                         "yes",
                                         "no",
                                         "trim-trailing-spaces ",
                                         "[configf:settings ",
                                         "[include nowhere",
                                         "#{scheme \"\\n\"}",
                                         "#{scheme \"\\n  w\"}",
                                         "#{scheme \"\\t\"}",
                                         "#{scheme \" \"}"};

// Makes one to eight lines of up to six pieces each. The last line ends without a newline about
// half the time, so both file endings occur.
std::string random_file(std::mt19937& rng) {
  std::uniform_int_distribution<int> lines(1, 8), count(0, 6),
      piece(0, static_cast<int>(pieces.size()) - 1);
  std::string s;
  int n = lines(rng);
  for (int i = 0; i < n; ++i) {
    int k = count(rng);
    for (int j = 0; j < k; ++j) s += pieces[static_cast<std::size_t>(piece(rng))];
    if (i + 1 < n || rng() % 2) s += "\n";
  }
  return s;
}

// Each test reads many files whose complaints would flood the output, so standard error is
// captured for the whole test. Google Test allows one such capture at a time, so a test using this
// fixture must not start its own.
class ReaderAgainstPatterns : public ::testing::Test {
 protected:
  // Unparsable lines are expected here; level 0 cannot be silenced, so
  // standard error is captured and dropped.
  void SetUp() override {
    debug::set_verbosity(0);
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStderr();
    debug::set_verbosity(1);
  }
  // A fresh file each time: rewriting one file in place costs a disk flush.
  std::string put(const std::string& data) {
    std::string p = dir / ("f" + std::to_string(++serial_) + ".config");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  TempDir dir;

 private:
  int serial_ = 0;
};

}  // namespace

TEST_F(ReaderAgainstPatterns, LineKindsAgreeWithTheLinePatterns) {
  // The fixed seed gives the same files on every run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(20261221);
  int disagreements = 0;
  // Stops after three disagreements, since a single fault in the reader could otherwise print a
  // report for hundreds of files.
  for (int round = 0; round < 1500 && disagreements < 3; ++round) {
    std::string data = random_file(rng);
    std::string path = put(data);
    auto read = configf::read_config(path, nullptr, AllowSystem::no);
    ASSERT_TRUE(read);
    // The reader gets the file and the model the same bytes from memory, so both start from
    // identical data.
    std::string got = dump(*read), want = dump(model_read(data));
    std::filesystem::remove(path);
    if (got != want) {
      ++disagreements;
      ADD_FAILURE() << "file " << ::testing::PrintToString(data) << "\nreader:\n"
                    << got << "patterns:\n"
                    << want;
    }
  }
}

// A table read from a file and written back over it reads back the same,
// and writing it again changes nothing.
TEST_F(ReaderAgainstPatterns, WrittenBackFileReadsAsTheSameTable) {
  // Mixes repeated headers, keys with no value, blanks only or text, and continuations of
  // different indents, so that values are extended, replaced and cut off in many orders.
  const std::vector<std::string> lines = {"[s]", "[t]", "# note", "",        "k a",
                                          "k",   "k  ", "j b c",  "   x",    "     y",
                                          "  z", "\tw", "m b  ",  "[u v]  ", "n  a  b"};
  std::mt19937 rng(4711);
  int failures = 0;
  for (int round = 0; round < 600 && failures < 3; ++round) {
    std::string data;
    int n = 1 + static_cast<int>(rng() % 9);
    // Lines are picked straight from the generator without a distribution, so the chosen files do
    // not depend on the standard library.
    for (int i = 0; i < n; ++i) data += lines[rng() % lines.size()] + "\n";
    std::string path = put(data);
    auto first = configf::read_config(path, nullptr, AllowSystem::no);
    configf::write_config(*first, path);
    auto second = configf::read_config(path, nullptr, AllowSystem::no);
    // Must be read before the second write, which goes over the same file.
    std::string written = zvtest::read_file(path);
    configf::write_config(*second, path);
    std::string again = zvtest::read_file(path);
    std::filesystem::remove(path);
    // The dumps show that nothing was lost or reordered, and the texts that the first write
    // already reached a stable form.
    if (dump(*first) != dump(*second) || written != again) {
      ++failures;
      ADD_FAILURE() << "file " << ::testing::PrintToString(data) << "\nwritten "
                    << ::testing::PrintToString(written) << "\nagain "
                    << ::testing::PrintToString(again) << "\nfirst:\n"
                    << dump(*first) << "second:\n"
                    << dump(*second);
    }
  }
}
