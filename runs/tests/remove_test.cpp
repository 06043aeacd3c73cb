// Test directory removal on real work areas, links and run databases.
#include "runs/remove.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common/process.hpp"
#include "launch/orchestration.hpp"
#include "remote/wiring.hpp"
#include "remove_area.hpp"
#include "runs/fetch.hpp"
#include "runs/operations.hpp"
#include "runs/wiring.hpp"

using runstest::present;
using runstest::RemoveArea;
using runstest::triggered;
using zv::Value;
namespace fs = std::filesystem;

namespace {

}  // namespace

TEST(RemoveTestDirectory, EachModeMarksFirstRemovesThenRecords) {
  struct Case {
    const char* mode;
    const char* before_key;  // the trigger key of the state set first
    const char* after;       // state/status afterwards
    bool records_kept;
  };
  const Case cases[] = {
      {"remove-all", "REMOVING/", "DELETED/n/a", false},
      {"remove-data-only", "CLEANING/", "NOT_STARTED/n/a", true},
      {"archive-remove", "ARCHIVE_REMOVING/", "ARCHIVED/PASS", true},
  };
  for (const auto& c : cases) {
    RemoveArea t;
    const std::string name = std::string("t_") + c.mode;
    // A trigger only starts while the run directory is a directory: its
    // line shows that the work area was still there when the state was set.
    t.triggers(name, std::string(c.before_key) + " true\n");
    auto m = t.make(name);
    t.steps_and_data(m.id);
    DebugLines log(1);
    runs::remove_test_directory(t.row(m.id), c.mode, t.a.area);
    const auto keys = triggered(log);
    ASSERT_FALSE(keys.empty()) << c.mode << "\n" << log.all();
    EXPECT_EQ(keys.front(), c.before_key) << c.mode;
    EXPECT_FALSE(present(m.wa)) << c.mode;
    EXPECT_FALSE(present(m.link)) << c.mode;
    EXPECT_TRUE(fs::exists(t.disk)) << c.mode;
    EXPECT_EQ(t.state_status(m.id), c.after) << c.mode;
    EXPECT_EQ(t.live_rows("test_steps", m.id), c.records_kept ? 2 : 0) << c.mode;
    EXPECT_EQ(t.live_rows("test_data", m.id), c.records_kept ? 2 : 0) << c.mode;
    EXPECT_TRUE(log.has("INFO: (1) Attempting to remove  dir " + fs::canonical(t.disk).string()))
        << log.all();
    EXPECT_TRUE(log.has("INFO: (1) Removing symlink " + m.link)) << log.all();
  }
}

TEST(RemoveTestDirectory, LinksDirectoriesAndPlaceholders) {
  RemoveArea t;
  // A dangling link: nothing real to remove, the link still goes.
  {
    auto m = t.make("dangling");
    fs::remove_all(m.wa);
    DebugLines log(0);
    runs::remove_test_directory(t.row(m.id), "remove-all", t.a.area);
    EXPECT_TRUE(log.has("WARNING: no real directory corrosponding to link " + m.link +
                        ", nothing done"))
        << log.all();
    EXPECT_FALSE(present(m.link));
    EXPECT_EQ(t.state_status(m.id), "DELETED/n/a");
  }
  // A run directory that is a real directory in the link tree (a parent
  // test's roll-up directory): it is the work area, gone with it, and no
  // WARNING says it is missing afterwards.
  {
    auto m = t.make("realdir");
    fs::remove(m.link);
    fs::create_directories(m.link + "/sub");
    zvtest::write_file(m.link + "/sub/f", "x");
    DebugLines log(0);
    runs::remove_test_directory(t.row(m.id), "remove-all", t.a.area);
    EXPECT_FALSE(present(m.link));
    EXPECT_EQ(log.all().find("WARNING"), std::string::npos) << log.all();
  }
  // The placeholders: nothing on disk, the mode's database step all the
  // same. A placeholder names no directory of the test even when one of
  // that name is there ("n/a" below the current directory here): it stays.
  for (const char* placeholder : {"/tmp/badname", "n/a"}) {
    zvtest::TempDir cwd;
    fs::create_directories(cwd / "n/a");
    zvtest::ScopedCwd in(cwd.str());
    const std::string name = std::string("placeholder") + (placeholder[0] == '/' ? "1" : "2");
    auto m = t.make(name);
    t.set_rundir(name, "", placeholder);
    DebugLines log(0);
    runs::remove_test_directory(t.row(m.id), "remove-data-only", t.a.area);
    EXPECT_TRUE(log.has("NOTE: the run dir for this test is undefined. Test may have already been "
                        "deleted."))
        << log.all();
    EXPECT_TRUE(present(m.wa));
    EXPECT_TRUE(present(cwd / "n/a"));
    EXPECT_EQ(t.state_status(m.id), "NOT_STARTED/n/a");
  }
  // A path of five characters or fewer is never removed.
  {
    auto m = t.make("short");
    fs::remove(m.link);
    fs::create_directory_symlink("/tmp", m.link);
    DebugLines log(0);
    runs::remove_test_directory(t.row(m.id), "remove-all", t.a.area);
    EXPECT_TRUE(log.has("WARNING: directory /tmp does not exist")) << log.all();
    EXPECT_TRUE(fs::is_directory("/tmp"));
    EXPECT_FALSE(present(m.link));
  }
}

TEST(RemoveTestDirectory, RefusesWhatLiesOutsideTheDisksAndLinkTree) {
  RemoveArea t;
  auto m = t.make("outside");
  t.steps_and_data(m.id);
  const fs::path elsewhere = t.a.dir / "elsewhere" / "precious";
  zvtest::write_file(elsewhere / "marker", "keep me\n");
  fs::remove(m.link);
  fs::create_directory_symlink(elsewhere, m.link);
  DebugLines log(0);
  runs::remove_test_directory(t.row(m.id), "remove-all", t.a.area);
  EXPECT_TRUE(fs::exists(elsewhere / "marker"));
  EXPECT_TRUE(log.has("ERROR: not removing " + fs::canonical(elsewhere).string() +
                      ", it is no test directory below the run area's disks or link tree"))
      << log.all();
  // The link itself and the records go as the mode says.
  EXPECT_FALSE(present(m.link));
  EXPECT_EQ(t.state_status(m.id), "DELETED/n/a");
  EXPECT_EQ(t.live_rows("test_steps", m.id), 0);

  // A test's directory lies below the target's parts and the run's name (two
  // keys here); the disk itself, a target or a run is none. A link through
  // the link tree that resolves outside is outside.
  using runs::removal::is_contained;
  EXPECT_FALSE(is_contained(t.disk.string(), "x", t.a.area));
  EXPECT_FALSE(is_contained((t.disk / "a").string(), "x", t.a.area));
  EXPECT_FALSE(is_contained((t.disk / "1/x/r1").string(), "x", t.a.area));
  EXPECT_TRUE(is_contained((t.disk / "1/x/r1/t").string(), "x", t.a.area));
  EXPECT_FALSE(is_contained((t.a.dir / "diskette/1/x/r1/t").string(), "x", t.a.area));
  EXPECT_TRUE(is_contained((t.a.dir / "lt/1/x/r1/t/item").string(), "x", t.a.area));
  EXPECT_FALSE(is_contained((t.a.dir / "lt/1/x").string(), "x", t.a.area));
  fs::create_directories(t.a.dir / "lt");
  fs::create_directory_symlink(elsewhere, t.a.dir / "lt" / "hop");
  EXPECT_FALSE(is_contained((t.a.dir / "lt" / "hop").string(), "x", t.a.area));
  // Nothing under the databases' directory, however deep or however reached.
  fs::create_directories(t.a.dir / "lt/.db/1/x/r1/t");
  EXPECT_FALSE(is_contained((t.a.dir / "lt/.db").string(), "x", t.a.area));
  EXPECT_FALSE(is_contained((t.a.dir / "lt/.db/1/x/r1/t").string(), "x", t.a.area));
  fs::create_directories(t.disk / "1/x/r1");
  fs::create_directory_symlink(t.a.dir / "lt/.db/1/x/r1/t", t.disk / "1/x/r1/viadb");
  EXPECT_FALSE(is_contained((t.disk / "1/x/r1/viadb").string(), "x", t.a.area));
  // Without [disks], the test's own tmp_run qualifies, with its items'
  // directories, and only that.
  runstest::RunArea plain;
  const std::string tmp_run = plain.a.area.path + "/tests/t9/tmp_run";
  fs::create_directories(tmp_run + "/small/fast");
  EXPECT_TRUE(is_contained(tmp_run, "t9", plain.a.area));
  EXPECT_TRUE(is_contained(tmp_run + "/small/fast", "t9", plain.a.area));
  EXPECT_FALSE(is_contained(plain.a.area.path + "/tests/t9", "t9", plain.a.area));
  EXPECT_FALSE(is_contained(tmp_run, "t8", plain.a.area));
  EXPECT_FALSE(is_contained(tmp_run, "t9", t.a.area));
}

TEST(RemoveTestDirectory, ReadOnlyTreeGoesAfterTheOneRetry) {
  if (::geteuid() == 0) {
    // Root removes read-only directories at once: the same test as nobody.
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "run as root, and no setpriv";
    common::SpawnRequest req;
    req.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                fs::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=RemoveTestDirectory.ReadOnlyTreeGoesAfterTheOneRetry"};
    const auto r = common::run_capture(req);
    std::string out;
    for (const auto& l : r.lines) out += l + "\n";
    EXPECT_EQ(r.status, 0) << out << r.err;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out << r.err;
    return;
  }
  RemoveArea t;
  auto m = t.make("readonly");
  ::chmod((m.wa + "/sub/deeper").c_str(), 0500);
  ::chmod((m.wa + "/sub").c_str(), 0500);
  DebugLines log(0);
  runs::remove_test_directory(t.row(m.id), "remove-all", t.a.area);
  EXPECT_FALSE(present(m.wa));
  EXPECT_FALSE(log.has("ERROR: There was a problem removing")) << log.all();

  // A tree that stays (its parent cannot be written): the ERROR line, and
  // the retry has given nobody but the owner new rights.
  const fs::path parent = t.a.dir / "closed";
  const fs::path stays = parent / "in";
  zvtest::write_file(stays / "f", "x");
  ::chmod(stays.c_str(), 0700);
  ::chmod(parent.c_str(), 0500);
  DebugLines log2(0);
  runs::recursive_delete_with_error_msg(stays.string());
  EXPECT_TRUE(log2.has("ERROR: There was a problem removing " + stays.string() + " with rm -f"))
      << log2.all();
  struct stat st {};
  ASSERT_EQ(::stat(stays.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ::chmod(parent.c_str(), 0700);
}

TEST(RemoveTestDirectory, DataDatabaseGoesLast) {
  RemoveArea t;
  auto m = t.make("order");
  zvtest::write_file(m.wa + "/a.log", "x");
  // Pass 1 takes the sub-directories, pass 2 every other entry but the
  // data database: stopping after pass 2 leaves only that file.
  const fs::path d = m.wa;
  for (const auto& e : fs::directory_iterator(d))
    if (fs::is_directory(e.path())) runs::recursive_delete_with_error_msg(e.path().string());
  runs::safe_delete_test_dir(m.wa);
  EXPECT_FALSE(present(m.wa));
  // A path that itself matches "testdat.db" keeps every file for the last pass.
  const std::string odd = (t.disk / "testdatXdb").string();
  zvtest::write_file(odd + "/x", "x");
  runs::safe_delete_test_dir(odd);
  EXPECT_FALSE(present(odd));
}

TEST(GetDirUpN, CutsTrailingComponents) {
  struct Case {
    const char* path;
    int n;
    const char* want;
  };
  const Case cases[] = {
      {"/a/b/c/d", 1, "/a/b/c"}, {"/a/b/c/d", 2, "/a/b"}, {"x/y", 1, "/x"},
      {"/a/b", 2, "/"},          {"/a/b", 5, "/"},        {"//a//b/", 1, "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(runs::get_dir_up_n(c.path, c.n), c.want) << c.path;
  EXPECT_EQ(runs::get_dir_up_n("/a/b/c"), "/a/b");
}

TEST(RemoveTestDirectory, TheStartUpFillsTheLaunchersHook) {
  wiring::wire_remote_call_path();
  wiring::wire_runs_layer();
  RemoveArea t;
  auto m = t.make("hooked");
  launch::orchestration::remove_test_directory(t.row(m.id), "remove-data-only", t.a.area);
  EXPECT_FALSE(present(m.wa));
  EXPECT_EQ(t.state_status(m.id), "NOT_STARTED/n/a");
}

// --- a removal that ends between its steps ------------------------------------------

namespace {

const char* const child_env = "ZV_TEST_REMOVAL_CHILD";

}  // namespace

// Run only as the child below: marks the test and removes its files, then
// ends the process before its records are handled.
TEST(RemovalChild, MarkAndRemoveFilesThenEnd) {
  const auto spec = zvtest::env(child_env);
  if (!spec) GTEST_SKIP() << "run by RemoveTestDirectory.AStopBetweenTheStepsIsFinishedLater";
  // area path, run id, test id
  std::istringstream in(*spec);
  std::string path;
  int run_id = 0;
  std::int64_t test_id = 0;
  in >> path >> run_id >> test_id;
  zelvar::area area;
  area.path = path;
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", path + "/lt");
  area.configdat->ensure_section("fields");
  for (const auto& k : {"release", "platform"}) area.configdat->set("fields", k, "TEXT");
  area.configdat->ensure_section("disks");
  area.configdat->set("disks", "disk0", path + "/disk");
  wiring::wire_remote_call_path();
  const db::test row =
      db::test::from_value(rmt::get_test_info_by_id(Value(run_id), Value(test_id), area));
  runs::removal::mark_before(row, "remove-all", area);
  runs::removal::remove_files(row, area);
  std::_Exit(0);
}

TEST(RemoveTestDirectory, AStopBetweenTheStepsIsFinishedLater) {
  RemoveArea t;
  auto m = t.make("crash");
  t.steps_and_data(m.id);
  common::SpawnRequest req;
  req.argv = {"/proc/self/exe", "--gtest_filter=RemovalChild.MarkAndRemoveFilesThenEnd"};
  req.env = {{child_env, t.a.area.path + " " + std::to_string(t.run_id) + " " +
                             std::to_string(m.id)}};
  req.out = common::Stream::null;
  const auto r = common::run_capture(req);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(present(m.wa));
  EXPECT_FALSE(present(m.link));
  // Still listed, and marked as being removed.
  const auto listed = zv::get_tests_for_run(Value(t.run_id), "%", {}, {}, t.a.area);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state + "/" + listed[0].status, "REMOVING/LOCKED");

  DebugLines log(1);
  runs::operate_on("remove-runs", "1/x", "r1", "%", t.a.area);
  EXPECT_EQ(t.state_status(m.id), "DELETED/n/a");
  EXPECT_EQ(t.live_rows("test_steps", m.id), 0);
  EXPECT_TRUE(log.has("Removing run: 1/x r1 and related record")) << log.all();
  EXPECT_EQ(dbtest::sqlite3_cmd(t.a.file("main.db"), "SELECT state FROM runs WHERE runname='r1';"),
            "deleted");
}

// After a whole run: its directory in the link tree and on each disk goes,
// with everything the harness left in it; what a link in it leads to, a run
// directory reached through a link, another run and names that leave their
// place stay.
TEST(RemoveRunDirectories, TheRunsDirectoriesGoWhatLiesElsewhereStays) {
  RemoveArea t;
  const fs::path lt = t.a.dir / "lt";
  const fs::path elsewhere = t.a.dir / "elsewhere";
  zvtest::write_file(elsewhere / "marker", "keep me\n");
  zvtest::write_file(lt / "1/x/r1/.zelvar.cfg.1700000000", "()\n");
  fs::create_symlink(lt / "1/x/r1/.zelvar.cfg.1700000000", lt / "1/x/r1/.zelvar.cfg");
  zvtest::write_file(lt / "1/x/r1/items/zelvar-rollup-items.html", "<html/>\n");
  fs::create_directory_symlink(elsewhere, lt / "1/x/r1/away");
  fs::create_directories(t.disk / "1/x/r1/items/small");
  zvtest::write_file(lt / "1/x/r2/.zelvar.cfg.1", "()\n");
  fs::create_directories(t.disk / "1/x/r2/t");
  // A target whose directory is a link elsewhere.
  zvtest::write_file(t.a.dir / "other/r1/marker", "keep me\n");
  fs::create_directory_symlink(t.a.dir / "other", lt / "1/y");

  DebugLines log(0);
  runs::remove_run_directories("1/x", "r1", t.a.area);
  EXPECT_FALSE(present(lt / "1/x/r1")) << log.all();
  EXPECT_FALSE(present(t.disk / "1/x/r1")) << log.all();
  EXPECT_TRUE(fs::exists(elsewhere / "marker"));
  EXPECT_TRUE(fs::exists(lt / "1/x/r2/.zelvar.cfg.1"));
  EXPECT_TRUE(fs::exists(t.disk / "1/x/r2/t"));
  EXPECT_EQ(log.all().find("WARNING"), std::string::npos) << log.all();

  runs::remove_run_directories("1/y", "r1", t.a.area);
  EXPECT_TRUE(fs::exists(t.a.dir / "other/r1/marker"));
  EXPECT_TRUE(log.has("ERROR: not removing " + (fs::canonical(lt) / "1/y/r1").string()))
      << log.all();
  for (const auto& [target, run] : std::vector<std::pair<std::string, std::string>>{
           {"1/x", ".."}, {"1/..", "x"}, {"1/x", ""}}) {
    runs::remove_run_directories(target, run, t.a.area);
    EXPECT_TRUE(fs::exists(lt / "1/x/r2/.zelvar.cfg.1")) << target << " " << run;
  }
}
