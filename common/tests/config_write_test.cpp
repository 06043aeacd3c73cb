/*
 * Writes configuration tables out in two forms and checks what comes back. Written over an
 * existing config file, a table keeps the file's comments, blank lines and line order, and entries
 * the file lacks go at its end. Written as a nested list, it must read back with the same sections
 * and keys in the same order. Most tests build a table, write it into a temporary directory,
 * compare exact text and then read the result again.
 */
#include "common/config_write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/configf.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

// The continuation lines have different depths on purpose. The first one's three blanks are taken
// as the base, so the five blanks of the next leave two in the value; written at nine blanks, that
// line comes out with eleven.
const std::string sample =
    "# area settings\n"
    "[setup]\n"
    "linktree /tmp/lt\n"
    "  # an indented comment\n"
    "\n"
    "executable zelvar\n"
    "script first line\n"
    "   second line\n"
    "     indented more\n"
    "flag\n"
    "\n"
    "[disks]\n"
    "disk0 /a\n";

// The sample as written back: continuation lines indented by nine blanks.
const std::string sample_back =
    "# area settings\n"
    "[setup]\n"
    "linktree /tmp/lt\n"
    "  # an indented comment\n"
    "\n"
    "executable zelvar\n"
    "script first line\n"
    "         second line\n"
    "           indented more\n"
    "flag\n"
    "\n"
    "[disks]\n"
    "disk0 /a\n";

std::shared_ptr<configf::ConfigTable> read(const std::string& path) {
  return configf::read_config(path, nullptr, configf::AllowSystem::no);
}

// Same sections in the same order, each with the same entries in order.
void expect_same_table(const configf::ConfigTable& a, const configf::ConfigTable& b) {
  // A failed ASSERT leaves this helper but not the calling test; stopping here keeps the loop from
  // comparing sections that only one table has.
  ASSERT_EQ(a.section_names(), b.section_names());
  for (const auto& s : a.section_names())
    EXPECT_EQ(configf::get_section(a, s), configf::get_section(b, s)) << s;
}

// The same values, whatever the order (a rewritten file keeps its own).
void expect_same_values(const configf::ConfigTable& a, const configf::ConfigTable& b) {
  // The argument is taken by value, so sorting works on a copy.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  ASSERT_EQ(sorted(a.section_names()), sorted(b.section_names()));
  for (const auto& s : a.section_names()) {
    ASSERT_EQ(sorted(configf::section_vars(a, s)), sorted(configf::section_vars(b, s))) << s;
    for (const auto& k : configf::section_vars(a, s))
      EXPECT_EQ(configf::lookup(a, s, k), configf::lookup(b, s, k)) << s << " " << k;
  }
}

}  // namespace

TEST(WriteConfig, KeepsTheFileAndChangesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    // A plain function pointer, so a change can be a lambda only if it captures nothing.
    void (*change)(configf::ConfigTable&);
    // Passed to write_config as the section names whose new entries are to be appended first, in
    // this order.
    std::vector<std::string> require;
    std::string want;
  };
  const Case cases[] = {
      {"unchanged", [](configf::ConfigTable&) {}, {}, sample_back},
      {"changed value",
       [](configf::ConfigTable& t) { t.set("setup", "linktree", "/new/lt"); },
       {},
       [] {
         std::string w = sample_back;
         w.replace(w.find("/tmp/lt"), 7, "/new/lt");
         return w;
       }()},
      {"changed multi-line value",
       [](configf::ConfigTable& t) { t.set("setup", "script", "one\ntwo"); },
       {},
       "# area settings\n[setup]\nlinktree /tmp/lt\n  # an indented comment\n\n"
       "executable zelvar\nscript one\n         two\nflag\n\n[disks]\ndisk0 /a\n"},
      {"removed key",
       [](configf::ConfigTable& t) { t.remove_key("setup", "executable"); },
       {},
       [] {
         std::string w = sample_back;
         // 18 is the length of "executable zelvar" (17) plus its newline, so the whole line goes
         // and no blank line is left behind.
         w.erase(w.find("executable zelvar\n"), 18);
         return w;
       }()},
      {"new keys and section",
       [](configf::ConfigTable& t) {
         // Keys missing from the file are not slotted in beside their section's old lines. They
         // follow at the end under a repeated header, which the reader merges. The headers come in
         // the table's section order, so setup precedes disks although disk1 is set first, and a
         // false value is written as the bare key.
         t.set("disks", "disk1", "/b");
         t.set("setup", "runtimelim", "1h");
         t.set("setup", "bare", configf::ConfigValue());
         t.set("fields", "SYSTEM", "TEXT");
       },
       {},
       sample_back + "[setup]\nruntimelim 1h\nbare\n[disks]\ndisk1 /b\n[fields]\nSYSTEM TEXT\n"},
      {"required sections first",
       [](configf::ConfigTable& t) {
         // The appended part follows the required list, fields before setup, and then the
         // remaining disks. "nosuch" has no section in the table and yields no header.
         t.set("setup", "runtimelim", "1h");
         t.set("fields", "SYSTEM", "TEXT");
         t.set("disks", "disk1", "/b");
       },
       {"fields", "nosuch", "setup"},
       sample_back + "[fields]\nSYSTEM TEXT\n[setup]\nruntimelim 1h\n[disks]\ndisk1 /b\n"},
      {"deferred value written as its text",
       [](configf::ConfigTable& t) {
         t.set("setup", "linktree", configf::ConfigValue::deferred([] { return "/made"; }));
       },
       {},
       [] {
         std::string w = sample_back;
         w.replace(w.find("/tmp/lt"), 7, "/made");
         return w;
       }()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string f = dir / "zelvar.config";
    // The file must hold the sample before the write, since write_config takes the lines to keep
    // from the file it is about to replace.
    write_file(f, sample);
    auto t = read(f);
    ASSERT_TRUE(t);
    c.change(*t);
    configf::write_config(*t, f, c.require);
    EXPECT_EQ(read_file(f), c.want) << c.name;
    // What was written reads back as the table that was written.
    expect_same_values(*read(f), *t);
  }
}

TEST(WriteConfig, NewFileAndUnparsableLines) {
  TempDir dir;
  configf::ConfigTable t;
  t.set("setup", "linktree", "/lt");
  t.set("setup", "multi", "a\nb");
  t.set("disks", "d0", "/x");
  // With no file to follow, the whole table is written out. Naming disks as required puts it ahead
  // of setup, which was added first.
  configf::write_config(t, dir / "new.config", {"disks"});
  EXPECT_EQ(read_file(dir / "new.config"),
            "[disks]\nd0 /x\n[setup]\nlinktree /lt\nmulti a\n         b\n");

  // Lines above the first header are the default section's; an indented
  // line that follows no key line cannot be placed and is dropped.
  write_file(dir / "odd.config", "top 1\n[setup]\n   orphan line\nlinktree /lt\n");
  // This table agrees with the file in all but the orphan line, so any other difference in the
  // output would be the writer's doing.
  configf::ConfigTable u;
  u.set("default", "top", "1");
  u.set("setup", "linktree", "/lt");
  testing::internal::CaptureStderr();
  configf::write_config(u, dir / "odd.config");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR: Problem parsing line num 2 :\n      orphan line\n");
  EXPECT_EQ(read_file(dir / "odd.config"), "top 1\n[setup]\nlinktree /lt\n");
}

TEST(Alist, WriteThenReadGivesTheSameTable) {
  TempDir dir;
  configf::ConfigTable t;
  t.set("setup", "linktree", "/lt");
  t.set("setup", "flag", configf::ConfigValue());
  // Quotes, a backslash, a newline and a tab all need escaping in the written list, or the text
  // would not read back unchanged.
  t.set("setup", "quoted", "say \"hi\" \\ there\n\tnext");
  // An empty section has no entry to carry its name, yet it must survive the round trip.
  t.ensure_section("fields");
  t.set("disks", "d1", "/b");
  t.set("disks", "d0", "/a");
  t.set("setup", "linktree", "/lt2");  // moves to the end
  t.set("env-override", "X", configf::ConfigValue::deferred([] { return "produced"; }));
  configf::write_alist(t, dir / "cfg");

  std::string text = read_file(dir / "cfg");
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_EQ(text.back(), '\n');
  // False is written as an unquoted #f, which keeps it distinct from the text "#f".
  EXPECT_NE(text.find("(\"flag\" #f)"), std::string::npos) << text;

  auto back = configf::read_alist(dir / "cfg");
  EXPECT_EQ(back->section_names(),
            (std::vector<std::string>{"setup", "fields", "disks", "env-override"}));
  EXPECT_EQ(configf::section_vars(*back, "setup"),
            (std::vector<std::string>{"flag", "quoted", "linktree"}));
  EXPECT_TRUE(back->has_section("fields"));
  EXPECT_TRUE(configf::get_section(*back, "fields").empty());
  EXPECT_TRUE(back->get("setup", "flag")->is_false());
  EXPECT_EQ(configf::lookup(*back, "setup", "quoted"), "say \"hi\" \\ there\n\tnext");
  EXPECT_EQ(configf::lookup(*back, "env-override", "X"), "produced");
  // The write stored the deferred value's result, so the expected table needs plain text where t
  // still holds the deferred value.
  configf::ConfigTable want = t;
  want.set("env-override", "X", "produced");
  expect_same_table(*back, want);
}

// A write the disk has no room for fails with the system's reason.
TEST(Alist, AFullDiskIsTheReasonGiven) {
  configf::ConfigTable t;
  t.set("setup", "linktree", "/lt");
  try {
    // This device opens normally and refuses the data with ENOSPC, so the error must come from
    // writing or closing and not from opening.
    configf::write_alist(t, "/dev/full");
    ADD_FAILURE() << "written to /dev/full";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
  }
}

TEST(Alist, ListToTableAndBadInput) {
  // A section listed twice is not merged: the second "setup" replaces the first, so "a" is gone
  // and only "b" and "c" remain.
  auto t = configf::alist_to_config(
      zv::read_value(R"((("fields") ("setup" ("a" "1")) ("setup" ("b" "2") ("c" #f))))"));
  EXPECT_TRUE(t->has_section("fields"));
  EXPECT_TRUE(configf::get_section(*t, "fields").empty());
  EXPECT_EQ(configf::section_vars(*t, "setup"), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(configf::lookup(*t, "setup", "a"));

  TempDir dir;
  // In turn: no value at all, a section where a list of sections is expected, a missing closing
  // parenthesis, a number, and an entry that is not a list.
  for (const char* bad : {"", "(\"setup\" (\"a\" \"1\"))", "((\"setup\" (\"a\" \"1\")", "42",
                          "((\"s\" \"notalist\"))"}) {
    write_file(dir / "bad", bad);
    EXPECT_ANY_THROW(configf::read_alist(dir / "bad")) << bad;
  }
  // Unlike read_config, which returns null for a missing file, read_alist throws.
  EXPECT_THROW(configf::read_alist(dir / "missing"), std::system_error);
  EXPECT_THROW(configf::write_alist(*t, dir / "no/such/dir/cfg"), std::system_error);
}
