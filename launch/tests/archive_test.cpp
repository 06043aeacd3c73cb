/*
 * Checks the archiving and restoring of test work areas in a scratch area with its own disks,
 * configuration and fake clock. A case makes tests with ArchiveArea, passes their records to
 * run_bup or restore, and compares the captured stderr, the database rows and the files on disk.
 * Several cases put a shell script in the place of bup, which logs its calls and can fail a chosen
 * step. Records are snapshots, so a case reads the row again after a run to see the block id in
 * its archived field.
 */
#include "launch/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/hostinfo.hpp"
#include "common/time_text.hpp"
#include "launch/tests/status_fixture.hpp"
#include "launch/work_area.hpp"
#include "platform/clock.hpp"
#include "platform/codec.hpp"

namespace {

namespace fs = std::filesystem;
using zvtest::read_file;
using zvtest::write_file;

// Counts overlapping hits too, since the search resumes one character after the last hit: "aa" is
// found twice in "aaa". A result of 0 is how the cases show that a message is absent.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// lstat looks at the link itself, so a link whose target is gone still counts, and a plain
// directory in its place does not.
bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The scratch area of StatusArea with a work disk, an archive disk and a
// clock that moves only while run-n-wait polls (a little real time each).
struct ArchiveArea : StatusArea {
  // 1.7e9 seconds is 14 November 2023 in UTC, hence the 2023_q4 in the expected block path.
  zv::clock::ScopedFake clock{1.7e9, 0.002};
  std::string disk = dir / "disk";
  std::string arch = dir / "arch";
  std::string standin_log = dir / "bup.log";
  // The two values become the a/b in the paths below: test t1 of run r2 lives in a/b/r2/t1 under
  // its disk.
  keys::KeyValList keyvals{{"SYSTEM", "a"}, {"RELEASE", "b"}};
  std::vector<std::string> removed;  // "test-id mode", from the removal hook
  // Declared after removed, so it is destroyed before the vector that its hook appends to.
  launch::orchestration::ScopedHooks remove_hook{removing_hooks()};

  ArchiveArea() {
    fs::create_directories(disk);
    fs::create_directories(arch);
    area.configdat->set("disks", "d1", disk);
    area.configdat->set("archive-disks", "a1", arch);
    area.configdat->set("setup", "testsuite", "suite");
  }

  launch::orchestration::Hooks removing_hooks() {
    launch::orchestration::Hooks h = launch::orchestration::hooks();
    // Starts from the hooks now in force and replaces the removal alone. The replacement deletes
    // nothing and just notes the call, so a case that needs the directory gone must remove it
    // itself.
    h.remove_test_directory = [this](const db::test& row, const std::string& mode,
                                     const zelvar::area&) {
      std::lock_guard lock(m);
      removed.push_back(std::to_string(row.id) + " " + mode);
    };
    return h;
  }

  // A test of run r2 with a work area on the disk holding one file.
  db::test make(const std::string& name, const std::string& item = "",
                const std::string& on_disk = "") {
    const int id = add(run2, name, item, "COMPLETED", "PASS");
    const std::string d = on_disk.empty() ? disk : on_disk;
    common::clear_caches();
    launch::create_work_area(run2, std::string("r2"), keyvals, id, std::nullopt, d, name, item,
                             area);
    write_file(work(name, item, d) + "/out.txt", "data of " + name + item + "\n");
    // Read back after the work area was created, so the caller gets the record as the database
    // holds it then.
    return row(run2, id);
  }
  std::string work(const std::string& name, const std::string& item = "",
                   const std::string& on_disk = "") {
    return (on_disk.empty() ? disk : on_disk) + "/a/b/r2/" + name +
           (item.empty() ? "" : "/" + item);
  }
  // The link tree repeats the path below the disk, so item x of test it has its link at
  // links/a/b/r2/it/x.
  std::string link(const std::string& name, const std::string& item = "") {
    return dir / ("links/a/b/r2/" + name) + (item.empty() ? "" : "/" + item);
  }
  // [archive] bup becomes a script that logs its arguments (one per line,
  // each call ending in "--"), makes HEAD on init and fails the given step.
  void stand_in(const std::string& fail_step = "", int code = 3) {
    const std::string script = dir / "bin/bup";
    // The calls have the form "-d BLOCK STEP ...", so $2 is the block and $3 the step. The
    // arguments are logged before the failing step exits, so a failed call still shows up in
    // calls(). The log is appended to, also after a second stand_in; a case that wants only later
    // calls removes it first.
    write_file(script,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + standin_log +
                   "'\necho -- >> '" + standin_log + "'\n" +
                   "[ \"$3\" = init ] && touch \"$2/HEAD\"\n" +
                   (fail_step.empty()
                        ? ""
                        : "[ \"$3\" = " + fail_step + " ] && exit " + std::to_string(code) + "\n") +
                   "exit 0\n",
               true);
    area.configdat->set("archive", "bup", script);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string cur;
    // Joins the arguments of one call with blanks: the lines "-d", "/x", "init", "--" become the
    // entry "-d /x init". Arguments that no "--" follows are dropped.
    for (const auto& line : zvtest::split_lines(read_file(standin_log))) {
      if (line == "--") {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += (cur.empty() ? "" : " ") + line;
      }
    }
    return out;
  }
  std::string run_bup(const std::vector<db::test>& tests, const std::string& mode = "save") {
    testing::internal::CaptureStderr();
    archive::run_bup(mode, run2, "r2", tests, area);
    return testing::internal::GetCapturedStderr();
  }
  std::string restore(const std::vector<db::test>& tests) {
    // The cases change the configured disks between calls, so a restore starts with empty caches.
    common::clear_caches();
    testing::internal::CaptureStderr();
    archive::bup_restore("restore", run2, "r2", tests, area);
    return testing::internal::GetCapturedStderr();
  }
  // The path expected for this area now, by the fake clock: year and quarter, then the suite name
  // with the first five hex digits of the MD5 of the area's path. It has to be asked for in the
  // same quarter as the archiving.
  std::string block_path() {
    const double now = zv::clock::now();
    return arch + "/" + common::format_local_time(now, "%Y") + "_q" +
           std::to_string(common::seconds_to_quarter(now)) + "/suite_" +
           zv::codec::md5_hex(area.path).substr(0, 5);
  }
  std::string sql(const std::string& query) {
    return zvtest::sqlite3(db::dbfile_path(0, area), query).out;
  }
};

// The same area, suite and quarter give back the same block, while another area path gives a block
// of its own through its different digest. Allocation only registers the block; its directory does
// not exist yet.
TEST(ArchiveBlock, AllocationNamesRegistersAndReusesTheQuartersBlock) {
  ArchiveArea a;
  testing::internal::CaptureStderr();
  auto b1 = archive::allocate_new_archive_block(a.area.path, "suite", 1000, a.area);
  auto b2 = archive::allocate_new_archive_block(a.area.path, "suite", 1000, a.area);
  auto other = archive::allocate_new_archive_block(a.dir / "elsewhere", "suite", 1000, a.area);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(b1 && b2 && other);
  EXPECT_EQ(b1->path, a.arch + "/2023_q4/suite_" + zv::codec::md5_hex(a.area.path).substr(0, 5));
  EXPECT_EQ(*b1, *b2);
  EXPECT_FALSE(fs::exists(b1->path));
  EXPECT_NE(other->path, b1->path);
  EXPECT_NE(other->id, b1->id);
  // Three allocations have been made, yet the disk has one row: it is registered once and then
  // reused.
  EXPECT_EQ(a.sql("SELECT archive_area_name,disk_path,last_df>0 FROM archive_disks;"),
            "a1|" + a.arch + "|1\n");
  EXPECT_EQ(a.sql("SELECT disk_path,last_du FROM archive_blocks WHERE id=" +
                  std::to_string(b1->id) + ";"),
            b1->path + "|0\n");

  // 92 days after 14 November 2023 is 14 February 2024, so the same area now needs a new block.
  a.clock.advance(92 * 86400.0);  // into the first quarter of the next year
  auto next = archive::allocate_new_archive_block(a.area.path, "suite", 1000, a.area);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->path, a.arch + "/2024_q1/suite_" + zv::codec::md5_hex(a.area.path).substr(0, 5));
  EXPECT_NE(next->id, b1->id);
}

// In a child: each disk's free space is its file "free",
// so the figures hold still while the disks are compared.
TEST(ArchiveBlock, DiskChoice) {
  // The free-space reader set here is not put back, so it stays confined to the child. Problems
  // are gathered in a string and returned, because a failed EXPECT in a child process would not
  // count in the parent.
  std::string r = zvtest::in_child([] {
    ArchiveArea a;
    common::set_free_space_reader([](const std::string& p) -> std::optional<std::int64_t> {
      std::ifstream in(p + "/free");
      std::int64_t n = 0;
      if (!(in >> n)) return std::nullopt;
      return n;
    });
    const std::string second = a.dir / "arch2";
    for (const auto& d : {a.arch, second, a.dir / "rel"}) write_file(d + "/free", "5000");
    // From this directory the relative disk "rel" can be read and reports as much space as the
    // others, so it is its relative path alone that rules it out.
    zvtest::ScopedCwd cwd(a.dir.path);  // the relative disk exists from here
    a.area.configdat->remove_section("archive-disks");
    a.area.configdat->set("archive-disks", "rel-choice", "rel");
    a.area.configdat->set("archive-disks", "first", a.arch);
    a.area.configdat->set("archive-disks", "second", second);
    std::string errors;
    testing::internal::CaptureStderr();
    auto b = archive::allocate_new_archive_block(a.area.path, "suite", 1000, a.area);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!b || b->path.rfind(a.arch + "/", 0) != 0) errors += "equal space: not the first; ";
    if (err.find("WARNING: disk rel-choice at path rel is not a fully qualified path") ==
        std::string::npos)
      errors += "no warning for the relative disk: " + err + "; ";
    // All disks report 5000, so a threshold of 5000 must fail and 4999 must succeed: the free
    // space has to exceed the threshold, not just reach it.
    if (archive::allocate_new_archive_block(a.area.path, "suite", 5000, a.area))
      errors += "free space equal to the threshold was enough; ";
    if (!archive::allocate_new_archive_block(a.area.path, "suite", 4999, a.area))
      errors += "one block more was not enough; ";
    return errors;
  });
  EXPECT_EQ(r, "");
}

TEST(ArchiveRun, NoArchiveDisksIsFatal) {
  ArchiveArea a;
  // Only the archive disks are taken away; the work disk stays, so the test itself can still be
  // made and the failure comes from the archive side. The list after "disks:" is therefore blank.
  a.area.configdat->remove_section("archive-disks");
  auto t = a.make("t1");
  auto end = zvtest::catch_fatal([&] { archive::run_bup("save", a.run2, "r2", {t}, a.area); });
  EXPECT_TRUE(end.thrown);
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.err,
            "FATAL: No archive disks found. Please add disks with at least 1000 MB space to the "
            "[archive-disks] section of zelvar.config\n"
            "       use [archive] minspace to specify minimum available space\n"
            "   disks: \n");
}

TEST(ArchiveRun, RealBupArchivesOnceInitsOnceAndRestores) {
  ArchiveArea a;
  auto t1 = a.make("t1");
  auto t2 = a.make("t2");
  write_file(a.work("t1") + "/sub/deep.txt", "deep\n");
  const std::string out = a.run_bup({t1, t2});
  const std::string block = a.block_path();
  EXPECT_NE(out.find("INFO: (0) Using path " + block + " for archiving"), std::string::npos) << out;
  EXPECT_EQ(count(out, "Processing disk-group "), 1) << out;
  EXPECT_NE(out.find("Processing disk-group " + a.disk + "/\n"), std::string::npos) << out;
  EXPECT_EQ(count(out, "INFO: (0) Init bup in " + block), 1) << out;
  EXPECT_EQ(count(out, "ERROR"), 0) << out;
  EXPECT_TRUE(fs::exists(block + "/HEAD"));
  // The comparison with a single id and its newline also shows that only one block was registered.
  const auto id = a.sql("SELECT id FROM archive_blocks;");
  EXPECT_EQ(std::to_string(a.row(a.run2, static_cast<int>(t1.id)).archived) + "\n", id);
  EXPECT_EQ(std::to_string(a.row(a.run2, static_cast<int>(t2.id)).archived) + "\n", id);

  // The block was initialised by the first run, so a second save into it must not repeat the init.
  const std::string again = a.run_bup({a.row(a.run2, static_cast<int>(t1.id))});
  EXPECT_EQ(count(again, "Init bup in"), 0) << again;
  EXPECT_EQ(count(again, "Archiving data with bup"), 1) << again;
  EXPECT_EQ(count(again, "ERROR"), 0) << again;

  // The removal hook's part: the work area and its link go.
  fs::remove_all(a.work("t1"));
  fs::remove(a.link("t1"));
  // The restore is sent to a disk that did not exist at archiving time. This can work because the
  // archive holds paths without their disk, a/b/r2/t1, and the link is made anew to point at the
  // new place.
  const std::string disk2 = a.dir / "disk2";
  fs::create_directories(disk2);
  a.area.configdat->remove_section("disks");
  a.area.configdat->set("disks", "d2", disk2);
  const std::string res = a.restore({a.row(a.run2, static_cast<int>(t1.id))});
  EXPECT_EQ(count(res, "old directory"), 0) << res;
  EXPECT_NE(res.find("Restoring archived data to " + disk2 + "/a/b/r2/t1 from archive in " + block +
                     " ... suite-" + std::to_string(a.run2) + "/latest/a/b/r2/t1"),
            std::string::npos)
      << res;
  EXPECT_EQ(count(res, "ERROR"), 0) << res;
  EXPECT_TRUE(is_link(a.link("t1")));
  EXPECT_EQ(fs::read_symlink(a.link("t1")).string(), disk2 + "/a/b/r2/t1");
  EXPECT_EQ(read_file(disk2 + "/a/b/r2/t1/out.txt"), "data of t1\n");
  EXPECT_EQ(read_file(disk2 + "/a/b/r2/t1/sub/deep.txt"), "deep\n");
}

// Pins down the exact bup calls. Tests are grouped by disk and a group's paths come in the reverse
// of the order given; both groups go into one block, so there is one init, then an index and a
// save for each group.
TEST(ArchiveRun, BupArgumentsGroupsAndSkippedTests) {
  ArchiveArea a;
  a.stand_in();
  a.area.configdat->set("archive", "compress", "5");
  const std::string disk2 = a.dir / "disk2";
  fs::create_directories(disk2);
  auto t1 = a.make("t1");
  auto t2 = a.make("t2");
  auto gone = a.make("gone");
  // With its link gone the test is passed over without an ERROR line, although its directory is
  // still on the disk.
  fs::remove(a.link("gone"));
  auto other = a.make("other", "", disk2);
  // The top-level record of an iterated test has no work area of its own here; its items are
  // archived one by one and its own archived field stays 0.
  const int top_id = a.add(a.run2, "it", "", "COMPLETED", "PASS");
  auto i1 = a.make("it", "a");
  auto i2 = a.make("it", "b");
  const auto top = a.row(a.run2, top_id);
  const std::string out = a.run_bup({t1, t2, gone, other, top, i1, i2});
  const std::string block = a.block_path();
  const std::string save_name = "suite-" + std::to_string(a.run2);
  EXPECT_EQ(count(out, "Processing disk-group "), 2) << out;
  EXPECT_EQ(count(out, "ERROR"), 0) << out;
  EXPECT_EQ(count(out, "/gone"), 0) << out;
  const std::vector<std::string> expected{
      "-d " + block + " init",
      "-d " + block + " index " + a.work("it", "b") + " " + a.work("it", "a") + " " + a.work("t2") +
          " " + a.work("t1"),
      "-d " + block + " save -5 -n " + save_name + " --strip-path=" + a.disk + "/ " +
          a.work("it", "b") + " " + a.work("it", "a") + " " + a.work("t2") + " " + a.work("t1"),
      "-d " + block + " index " + disk2 + "/a/b/r2/other",
      "-d " + block + " save -5 -n " + save_name + " --strip-path=" + disk2 + "/ " + disk2 +
          "/a/b/r2/other"};
  EXPECT_EQ(a.calls(), expected);
  const auto block_id = a.row(a.run2, static_cast<int>(t1.id)).archived;
  EXPECT_GT(block_id, 0);
  for (const auto& t : {t2, other, i1, i2})
    EXPECT_EQ(a.row(a.run2, static_cast<int>(t.id)).archived, block_id) << t.testname;
  EXPECT_EQ(a.row(a.run2, static_cast<int>(gone.id)).archived, 0);
  EXPECT_EQ(a.row(a.run2, top_id).archived, 0);
  // Plain "save" must leave the work areas alone, so the removal hook is not called.
  EXPECT_TRUE(a.removed.empty());
}

TEST(ArchiveRun, SaveRemoveCallsTheHookOnlyAfterASuccessfulSave) {
  ArchiveArea a;
  a.stand_in();
  auto t1 = a.make("t1");
  auto t2 = a.make("t2");
  const std::string out = a.run_bup({t1, t2}, "save-remove");
  EXPECT_EQ(a.removed, (std::vector<std::string>{std::to_string(t2.id) + " archive-remove",
                                                 std::to_string(t1.id) + " archive-remove"}))
      << out;

  // A second area, whose script lets init and index pass and fails the save with code 4. Neither
  // the removal nor the block id may follow, as the work area is then the only copy of the data.
  ArchiveArea b;
  b.stand_in("save", 4);
  auto u1 = b.make("t1");
  const std::string failed = b.run_bup({u1}, "save-remove");
  EXPECT_NE(failed.find("ERROR: bup save failed with exit code 4 for disk-group " + b.disk +
                        "/, its tests are not archived"),
            std::string::npos)
      << failed;
  EXPECT_TRUE(b.removed.empty());
  EXPECT_TRUE(fs::exists(b.work("t1") + "/out.txt"));
  EXPECT_EQ(b.row(b.run2, static_cast<int>(u1.id)).archived, 0);
}

TEST(ArchiveRun, FailedIndexSkipsTheRestOfTheGroup) {
  ArchiveArea a;
  a.stand_in("index", 2);
  auto t1 = a.make("t1");
  const std::string out = a.run_bup({t1});
  // After a failed index there is no save, so the log holds two calls and the record keeps
  // archived at 0.
  EXPECT_NE(out.find("ERROR: bup index failed with exit code 2"), std::string::npos) << out;
  EXPECT_EQ(count(out, "Archiving data with bup"), 0) << out;
  EXPECT_EQ(a.calls().size(), 2u);  // init, index
  EXPECT_EQ(a.row(a.run2, static_cast<int>(t1.id)).archived, 0);
}

TEST(ArchiveRun, TestsWhosePathIsNotInTheirDirectoryAreSkipped) {
  ArchiveArea a;
  a.stand_in();
  const int id = a.add(a.run2, "t1", "", "COMPLETED", "PASS");
  const std::string elsewhere = a.dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(a.dir / "links/a/b/r2");
  // The link leads to a directory whose path does not end in a/b/r2/t1, so no disk can be told
  // from it. The record comes from add, since make would create a proper work area. With no test
  // left, bup is not called even for the init.
  fs::create_symlink(elsewhere, a.link("t1"));
  const std::string out = a.run_bup({a.row(a.run2, id)});
  EXPECT_NE(out.find("ERROR: cannot find a/b/r2/t1 in " + elsewhere + ", t1 not archived"),
            std::string::npos)
      << out;
  EXPECT_EQ(count(out, "Processing disk-group"), 0) << out;
  EXPECT_TRUE(a.calls().empty());
}

TEST(ArchiveRestore, OtherCases) {
  ArchiveArea a;
  a.stand_in();
  auto t1 = a.make("t1");
  auto i1 = a.make("it", "x");
  auto never = a.row(a.run2, a.add(a.run2, "never", "", "COMPLETED", "PASS"));
  a.run_bup({t1, i1});
  const std::string block = a.block_path();
  const std::string prefix = "suite-" + std::to_string(a.run2) + "/latest/";
  // Forgets the calls made while archiving, so that calls() below holds the restores alone.
  fs::remove(a.standin_log);

  // Archived with "save": the directory is still there.
  std::string out = a.restore({a.row(a.run2, static_cast<int>(t1.id))});
  EXPECT_NE(
      out.find("ERROR: the old directory " + a.work("t1") + ", still exists! This should not be."),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Restoring archived data to"), std::string::npos) << out;

  // A record that was never archived is answered with this one line and no bup call, which is why
  // just two calls are counted further down.
  out = a.restore({never});
  EXPECT_EQ(out, "ERROR: No archive path in the record for run-id=" + std::to_string(a.run2) +
                     " test-id=" + std::to_string(never.id) + "\n");

  fs::remove_all(a.work("it", "x"));
  fs::remove(a.link("it", "x"));
  out = a.restore({a.row(a.run2, static_cast<int>(i1.id))});
  EXPECT_EQ(count(out, "ERROR"), 0) << out;
  const auto c = a.calls();
  ASSERT_EQ(c.size(), 2u);
  // The restore of t1 went ahead in spite of the ERROR about its old directory. The target passes
  // through the link: links/a/b/r2/t1/.. is the parent of the directory the link points to, so t1
  // lands on the disk and not in the link tree.
  EXPECT_EQ(c[0], "-d " + block + " restore -C " + a.link("t1") + "/.. " + prefix + "a/b/r2/t1");
  EXPECT_EQ(c[1],
            "-d " + block + " restore -C " + a.link("it", "x") + "/.. " + prefix + "a/b/r2/it/x");

  a.stand_in("restore", 5);
  out = a.restore({a.row(a.run2, static_cast<int>(t1.id))});
  EXPECT_NE(out.find("ERROR: bup restore of " + prefix + "a/b/r2/t1 failed with exit code 5"),
            std::string::npos)
      << out;

  // Without work disks the restore must stop before bup is called; the log is removed first so
  // that an empty calls() shows it.
  a.area.configdat->remove_section("disks");
  fs::remove(a.standin_log);
  out = a.restore({a.row(a.run2, static_cast<int>(t1.id))});
  EXPECT_NE(out.find("ERROR: no work disk to restore t1 into (no [disks] section)"),
            std::string::npos)
      << out;
  EXPECT_TRUE(a.calls().empty());
}

}  // namespace
