/*
 * Checks how one disk is chosen from a configuration's [disks] section, and which names and item
 * paths may stand as directories. Every simulated disk is a scratch directory whose file "free"
 * holds its figure, and a replacement reader set through common::set_free_space_reader serves that
 * figure. The disk cases run in child processes, which keeps the replaced reader out of other
 * tests and lets the parent observe a choice that ends the process by its status and standard
 * error.
 */
#include "launch/disk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/hostinfo.hpp"
#include "common/keys.hpp"
#include "launch/dir_names.hpp"
#include "testing/support.hpp"

using namespace zvtest;

namespace {

namespace fs = std::filesystem;

// Free space read from each path's file "free", so the figures hold still
// while disks are compared.
std::optional<std::int64_t> free_from_file(const std::string& p) {
  std::ifstream in(p + "/free");
  std::int64_t n = 0;
  if (!(in >> n)) return std::nullopt;
  return n;
}

// Inside a child: the free space of each disk is its file "free".
void use_stand_in_df(const TempDir&) { common::set_free_space_reader(free_from_file); }

std::string disk(const TempDir& dir, const std::string& name, const std::string& free) {
  fs::create_directories(dir.path / name);
  write_file(dir / (name + "/free"), free);
  return dir / name;
}

}  // namespace

TEST(BestDisk, ChoosesTheFirstDiskWithTheMostSpaceAboveMinspace) {
  std::string r = in_child([] {
    TempDir dir;
    use_stand_in_df(dir);
    std::string a = disk(dir, "a", "500"), b = disk(dir, "b", "700"), c = disk(dir, "c", "700");
    std::string errors;
    struct Case {
      const char* what;
      std::vector<std::pair<std::string, std::string>> disks;
      const char* minspace;
      std::optional<std::string> want;
    };
    // In the first case c and b tie at 700 and c wins because it is listed first, ahead of the
    // smaller a (500). 500 clears 499 by one. "+600" has to be read as 600: with the fallback of
    // 10000 neither disk would qualify.
    std::vector<Case> cases{
        {"first of equals", {{"a", a}, {"c", c}, {"b", b}}, "10", c},
        {"above minspace", {{"a", a}}, "499", a},
        {"plain minspace", {{"b", b}, {"a", a}}, "+600", b},
    };
    for (const auto& k : cases) {
      configf::ConfigTable cfg;
      for (const auto& [name, path] : k.disks) cfg.set("disks", name, path);
      if (k.minspace) cfg.set("setup", "minspace", k.minspace);
      if (launch::get_best_disk(cfg) != k.want) errors += std::string(k.what) + "; ";
    }
    configf::ConfigTable none;
    // Without a [disks] section the result is empty and the process goes on; a section whose disks
    // all drop out ends it, as the next test shows.
    none.set("setup", "minspace", "1");
    if (launch::get_best_disk(none)) errors += "no section; ";
    return errors;
  });
  EXPECT_EQ(r, "");
}

TEST(BestDisk, SpaceEqualToMinspaceOrNoUsableDiskEndsWithStatus1) {
  struct Case {
    const char* what;
    const char* free;
    bool relative;
    const char* minspace;
    const char* warning;
  };
  // Space must exceed minspace, so 500 against 500 is refused. With "abc" the limit becomes 10000,
  // which 9000 does not reach.
  for (const auto& k : std::vector<Case>{
           {"equal to minspace", "500", false, "500", nullptr},
           {"relative path", "90000", true, nullptr,
            "is not a fully qualified path - ignoring it."},
           {"minspace not a number", "9000", false, "abc",
            "WARNING: [setup] minspace \"abc\" is not a number, using 10000"},
           {"a full disk is named", "0", false, "0", "ERROR: disk full: no space left in /"},
       }) {
    TempDir dir;
    // The expected status 1 comes from get_best_disk ending the child. Status 0 would mean that it
    // returned, and 98 that chdir failed.
    ChildResult r = run_in_child([&] {
      use_stand_in_df(dir);
      std::string d = disk(dir, "d", k.free);
      // From here the relative name "d" leads to a directory that exists, so it is refused for
      // being relative and not for being missing.
      if (::chdir(dir.path.c_str()) != 0) return 98;
      configf::ConfigTable cfg;
      cfg.set("disks", "d", k.relative ? std::string("d") : d);
      if (k.minspace) cfg.set("setup", "minspace", k.minspace);
      launch::get_best_disk(cfg);
      return 0;
    });
    EXPECT_TRUE(r.exited) << k.what;
    EXPECT_EQ(r.code, 1) << k.what << "\n" << r.err;
    auto lines = split_lines(r.err);
    ASSERT_FALSE(lines.empty()) << k.what;
    EXPECT_EQ(lines.back(),
              "ERROR: No valid disks found in zelvar.config. Please add some to your [disks] "
              "section and ensure the directory exists!")
        << k.what;
    if (k.warning) {
      EXPECT_EQ(lines.size(), 2u) << k.what << "\n" << r.err;
      EXPECT_NE(lines.front().find(k.warning), std::string::npos) << k.what << "\n" << r.err;
    } else {
      EXPECT_EQ(lines.size(), 1u) << r.err;
    }
  }
}

TEST(DirNames, WhatCanStandAsADirectory) {
  for (const char* ok : {"t1", "a.b", "...", " x", "-"}) EXPECT_TRUE(keys::is_path_part(ok)) << ok;
  // The last name needs its explicit length of 3: built from the literal alone it would stop at
  // the NUL and become "a", a legal name.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("x/y"),
                          std::string("/"), std::string("a\0b", 3)})
    EXPECT_FALSE(keys::is_path_part(bad)) << bad;
  // An empty item path is accepted although an empty part is not, so "a//b", "/a" and "a/" fail on
  // their empty parts.
  for (const char* ok : {"", "a", "a/b", "a/.../c"})
    EXPECT_TRUE(launch::is_usable_item_path(ok)) << ok;
  for (const char* bad : {"a//b", "/a", "a/", "..", "a/../b", "./a"})
    EXPECT_FALSE(launch::is_usable_item_path(bad)) << bad;
}
