/*
 * Checks that a directory of sheets is read into memory and walked through callbacks in a fixed
 * order. sheet-names.cfg lists the sheets, and the entries of each come from a .dat file of the
 * same name. walk turns the callbacks into strings, so one comparison covers order and content. A
 * missing directory or an unreadable names file gives a message without data, whereas a failing
 * command inside a sheet ends the process.
 */
#include "common/refdata.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/support.hpp"

using namespace zvtest;

namespace {

// The three callbacks write to one list, which shows how they interleave: a sheet before its
// sections, a section before its variables. A missing value is written as #f, which keeps it
// distinct from an empty one.
std::vector<std::string> walk(const configf::RefData& data) {
  std::vector<std::string> calls;
  configf::map_all_hier_alist(
      data,
      [&](const std::string& sh, const std::string& sec, const std::string& var,
          const std::optional<std::string>& val) {
        calls.push_back(sh + "/" + sec + "/" + var + "=" + val.value_or("#f"));
      },
      [&](const std::string& sh) { calls.push_back("sheet " + sh); },
      [&](const std::string& sh, const std::string& sec) {
        calls.push_back("section " + sh + "/" + sec);
      });
  return calls;
}

}  // namespace

TEST(Refdb, ReadsSheetsLastListedFirstAndWalksThem) {
  TempDir dir;
  write_file(dir / "sheet-names.cfg", "a\nb\nc\n");
  // y has no value, and the command in brackets is replaced by its output, so z becomes made.
  write_file(dir / "a.dat", "[row1]\nx 1\ny\n[row2]\nz [system echo made]\n");
  write_file(dir / "b.dat", "[only]\nk v\n");
  // c has no .dat file: an empty sheet.
  auto r = configf::read_refdb(dir.path.string());
  ASSERT_TRUE(r.data);
  EXPECT_EQ(r.message, "NO ERRORS");
  EXPECT_EQ(walk(*r.data), (std::vector<std::string>{
                               "sheet c",
                               "sheet b",
                               "section b/only",
                               "b/only/k=v",
                               "sheet a",
                               "section a/row1",
                               "a/row1/x=1",
                               "a/row1/y=#f",
                               "section a/row2",
                               "a/row2/z=made",
                           }));
}

TEST(Refdb, MissingDirectoryOrNamesFile) {
  TempDir dir;
  auto r = configf::read_refdb(dir / "nowhere");
  EXPECT_FALSE(r.data);
  EXPECT_EQ(r.message, "ERROR: no refdb found at " + (dir / "nowhere"));
  // A directory of that name exists but cannot be read as a file. Unlike removed permissions, this
  // also fails for the superuser.
  std::filesystem::create_directory(dir / "sheet-names.cfg");
  r = configf::read_refdb(dir.path.string());
  EXPECT_FALSE(r.data);
  EXPECT_EQ(r.message, "ERROR: refdb file not readable at " + dir.path.string());
}

TEST(Refdb, RepeatedNamesWalkTheFirst) {
  using configf::ConfigValue;
  // The walk takes the names at each level but looks up the content by name, and the first match
  // wins. Two sheets s, two sections sec and two variables v give 2 * 2 * 2 = 8 variable calls,
  // each with value 1. The values 2 and 3 and the section other are not reached.
  configf::RefData data{
      {"s", {{"sec", {{"v", ConfigValue("1")}, {"v", ConfigValue("2")}}}, {"sec", {}}}},
      {"s", {{"other", {{"w", ConfigValue("3")}}}}},
  };
  EXPECT_EQ(walk(data), (std::vector<std::string>{
                            "sheet s", "section s/sec", "s/sec/v=1", "s/sec/v=1", "section s/sec",
                            "s/sec/v=1", "s/sec/v=1", "sheet s", "section s/sec", "s/sec/v=1",
                            "s/sec/v=1", "section s/sec", "s/sec/v=1", "s/sec/v=1"}));
}

TEST(Refdb, FailingCommandInASheetEndsTheProcess) {
  TempDir dir;
  write_file(dir / "sheet-names.cfg", "bad\n");
  write_file(dir / "bad.dat", "[s]\nk [system exit 3]\n");
  auto r = catch_fatal([&] { configf::read_refdb(dir.path.string()); });
  EXPECT_TRUE(r.thrown);
  // The process ends with its own status 1, not with the command's 3.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: problem with "), std::string::npos) << r.err;
}
