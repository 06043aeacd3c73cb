/*
 * Work area creation is tested against a real scratch area: files on disk, a link tree and a run
 * database. A test first registers a row with add_test, since the creation call needs its id, then
 * calls create() and looks at the returned paths, the error lines on stderr, the directories and
 * links, and the rundir and shortdir stored in the row. The fixture's link and work paths share
 * the tail a/b/r1/t1, one below the link tree and one below the disk. Failures come back in
 * different ways: as empty paths, as a WorkAreaFailure or as the end of the process.
 */
#include "launch/work_area.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/runs.hpp"
#include "launch/rundb_calls.hpp"
#include "testing/support.hpp"

using zvtest::read_file;
using zvtest::write_file;

namespace {

namespace fs = std::filesystem;

// A scratch area with a disk directory, a test source directory and a
// registered run of target a/b, named r1, whose database holds the test rows.
struct WorkAreaFixture {
  // Has to come before the paths below, whose initialisers use it.
  zvtest::TempDir dir;
  zelvar::area area;
  std::string disk = dir / "disk";
  std::string linktree = dir / "links";
  std::string src = dir / "src";
  keys::KeyValList keyvals{{"SYSTEM", "a"}, {"RELEASE", "b"}};
  // The tail is the key values a and b, the run name and the test name. The values follow the
  // order of keyvals, so link and work must change along with it.
  std::string link = linktree + "/a/b/r1/t1";
  std::string work = disk + "/a/b/r1/t1";
  // Saved on construction and put back by the destructor, so a level changed during a test does
  // not carry over to the next one.
  debug::Level verbosity = debug::verbosity();
  int run_id = 0;

  WorkAreaFixture() {
    area.path = dir / "area";
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", linktree);
    area.configdat->set("fields", "SYSTEM", "TEXT");
    area.configdat->set("fields", "RELEASE", "TEXT");
    fs::create_directories(area.path);
    fs::create_directories(disk);
    write_file(src + "/file1", "one\n");
    write_file(src + "/sub/file2", "two\n");
    common::clear_caches();
    auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
    run_id = static_cast<int>(
        db::register_run(*h, area, {{"SYSTEM", "a"}, {"RELEASE", "b"}}, "r1", "new", "n/a", "me")
            .value_or(0));
    // The ASSERT macros return from the function and cannot be used in a constructor, so the
    // failure is recorded and the test goes on with an invalid run id.
    if (run_id <= 0) ADD_FAILURE() << "the run was not registered";
  }
  // The run's record as the run queries give it.
  db::header_rows run_record() {
    auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
    db::run_record r = db::get_run_info(*h, area, run_id);
    // A run that is not found gives an empty value list beside the header, so the record still has
    // one row.
    return {r.header, {r.row.value_or(zv::ValueList{})}};
  }
  ~WorkAreaFixture() {
    common::clear_caches();
    debug::set_verbosity(verbosity);
  }

  // An empty item stands for the test's top-level row. The looked-up id is dereferenced unchecked,
  // so registration must have produced the row.
  std::int64_t add_test(const std::string& name, const std::string& item = "") {
    launch::rundb::general_call("register-test", run_id, area, {run_id, name, item});
    return *launch::rundb::get_test_id(run_id, name, item, area);
  }
  // (rundir, shortdir) of a row.
  std::pair<std::string, std::string> dirs(const std::string& name, const std::string& item = "") {
    auto row = launch::rundb::get_test_info_by_id(
        run_id, *launch::rundb::get_test_id(run_id, name, item, area), area);
    return {row->rundir, row->shortdir};
  }
  // The result and what was printed.
  std::pair<launch::WorkAreaPaths, std::string> create(
      std::int64_t id, const std::optional<std::string>& source, const launch::ItemDat& item = {},
      const std::string& testname = "t1", const launch::RunInfo& run = std::string("r1"),
      const keys::KeyValList* kv = nullptr) {
    testing::internal::CaptureStderr();
    auto r = launch::create_work_area(run_id, run, kv ? *kv : keyvals, id, source, disk, testname,
                                      item, area);
    return {r, testing::internal::GetCapturedStderr()};
  }
};

// symlink_status does not follow the link, so a dangling link counts as a link here, and a link to
// a directory does not count as a real directory below.
bool is_link(const std::string& p) { return fs::is_symlink(fs::symlink_status(p)); }
bool is_real_dir(const std::string& p) { return fs::is_directory(fs::symlink_status(p)); }
std::string target_of(const std::string& p) { return fs::read_symlink(p).string(); }

std::vector<std::string> error_lines(const std::string& err) {
  std::vector<std::string> out;
  // rfind from position 0 matches at the start of the line alone, so a message that merely
  // contains the word ERROR is left out.
  for (const auto& l : zvtest::split_lines(err))
    if (l.rfind("ERROR", 0) == 0) out.push_back(l);
  return out;
}

// Every path below root with its kind, for a before-and-after comparison.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(root)) return out;
  // The link test comes before the directory test because is_directory follows links and would
  // label a link to a directory " dir". The iterator does not descend into linked directories by
  // default.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().string() + (it->is_symlink()     ? " link"
                                      : it->is_directory() ? " dir"
                                                           : ""));
  return out;
}

}  // namespace

TEST(WorkArea, NonIteratedTestOnTheDiskLinkedFromTheLinkTree) {
  WorkAreaFixture f;
  auto id = f.add_test("t1");
  auto [r, err] = f.create(id, f.src);
  EXPECT_EQ(r, (launch::WorkAreaPaths{f.link, f.link}));
  EXPECT_EQ(error_lines(err), std::vector<std::string>{}) << err;
  EXPECT_TRUE(is_real_dir(f.work));
  EXPECT_EQ(read_file(f.work + "/file1"), "one\n");
  EXPECT_EQ(read_file(f.work + "/sub/file2"), "two\n");
  ASSERT_TRUE(is_link(f.link));
  EXPECT_EQ(target_of(f.link), f.work);
  // The copy's listing, appended to the work area's log.
  EXPECT_NE(read_file(f.work + "/zv_launch.log").find("sub/file2"), std::string::npos);
  // The top-level write comes last and, its link still dangling then,
  // records the link path twice.
  EXPECT_EQ(f.dirs("t1"), std::make_pair(f.link, f.link));

  // A later work area for the same name skips the top-level bookkeeping.
  auto [again, err2] = f.create(id, f.src);
  EXPECT_EQ(again, r);
  // The link resolves by now, so shortdir is the directory on the disk, where the first call had
  // left the link path again.
  EXPECT_EQ(f.dirs("t1"), std::make_pair(f.link, f.work));
}

TEST(WorkArea, IteratedTestGetsAnItemLinkBelowRealDirectories) {
  // The same item in two forms: the combination X=a, Y=b is joined to the path a/b, so both passes
  // must give equal results.
  for (const launch::ItemDat& item :
       {launch::ItemDat(items::Combination{{"X", "a"}, {"Y", "b"}}), launch::ItemDat("a/b")}) {
    WorkAreaFixture f;
    // The parent row is registered as well, because its directories are checked at the end.
    f.add_test("t1");
    auto id = f.add_test("t1", "a/b");
    auto [r, err] = f.create(id, f.src, item);
    const std::string item_work = f.work + "/a/b", item_link = f.link + "/a/b";
    EXPECT_EQ(r, (launch::WorkAreaPaths{item_link, f.link}));
    EXPECT_EQ(error_lines(err), std::vector<std::string>{}) << err;
    EXPECT_TRUE(is_real_dir(item_work));
    EXPECT_EQ(read_file(item_work + "/file1"), "one\n");
    // The levels above the item are real directories in the link tree, so that several items can
    // sit side by side; just the last level, b, is a link to the disk.
    EXPECT_TRUE(is_real_dir(f.link));
    EXPECT_TRUE(is_real_dir(f.link + "/a"));
    ASSERT_TRUE(is_link(item_link));
    EXPECT_EQ(target_of(item_link), item_work);
    EXPECT_EQ(f.dirs("t1", "a/b"), std::make_pair(item_link, item_work));
    // realpath follows links in the temporary directory's own path too, so the expected value is
    // computed instead of using f.link as it stands. The buffer comes from malloc and is freed
    // below.
    char* real = ::realpath(f.link.c_str(), nullptr);
    EXPECT_EQ(f.dirs("t1"), std::make_pair(f.link, std::string(real ? real : "")));
    std::free(real);
  }
}

TEST(WorkArea, StaleLinksArePointedAtTheCurrentDirectory) {
  WorkAreaFixture f;
  auto id = f.add_test("t1");
  fs::create_directories(f.linktree + "/a/b/r1");
  // A dangling link: a check that follows links would report nothing there, yet the name is taken.
  fs::create_directory_symlink(f.dir / "gone", f.link);
  auto [r, err] = f.create(id, f.src);
  EXPECT_EQ(target_of(f.link), f.work);

  fs::create_directories(f.dir / "otherdisk/t1");
  fs::remove(f.link);
  // The second case is a link that does resolve, but to another directory. It has to be repointed
  // as well, or the test would run in the wrong place.
  fs::create_directory_symlink(f.dir / "otherdisk/t1", f.link);
  f.create(id, f.src);
  EXPECT_EQ(target_of(f.link), f.work);
  EXPECT_EQ(read_file(f.link + "/file1"), "one\n");
}

TEST(WorkArea, WithoutSourceNothingIsCopiedAndNoRetry) {
  WorkAreaFixture f;
  auto id = f.add_test("t1");
  auto [r, err] = f.create(id, std::nullopt);
  // Empty paths are the failure result elsewhere, but here no error is printed and both the
  // directory and its link exist. The log is absent because it is the copy that writes it.
  EXPECT_EQ(r, launch::WorkAreaPaths{});
  EXPECT_EQ(error_lines(err), std::vector<std::string>{}) << err;
  EXPECT_TRUE(is_real_dir(f.work));
  EXPECT_TRUE(is_link(f.link));
  EXPECT_FALSE(fs::exists(f.work + "/file1"));
  EXPECT_FALSE(fs::exists(f.work + "/zv_launch.log"));
}

TEST(WorkArea, AFileInPlaceOfTheWorkAreaIsTriedThreeTimes) {
  WorkAreaFixture f;
  auto id = f.add_test("t1");
  // A plain file takes the name of the work area, so the directory cannot be made however often it
  // is tried.
  write_file(f.work, "in the way");
  auto [r, err] = f.create(id, f.src);
  EXPECT_EQ(r, launch::WorkAreaPaths{});
  const std::string line =
      "ERROR: Failed to create work area at " + f.work + " with link at " + f.link + "/";
  // Three attempts give two messages, counting down 2 and 1; after the last one the empty paths
  // are the only sign.
  EXPECT_EQ(error_lines(err), (std::vector<std::string>{line + ", remaining attempts 2",
                                                        line + ", remaining attempts 1"}));
  EXPECT_EQ(read_file(f.work), "in the way");
}

TEST(WorkArea, CopyCommandsAndAwkwardSourcePaths) {
  WorkAreaFixture f;
  auto id = f.add_test("t1");
  // The blanks and the apostrophe would split or break a shell command that held the path
  // unquoted.
  const std::string odd = f.dir / "it's a src";
  write_file(odd + "/file1", "odd\n");

  // The default copy, no shell in between.
  auto [r, err] = f.create(id, odd);
  EXPECT_EQ(error_lines(err), std::vector<std::string>{}) << err;
  EXPECT_EQ(read_file(f.work + "/file1"), "odd\n");

  // A configured command: both placeholders, one of them twice.
  write_file(odd + "/file1", "odd again\n");
  f.area.configdat->set("setup", "testcopycmd",
                        "test -d TEST_SRC_PATH && cp -r TEST_SRC_PATH/. TEST_TARG_PATH");
  auto [r2, err2] = f.create(id, odd);
  EXPECT_EQ(error_lines(err2), std::vector<std::string>{}) << err2;
  EXPECT_EQ(read_file(f.work + "/file1"), "odd again\n");

  // A failing configured command is reported and the work area used.
  f.area.configdat->set("setup", "testcopycmd", "false TEST_SRC_PATH");
  auto [r3, err3] = f.create(id, odd);
  EXPECT_EQ(r3, (launch::WorkAreaPaths{f.link, f.link}));
  EXPECT_EQ(error_lines(err3), std::vector<std::string>{"ERROR: problem with running \"false " +
                                                        common::shell_quote(odd) + "\""});
}

// A copy that fails fails the work area: a test must not run on what an
// earlier copy left there.
TEST(WorkArea, AMissingSourceFailsTheWorkArea) {
  WorkAreaFixture f;
  auto id = f.add_test("t1");
  const std::string missing = f.dir / "missing";
  // create() is not used here: the exception would leave it before it had ended its capture of
  // stderr.
  testing::internal::CaptureStderr();
  std::string failure;
  try {
    launch::create_work_area(f.run_id, std::string("r1"), f.keyvals, id, missing, f.disk, "t1", {},
                             f.area);
  } catch (const launch::WorkAreaFailure& e) {
    failure = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // This is the text copy_tree returns when opening the source fails: what it tried, the path and
  // the system's reason. The exception and the printed line each put their own words in front of
  // it.
  const std::string why = "cannot open directory " + missing + ": No such file or directory";
  EXPECT_EQ(failure, "cannot copy " + missing + " to " + f.work + ": " + why);
  EXPECT_EQ(error_lines(err), std::vector<std::string>{"ERROR: problem with copying " + missing +
                                                       " to " + f.work + ": " + why});
}

TEST(WorkArea, NamesThatCannotBeDirectoriesChangeNothing) {
  struct Case {
    const char* what;
    std::string run;
    std::string key;
    std::string test;
    launch::ItemDat item;
    std::string shown;
  };
  // In each row one input is spoiled: ".." would climb out of the tree, "x/y" would add a level,
  // and an empty name or the empty part in "a//b" would drop one. The last field is the text the
  // message must quote.
  for (const auto& c : std::vector<Case>{
           {"run name", "..", "b", "t1", {}, ".."},
           {"key value", "r1", "x/y", "t1", {}, "x/y"},
           {"test name", "r1", "b", "", {}, ""},
           {"item value", "r1", "b", "t1", items::Combination{{"X", ".."}}, ".."},
           {"item path", "r1", "b", "t1", std::string("a//b"), "a//b"},
       }) {
    WorkAreaFixture f;
    auto id = f.add_test("t1");
    keys::KeyValList kv{{"SYSTEM", "a"}, {"RELEASE", c.key}};
    // Taken after registration, since the fixture and the database write files of their own that
    // are not part of the comparison.
    auto files = tree(f.dir.str());
    auto [r, err] = f.create(id, f.src, c.item, c.test, c.run, &kv);
    EXPECT_EQ(r, launch::WorkAreaPaths{}) << c.what;
    EXPECT_EQ(error_lines(err),
              std::vector<std::string>{"ERROR: cannot make a work area for test " + c.test +
                                       ": \"" + c.shown + "\" is not a usable directory name"})
        << c.what;
    EXPECT_EQ(tree(f.dir.str()), files) << c.what;
    // A refused name must not put a path of this area into the row either.
    EXPECT_EQ(f.dirs("t1"),
              std::make_pair(std::string("/tmp/badname"), std::string("/tmp/badname")))
        << c.what;
  }
}

TEST(WorkArea, RunRecordGivesTheRunName) {
  WorkAreaFixture f;
  auto id = f.add_test("t1");
  // The run is handed over as a header and a row instead of a plain string, and the name r1 has to
  // be found through the runname column.
  db::header_rows run = f.run_record();
  ASSERT_NE(std::find(run.header.begin(), run.header.end(), "runname"), run.header.end());
  auto [r, err] = f.create(id, f.src, {}, "t1", run);
  EXPECT_EQ(r, (launch::WorkAreaPaths{f.link, f.link}));
  EXPECT_TRUE(is_real_dir(f.work));
}

TEST(WorkArea, AnIteratedParentThatCannotBeMadeEndsTheProcess) {
  WorkAreaFixture f;
  auto id = f.add_test("t1", "a/b");
  // The item a/b needs f.link to be a directory, so making f.link/a fails on this file.
  write_file(f.link, "a file where the test's directory goes");
  auto end = zvtest::catch_fatal([&] {
    launch::create_work_area(f.run_id, std::string("r1"), f.keyvals, id, f.src, f.disk, "t1",
                             std::string("a/b"), f.area);
  });
  EXPECT_TRUE(end.thrown);
  EXPECT_EQ(end.status, 1);
  const std::string start = "ERROR:  Failed to create directory " + f.link + "/a - cannot create";
  // rfind with position 0 is a prefix test. The text between the path and ", exiting" is left
  // open, so the exact reason is not fixed here.
  EXPECT_EQ(std::string(end.what).rfind(start, 0), 0u) << end.what;
  EXPECT_NE(std::string(end.what).find(", exiting"), std::string::npos) << end.what;
  EXPECT_NE(end.err.find(end.what), std::string::npos) << end.err;
}
