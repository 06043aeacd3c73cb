/*
 * Checks the configuration snapshot that a run leaves for the tests it starts: setup_for_run fills
 * an area record, cache_config writes a time-stamped file and points the link .zelvar.cfg at it,
 * and read_cached_config or a later set-up reads it back under a launched test's environment.
 * These calls depend on the process's options, environment and current directory, so each test
 * makes them in a child process. The child gathers its complaints in a string that ends up on
 * standard output, and the parent expects that output to be empty. Set-up has to come before
 * cache_config, which takes the link tree from the area record.
 */
#include "launch/cached_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "area_fixture.hpp"
#include "common/args.hpp"
#include "common/config_write.hpp"
#include "common/state.hpp"
#include "launch/setup.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"

using zvtest::write_file;

namespace {

namespace fs = std::filesystem;

std::string link_of(const std::string& path) {
  // The error_code form keeps a missing link from throwing: the result is then an empty string,
  // which fails the caller's comparison with a readable message.
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// The options of a run command that starts tests.
void run_options(const char* target, const char* runname) {
  // Without -runtests, or without a run name, cache_config writes no snapshot, so tests that
  // expect one call this first.
  args::set_arg("-runtests", "%");
  args::set_arg("-target", target);
  args::set_arg("-runname", runname);
}

// The environment of a test that a run started.
void launched_test(const char* target, const char* runname) {
  ::setenv("ZV_CMDINFO", "x", 1);
  ::setenv("ZV_TARGET", target, 1);
  ::setenv("ZV_RUNNAME", runname, 1);
}

}  // namespace

TEST(CachedConfig, RunWritesSnapshotAndLaunchedTestReadsIt) {
  ScratchArea a;
  const std::string rundir = a.linktree + "/ubuntu/v1/run1";
  auto r = in_area_child(a.top, [&] {
    ::umask(022);
    // The snapshot's name ends in the clock's seconds, so a fixed clock makes it predictable:
    // 1700000000 here, and 1700000060 after the advance by 60 further down.
    zv::clock::ScopedFake clock(1700000000);
    run_options("ubuntu/v1", "run1");
    zelvar::area area;
    launch::setup_for_run(area);
    launch::cache_config(area);
    std::string bad;
    std::string snap = rundir + "/.zelvar.cfg.1700000000";
    if (link_of(rundir + "/.zelvar.cfg") != snap)
      bad += "link " + link_of(rundir + "/.zelvar.cfg") + "; ";
    // Compared before the table is changed below, while the file and the record in memory must
    // still agree.
    auto written = configf::read_alist(snap);
    if (!(*written == *area.configdat)) bad += "snapshot differs; ";
    // It holds the [env-override] values: the user's alone, whatever the
    // umask.
    struct stat st {};
    // With the umask 022 a file created with the usual 0666 would end as 0644, so 0600 shows that
    // the writer restricts the mode itself.
    if (::stat(snap.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)
      bad += "mode " + std::to_string(st.st_mode & 0777) + "; ";

    // A later start of the same run writes a new snapshot and moves the link.
    clock.advance(60);
    // This key exists only in memory and so only in the second snapshot; finding it later proves
    // that the link led to the newer file.
    area.configdat->set("setup", "added", "later");
    launch::cache_config(area);
    std::string snap2 = rundir + "/.zelvar.cfg.1700000060";
    if (link_of(rundir + "/.zelvar.cfg") != snap2) bad += "moved link; ";
    if (!fs::exists(snap)) bad += "old snapshot removed; ";

    // The main file changes; a test launched by the run still sees the
    // snapshot, with false values intact.
    write_file(a.top + "/zelvar.config", "[setup]\nlinktree /elsewhere\n");
    // Only the environment changes sides here. ZV_LINKTREE is still exported from the run's
    // set-up, and with the target and run name it leads to the run's directory.
    launched_test("ubuntu/v1", "run1");
    zelvar::area test;
    launch::setup_for_run(test, true);
    if (configf::lookup(test.configdat.get(), "setup", "linktree") != a.linktree)
      bad += "launched test read the main file; ";
    if (configf::lookup(test.configdat.get(), "setup", "added") != "later") bad += "not newest; ";
    // The fixture writes flagonly without a value. It must come back as a present entry that is
    // false, not as a missing one.
    auto flag = test.configdat->get("setup", "flagonly");
    if (!flag || !flag->is_false()) bad += "false value lost; ";
    // The area's top is known as usual, but filepath stays unset because the table came from the
    // snapshot and not from a main file.
    if (test.path != a.top || test.configinfo->filepath) bad += "configinfo; ";
    // The order is that of the file; a sorted table would give RELEASE before SYSTEM.
    if (configf::section_vars(*test.configdat, "fields") !=
        std::vector<std::string>{"SYSTEM", "RELEASE"})
      bad += "order; ";
    return bad;
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The whole text is compared: two lines for each of the two cache_config calls, and nothing from
  // the launched test's set-up.
  EXPECT_EQ(r.err,
            "INFO: (0) Have -runtests with target=ubuntu/v1, runname=run1, fulldir=" + rundir +
                "\nINFO: (0) Caching zelvar.config in " + rundir +
                "/.zelvar.cfg\n"
                "INFO: (0) Have -runtests with target=ubuntu/v1, runname=run1, fulldir=" +
                rundir + "\nINFO: (0) Caching zelvar.config in " + rundir + "/.zelvar.cfg\n");
}

TEST(CachedConfig, NothingWithoutRuntestsTargetOrRunName) {
  ScratchArea a;
  auto r = in_area_child(a.top, [&] {
    zelvar::area area;
    launch::setup_for_run(area);
    // Target and run name are both given, so the missing -runtests is the only reason for the
    // first call to do nothing.
    args::set_arg("-runname", "run1");
    args::set_arg("-target", "ubuntu/v1");
    launch::cache_config(area);  // no -runtests: silent
    std::string bad;
    if (fs::exists(a.linktree + "/ubuntu")) bad += "written without -runtests; ";
    // Drops the run name set above, which would otherwise still be there for the second case.
    args::clear_arg_hash();
    args::set_arg("-runtests", "%");
    args::set_arg("-target", "ubuntu/v1");
    launch::cache_config(area);  // no run name
    if (fs::exists(a.linktree + "/ubuntu")) bad += "written without run name; ";
    // This record never went through set-up, so it has no configuration even though all three
    // options are now present.
    zelvar::area empty;
    run_options("ubuntu/v1", "r");
    launch::cache_config(empty);  // no configuration: silent
    return bad;
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // Only the second call speaks. The absent run name is printed as #f, also inside the path, but
  // no such directory is made.
  EXPECT_EQ(r.err, "INFO: (0) Have -runtests with target=ubuntu/v1, runname=#f, fulldir=" +
                       a.linktree + "/ubuntu/v1/#f\n");
}

TEST(CachedConfig, LaunchedTestFallsBackToTheMainFile) {
  ScratchArea a;
  auto r = in_area_child(a.top, [&] {
    std::string rundir = a.linktree + "/t/r";
    // No run takes part here, so the directory, the link and the snapshots are made by hand.
    fs::create_directories(rundir);
    ::setenv("ZV_LINKTREE", a.linktree.c_str(), 1);
    ::setenv("ZV_TARGET", "t", 1);
    ::setenv("ZV_RUNNAME", "r", 1);
    std::string bad;
    // A link whose snapshot is gone, then a snapshot that holds no list.
    if (::symlink((rundir + "/.zelvar.cfg.1").c_str(), (rundir + "/.zelvar.cfg").c_str()) != 0)
      return std::string("symlink");
    ::setenv("ZV_CMDINFO", "x", 1);
    if (launch::read_cached_config()) bad += "dangling link read; ";
    // Writing to the link's target makes the dangling link resolve, so this case fails on the
    // content alone.
    write_file(rundir + "/.zelvar.cfg.1", "(((");
    if (launch::read_cached_config()) bad += "malformed snapshot read; ";
    // Not a launched test: a good snapshot is not looked at.
    configf::ConfigTable t;
    // A value unlike the main file's, so that the last lookup can tell which of the two was read.
    t.set("setup", "linktree", "/cached");
    configf::write_alist(t, rundir + "/.zelvar.cfg.1");
    // Proves that this snapshot is readable; the refusal after ZV_CMDINFO is unset can then only
    // come from the environment.
    if (!launch::read_cached_config()) bad += "good snapshot not read; ";
    ::unsetenv("ZV_CMDINFO");
    if (launch::read_cached_config()) bad += "read outside a launched test; ";
    zelvar::area area;
    launch::setup_for_run(area);
    if (configf::lookup(area.configdat.get(), "setup", "linktree") != a.linktree)
      bad += "main file not read; ";
    return bad;
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("WARNING: ignoring the unreadable configuration snapshot"),
            std::string::npos)
      << r.err;
}

// The snapshot's place comes from the area record, not from the exported
// variable: it is written in the run's directory after ZV_LINKTREE is gone,
// and a relative link tree is kept absolute in the record.
TEST(CachedConfig, SnapshotTakesTheLinkTreeFromTheAreaRecord) {
  ScratchArea a;
  // Taken from the area's top, ../links is the same directory as the fixture's absolute link tree.
  write_file(a.top + "/zelvar.config", "[setup]\nlinktree ../links\n");
  auto r = in_area_child(a.top, [&] {
    run_options("t", "r");
    zelvar::area area;
    launch::setup_for_run(area);
    std::string bad;
    // weakly_canonical resolves symbolic links in the temporary path without requiring that the
    // whole path exists.
    if (area.linktree != fs::weakly_canonical(a.linktree).string())
      bad += "record holds " + area.linktree + "; ";
    if (common::getenv("ZV_LINKTREE") != area.linktree) bad += "export differs; ";
    zv::env::set("ZV_LINKTREE", std::nullopt);
    // From elsewhere: nothing depends on the current directory any more.
    if (::chdir("/") != 0) return std::string("chdir");
    launch::cache_config(area);
    std::string link = a.linktree + "/t/r/.zelvar.cfg";
    if (!fs::exists(link)) bad += "no snapshot at " + link + "; ";
    return bad;
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(CachedConfig, LaunchedTestWithoutTopDirectoryEnds) {
  ScratchArea a;
  auto r = in_area_child(a.top, [&] {
    run_options("t", "r");
    zelvar::area area;
    launch::setup_for_run(area);
    // A good snapshot is in place, so the missing ZV_RUN_AREA_HOME is what ends the launched
    // test's set-up.
    launch::cache_config(area);
    launched_test("t", "r");
    ::unsetenv("ZV_RUN_AREA_HOME");
    zelvar::area test;
    launch::setup_for_run(test, true);
    // Printed only if set-up comes back; the empty output expected below shows that the process
    // ended inside it.
    return std::string("returned");
  });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR: failed to find the top path to your Zelvar area.\n"),
            std::string::npos)
      << r.err;
}

TEST(CachedConfig, RelativeLinkTreeGivesAWorkingLink) {
  ScratchArea a;
  // A symbolic link's relative target is resolved from the link's own directory. Were
  // links/t/r/.zelvar.cfg.N stored as it stands, it would be sought below links/t/r/links/t/r and
  // the link would dangle.
  write_file(a.top + "/zelvar.config", "[setup]\nlinktree links\n");
  auto r = in_area_child(a.top, [&] {
    run_options("t", "r");
    zelvar::area area;
    launch::setup_for_run(area);
    launch::cache_config(area);
    launched_test("t", "r");
    auto info = launch::read_cached_config();
    if (!info) return std::string("link does not resolve: ") + link_of("links/t/r/.zelvar.cfg");
    return std::string();
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(CachedConfig, OtherConfigFileAndRunNameOption) {
  ScratchArea a;
  write_file(a.top + "/other.config", "[setup]\nlinktree " + a.linktree + "/x\n");
  auto r = in_area_child(a.top, [&] {
    args::set_arg("-config", "other.config");
    // The run name is also accepted under this key, and reading the configuration exports it as
    // ZV_RUNNAME.
    args::set_arg(":runname", "fromkey");
    auto info = launch::read_zelvar_config();
    std::string bad;
    if (!info->table || configf::lookup(*info->table, "setup", "linktree") != a.linktree + "/x")
      bad += "not the other file; ";
    if (common::getenv("ZV_RUNNAME") != "fromkey") bad += "ZV_RUNNAME; ";
    if (common::getenv("ZV_RUN_AREA_HOME") != a.top) bad += "ZV_RUN_AREA_HOME; ";
    // The first read has already exported ZV_RUN_AREA_HOME, yet a missing file must leave both the
    // table and the top path unset.
    args::set_arg("-config", "missing.config");
    info = launch::read_zelvar_config();
    if (info->table || info->toppath) bad += "missing file found; ";
    return bad;
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// The snapshot or its link cannot be written (the run's directory made
// read-only, as a user to whom that applies; a name in the link's way): the
// link that named the older snapshot is removed and the run is told, so no
// test of this run reads an earlier run's configuration.
TEST(CachedConfig, AFailedSnapshotLeavesNoLinkToAnOlderOne) {
  zvtest::ChildResult r = zvtest::run_in_child([] {
    // A non-empty answer skips the checks and is printed at the end, which fails the test instead
    // of passing it unchecked.
    std::string bad = zvtest::drop_root_in_child();
    if (bad.empty()) {
      // Made after root is dropped, so that the directories belong to the user whose permissions
      // are tested; in_area_child is not used for that reason.
      ScratchArea a;
      for (const char* v :
           {"ZV_RUN_AREA_HOME", "ZV_CMDINFO", "ZV_LINKTREE", "ZV_TARGET", "ZV_RUNNAME"})
        ::unsetenv(v);
      if (::chdir(a.top.c_str()) != 0) std::exit(99);
      zv::clock::ScopedFake clock(1700000000);
      run_options("t", "r");
      zelvar::area area;
      launch::setup_for_run(area);
      const std::string rundir = a.linktree + "/t/r", link = rundir + "/.zelvar.cfg";
      launch::cache_config(area);
      if (link_of(link) != rundir + "/.zelvar.cfg.1700000000") bad += "no first link; ";

      ::chmod(rundir.c_str(), 0555);
      clock.advance(60);
      launch::cache_config(area);
      struct stat st;
      // lstat looks at the link itself. stat would follow it and also fail for a dangling link,
      // hiding one that was left behind.
      if (::lstat(link.c_str(), &st) == 0) bad += "read-only: link left to " + link_of(link) + "; ";
      // Removing a name needs write permission on its directory, so this checks that the run's
      // directory ends up with the mode 0555 it had.
      if (::stat(rundir.c_str(), &st) != 0 || (st.st_mode & 0777) != 0555) bad += "mode; ";
      ::chmod(rundir.c_str(), 0755);

      clock.advance(60);
      launch::cache_config(area);
      // Two advances of 60 give 1700000120. A working link is needed again before the second kind
      // of failure.
      if (link_of(link) != rundir + "/.zelvar.cfg.1700000120") bad += "no third link; ";
      // The directory is writable now, so the snapshot succeeds; a directory in the place of the
      // link's temporary name makes only the pointing step fail.
      fs::create_directory(link + ".tmp" + std::to_string(::getpid()));
      clock.advance(60);
      launch::cache_config(area);
      if (::lstat(link.c_str(), &st) == 0) bad += "link in the way: link left; ";
    }
    std::fputs(bad.c_str(), stdout);
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR: could not write the configuration snapshot "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ERROR: could not point "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR: removed "), std::string::npos) << r.err;
}

// Names that would lead out of the link tree are refused on both sides: the
// run makes nothing, the launched test reads nothing through them.
TEST(CachedConfig, NamesThatLeaveTheLinkTreeAreRefused) {
  ScratchArea a;
  auto r = in_area_child(a.top, [&] {
    std::string bad;
    zelvar::area area;
    // Done before the bad names are set, so the link tree exists for the listing below and holds
    // at most .db.
    launch::setup_for_run(area);
    // Followed literally, this target would put the run in r beside the link tree; the next pair,
    // t and .., would lead back to the link tree itself.
    run_options("..", "r");
    launch::cache_config(area);
    run_options("t", "..");
    launch::cache_config(area);
    for (const auto& e : fs::directory_iterator(a.linktree))
      if (e.path().filename() != ".db") bad += "made " + e.path().string() + "; ";
    if (fs::exists(a.dir / "r") || fs::exists(a.dir / ".zelvar.cfg")) bad += "made outside; ";
    // With t present and a well-formed list where t/.. leads, the path would resolve, so only a
    // check of the name can stop the read.
    fs::create_directories(a.linktree + "/t");
    write_file(a.linktree + "/.zelvar.cfg", "()");
    ::setenv("ZV_LINKTREE", a.linktree.c_str(), 1);
    launched_test("t", "..");
    if (launch::read_cached_config()) bad += "read through ..; ";
    return bad;
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR: the target .. has the part \"..\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR: the run name \"..\" cannot name a directory of the run"),
            std::string::npos)
      << r.err;
}
