#include "launch/tree_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/process.hpp"
#include "testing/support.hpp"

using zvtest::read_file;
using zvtest::write_file;

namespace {

namespace fs = std::filesystem;

// Each path below root with what an archive copy keeps of it: kind, mode,
// modification time, and the contents or link target.
std::map<std::string, std::string> describe(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string p = it->path().string();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode))
      d += " -> " + fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      d += " " + read_file(p);
    out[p.substr(root.size())] = d;
  }
  struct stat top;
  if (::lstat(root.c_str(), &top) == 0)
    out["."] = std::to_string(top.st_mode) + " " + std::to_string(top.st_mtim.tv_sec) + "." +
               std::to_string(top.st_mtim.tv_nsec);
  return out;
}

void set_mtime(const std::string& p, long sec, long nsec) {
  const struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A source with a plain file, an executable, a subdirectory with a file, a
// relative and a dangling link, and times set in the past.
std::string make_source(const zvtest::TempDir& dir) {
  const std::string src = dir / "src";
  write_file(src + "/plain", "plain\n");
  write_file(src + "/run.sh", "#!/bin/sh\nexit 0\n", true);
  write_file(src + "/sub/deep", "deep\n");
  ::chmod((src + "/sub/deep").c_str(), 0640);
  fs::create_symlink("sub/deep", src + "/to_deep");
  fs::create_symlink("/nowhere/at/all", src + "/dangling");
  ::chmod((src + "/sub").c_str(), 0750);
  set_mtime(src + "/plain", 1000000000, 123456789);
  set_mtime(src + "/run.sh", 1100000000, 5);
  set_mtime(src + "/sub/deep", 1200000000, 0);
  set_mtime(src + "/to_deep", 1300000000, 42);
  set_mtime(src + "/dangling", 1350000000, 0);
  set_mtime(src + "/sub", 1400000000, 7);
  set_mtime(src, 1500000000, 9);
  return src;
}

}  // namespace

TEST(TreeCopy, GivesTheTreeAnArchiveModeRsyncGives) {
  zvtest::TempDir dir;
  const std::string src = make_source(dir);
  const std::string by_rsync = dir / "by_rsync", here = dir / "here";
  auto r = common::run_argv_to_list({"rsync", "-a", src + "/", by_rsync + "/"});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(launch::copy_tree(src, here), std::nullopt);
  EXPECT_EQ(describe(here), describe(by_rsync));
  EXPECT_EQ(describe(here), describe(src));

  // Again over the copy, after the source changed: the same as rsync again,
  // and files the source does not have stay.
  write_file(src + "/plain", "changed\n");
  set_mtime(src + "/plain", 1000000001, 0);
  write_file(by_rsync + "/extra", "mine\n");
  write_file(here + "/extra", "mine\n");
  set_mtime(by_rsync + "/extra", 1, 0);
  set_mtime(here + "/extra", 1, 0);
  set_mtime(src, 1500000000, 9);
  r = common::run_argv_to_list({"rsync", "-a", src + "/", by_rsync + "/"});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(launch::copy_tree(src, here, here + "/listing"), std::nullopt);
  auto d = describe(here);
  d.erase("/listing");
  d["."] = describe(by_rsync)["."];  // the listing's creation moved the time
  EXPECT_EQ(d, describe(by_rsync));
  EXPECT_NE(read_file(here + "/listing").find("plain"), std::string::npos);
}

TEST(TreeCopy, LinksAtTheDestinationAreReplacedNeverWrittenThrough) {
  zvtest::TempDir dir;
  const std::string src = make_source(dir);
  const std::string outside = dir / "outside", dst = dir / "dst";
  write_file(outside + "/victim", "keep\n");
  fs::create_directories(dst);
  // A link where a file goes, and one where a directory goes.
  fs::create_symlink(outside + "/victim", dst + "/plain");
  fs::create_symlink(outside, dst + "/sub");
  ASSERT_EQ(launch::copy_tree(src, dst), std::nullopt);
  EXPECT_EQ(read_file(outside + "/victim"), "keep\n");
  EXPECT_FALSE(fs::exists(outside + "/deep"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dst + "/plain")));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dst + "/sub")));
  EXPECT_EQ(describe(dst), describe(src));
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(dst))
    EXPECT_EQ(e.path().filename().string().find(".zvcp"), std::string::npos) << e.path();
}

TEST(TreeCopy, FailuresAreDescribed) {
  zvtest::TempDir dir;
  EXPECT_EQ(launch::copy_tree(dir / "missing", dir / "dst"),
            "cannot open directory " + (dir / "missing") + ": No such file or directory");
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable files";
  write_file(dir / "src/secret", "x\n");
  ::chmod((dir / "src/secret").c_str(), 0);
  auto failure = launch::copy_tree(dir / "src", dir / "dst");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("cannot read secret:", 0), 0u) << *failure;
}

// Read-only reference data copies into the same work area again, as its
// owner: a directory gets its mode after its contents, and one that an
// earlier copy left read-only is writable while it is copied into.
TEST(TreeCopy, ReadOnlyDirectoriesCopyAgain) {
  const std::string problem = zvtest::in_child([]() -> std::string {
    if (auto why = zvtest::drop_root_in_child(); !why.empty()) return "skip: " + why;
    zvtest::TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    write_file(src + "/ref/data", "one\n");
    ::chmod((src + "/ref/data").c_str(), 0444);
    ::chmod((src + "/ref").c_str(), 0555);
    if (auto f = launch::copy_tree(src, dst)) return "first copy: " + *f;
    ::chmod((src + "/ref").c_str(), 0755);
    ::chmod((src + "/ref/data").c_str(), 0644);
    write_file(src + "/ref/data", "two\n");
    ::chmod((src + "/ref/data").c_str(), 0444);
    ::chmod((src + "/ref").c_str(), 0555);
    if (auto f = launch::copy_tree(src, dst)) return "second copy: " + *f;
    if (read_file(dst + "/ref/data") != "two\n")
      return "stale data: " + read_file(dst + "/ref/data");
    if (describe(dst) != describe(src)) return "modes or times differ from the source";
    ::chmod((dst + "/ref").c_str(), 0755);  // the TempDir goes again
    ::chmod((src + "/ref").c_str(), 0755);
    return "";
  });
  if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem;
  EXPECT_EQ(problem, "");
}

TEST(TreeCopy, NamesOfTheTopLeftOut) {
  zvtest::TempDir dir;
  const std::string src = make_source(dir);
  fs::create_directories(src + "/tmp_run/old");
  const std::string dst = src + "/tmp_run/item";
  ASSERT_EQ(launch::copy_tree(src, dst, "", {"tmp_run", "plain"}), std::nullopt);
  EXPECT_FALSE(fs::exists(dst + "/tmp_run"));
  EXPECT_FALSE(fs::exists(dst + "/plain"));
  EXPECT_EQ(read_file(dst + "/sub/deep"), "deep\n");
}

// A second user re-runs a test in a shared work area that another user's
// copy made: the unchanged files and the directories stay the other user's
// with their modes and times, a changed file or mode arrives, and the copy
// succeeds.
TEST(TreeCopy, CopiesOverAnotherUsersWorkArea) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the other user's copy";
  zvtest::TempDir dir;
  ::chmod(dir.str().c_str(), 0777);
  const std::string src = dir / "src", dst = dir / "dst";
  write_file(src + "/testconfig", "[ezsteps]\n");
  write_file(src + "/changed", "one\n");
  write_file(src + "/run.sh", "#!/bin/sh\n");
  write_file(src + "/sub/keep", "keep\n");
  ::chmod((src + "/sub").c_str(), 0777);
  ::chmod(src.c_str(), 0777);
  for (const char* f : {"/testconfig", "/changed", "/run.sh", "/sub/keep"})
    ::chmod((src + f).c_str(), 0666);
  ASSERT_EQ(launch::copy_tree(src, dst), std::nullopt);
  write_file(dst + "/step.log", "the test ran here\n");  // the work area's time moves
  write_file(src + "/changed", "two\n");
  ::chmod((src + "/changed").c_str(), 0666);
  ::chmod((src + "/run.sh").c_str(), 0777);
  const std::string problem = zvtest::in_child([&]() -> std::string {
    if (auto why = zvtest::drop_root_in_child(); !why.empty()) return "skip: " + why;
    if (auto f = launch::copy_tree(src, dst)) return "copy: " + *f;
    return "";
  });
  if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem;
  EXPECT_EQ(problem, "");
  EXPECT_EQ(read_file(dst + "/changed"), "two\n");
  EXPECT_EQ(read_file(dst + "/sub/keep"), "keep\n");
  struct stat st;
  ASSERT_EQ(::stat((dst + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}
