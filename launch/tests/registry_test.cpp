#include "launch/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/state.hpp"
#include "testing/support.hpp"

using zvtest::write_file;

namespace {

namespace fs = std::filesystem;

// An area record on a scratch directory, its configuration built in place.
struct TestArea {
  zvtest::TempDir dir;
  zelvar::area area;
  TestArea() {
    area.path = dir / "area";
    area.configdat = std::make_shared<configf::ConfigTable>();
    fs::create_directories(area.path + "/tests");
  }
  std::string test(const std::string& where, const std::string& name,
                   const std::string& config = "[setup]\n") {
    std::string d = where + "/" + name;
    write_file(d + "/testconfig", config);
    return d;
  }
};

// What the area's table of test configurations holds for the name.
std::shared_ptr<configf::ConfigTable> stored(const zelvar::area& area, const std::string& name) {
  return common::area_state(area)->testconfigs.lock()->at(name);
}

}  // namespace

TEST(Registry, FindsTestsAlongTheSearchPath) {
  TestArea a;
  const std::string tests = a.area.path + "/tests";
  const std::string extra = a.dir / "extra", other = a.dir / "other";
  std::string alpha_extra = a.test(extra, "alpha");
  a.test(tests, "alpha");
  std::string beta = a.test(tests, "beta");
  std::string gamma = a.test(other, "gamma");
  fs::create_directories(tests + "/noconfig");
  write_file(tests + "/plainfile", "x");
  a.test(tests, ".hidden");

  a.area.configdat->set("tests-paths", "1", extra);
  a.area.configdat->set("tests-paths", "2", a.dir / "missing");
  a.area.configdat->set("tests-paths", "3", other + "/");
  EXPECT_EQ(tests::get_tests_search_path(a.area.configdat.get(), a.area),
            (std::vector<std::string>{extra, a.dir / "missing", other + "/", tests}));
  tests::Registry all = tests::get_all(a.area);
  EXPECT_EQ(
      all, (tests::Registry{{"alpha", alpha_extra}, {"beta", beta}, {"gamma", other + "//gamma"}}));

  // Without [tests-paths] only the area's tests directory is searched.
  a.area.configdat->remove_section("tests-paths");
  EXPECT_EQ(tests::get_tests_search_path(a.area.configdat.get(), a.area),
            std::vector<std::string>{tests});
  EXPECT_EQ(tests::get_all(a.area), (tests::Registry{{"alpha", tests + "/alpha"}, {"beta", beta}}));

  // A registry passed in keeps what it holds.
  tests::Registry given{{"alpha", "/elsewhere/alpha"}};
  tests::get_valid_tests(given, {tests});
  EXPECT_EQ(given, (tests::Registry{{"alpha", "/elsewhere/alpha"}, {"beta", beta}}));
  EXPECT_EQ(tests::get_valid_tests(given, {}), given);
}

// A file is read again when its time, size or inode changed; an unchanged
// one gives the table read before.
TEST(Registry, ReadsATestConfigurationAgainWhenItChanged) {
  TestArea a;
  zvtest::ScopedEnv env;
  env.keep("ZV_PRE_VAR");
  const std::string tests = a.area.path + "/tests";
  a.test(tests, "t1", "[setup]\nrunscript one\n");
  auto cfg = tests::get_testconfig("t1", {}, configf::AllowSystem::no, a.area);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(configf::lookup(*cfg, "setup", "runscript"), "one");
  EXPECT_EQ(tests::get_testconfig("t1", {}, configf::AllowSystem::no, a.area), cfg);
  write_file(tests + "/t1/testconfig", "[setup]\nrunscript two-2\n");
  cfg = tests::get_testconfig("t1", {}, configf::AllowSystem::no, a.area);
  EXPECT_EQ(configf::lookup(*cfg, "setup", "runscript"), "two-2");
  EXPECT_EQ(stored(a.area, "t1"), cfg);
  // Replaced by another file of the same size (an editor's save).
  write_file(tests + "/t1/new", "[setup]\nrunscript six-6\n");
  fs::rename(tests + "/t1/new", tests + "/t1/testconfig");
  cfg = tests::get_testconfig("t1", {}, configf::AllowSystem::no, a.area);
  EXPECT_EQ(configf::lookup(*cfg, "setup", "runscript"), "six-6");

  // The registry's entry is where the file is looked for.
  std::string elsewhere = a.test(a.dir / "x", "t1", "[setup]\nrunscript three\n");
  cfg = tests::get_testconfig("t1", {{"t1", elsewhere}}, configf::AllowSystem::no, a.area);
  EXPECT_EQ(configf::lookup(*cfg, "setup", "runscript"), "three");

  // Missing: nothing, silently, and the table says so.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tests::get_testconfig("nosuch", {}, configf::AllowSystem::no, a.area));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stored(a.area, "nosuch"), nullptr);
  if (::geteuid() != 0) {
    a.test(tests, "locked");
    ::chmod((tests + "/locked/testconfig").c_str(), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tests::get_testconfig("locked", {}, configf::AllowSystem::no, a.area));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stored(a.area, "locked"), nullptr);
  }

  // Commands and exports follow the allow-system mode.
  a.test(tests, "sys",
         "[pre-launch-env-vars]\nZV_PRE_VAR exported\n[setup]\nval [system echo hi]\n");
  zv::env::set("ZV_PRE_VAR", std::nullopt);
  cfg = tests::get_testconfig("sys", {}, configf::AllowSystem::no, a.area);
  EXPECT_FALSE(cfg->get("setup", "val"));
  EXPECT_EQ(zvtest::env("ZV_PRE_VAR"), std::nullopt);
  cfg = tests::get_testconfig("sys", {}, configf::AllowSystem::return_procs, a.area);
  auto val = cfg->get("setup", "val");
  ASSERT_TRUE(val);
  EXPECT_TRUE(val->is_deferred());
  EXPECT_EQ(val->resolve(), "hi");
  EXPECT_EQ(zvtest::env("ZV_PRE_VAR"), "exported");
}
