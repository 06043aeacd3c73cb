// The run's environment variables and an item's.
#include "runs/env_vars.hpp"

#include <gtest/gtest.h>

#include "common/args.hpp"
#include "run_area.hpp"

using runstest::RunArea;

namespace {

// Keeps the variables these tests touch and the per-run key cache.
struct EnvGuard {
  zvtest::ScopedEnv env;
  // Ids whose cached key values the destructor erases. A test fills this after construction, and
  // an id left out keeps its entry for the tests that run later in this process.
  std::vector<int> runs;
  EnvGuard() {
    // Only the names listed here are kept, so a test that exports another variable has to add it.
    for (const char* v : {"ZV_LINKTREE", "ZV_TARGET", "ZV_RUNNAME", "ZV_RUN_AREA_HOME", "release",
                          "platform", "GONE", "EXTRA", "I1", "I2"})
      env.keep(v);
  }
  ~EnvGuard() {
    // The cache is keyed by the run id alone, so a run with the same number in another test's area
    // would otherwise be given these key values.
    common::env_vars_by_run_id.with([&](auto& t) {
      for (int r : runs) t.erase(r);
    });
  }
};

// The marker tells a variable that is not set from one set to an empty string.
std::string var(const char* name) { return zvtest::env(name).value_or("<unset>"); }

}  // namespace

// The target is split along the keys: "1/x" gives release 1 and platform x.
TEST(RunEnv, KeysTargetRunNameAndArea) {
  RunArea r;
  EnvGuard g;
  g.runs = {r.run_id};
  g.env.set("ZV_TARGET", "1/x");
  DebugLines log(2);
  runs::set_zelvar_env_vars(r.run_id, r.a.area);
  EXPECT_EQ(var("release"), "1");
  EXPECT_EQ(var("platform"), "x");
  EXPECT_EQ(var("ZV_TARGET"), "1/x");
  EXPECT_EQ(var("ZV_RUNNAME"), "r1");
  EXPECT_EQ(var("ZV_RUN_AREA_HOME"), r.a.area.path);
  EXPECT_EQ(var("ZV_LINKTREE"), *configf::lookup(r.a.area.configdat.get(), "setup", "linktree"));
  EXPECT_TRUE(log.has("setenv release 1")) << log.all();

  // A second call for the run with other key values exports the first ones;
  // a ZV_TARGET already set stays.
  g.env.set("ZV_TARGET", "2/y");
  // The run name is passed in here, so ZV_RUNNAME changes to "other", while release and platform
  // still come from what the first call cached for this run id.
  runs::set_zelvar_env_vars(r.run_id, r.a.area, std::nullopt, "other",
                            keys::KeyValList{{"release", "9"}, {"platform", "z"}});
  EXPECT_EQ(var("release"), "1");
  EXPECT_EQ(var("platform"), "x");
  EXPECT_EQ(var("ZV_TARGET"), "2/y");
  EXPECT_EQ(var("ZV_RUNNAME"), "other");
}

TEST(RunEnv, TargetFromTheOptionsOnlyWhenUnset) {
  RunArea r;
  EnvGuard g;
  g.runs = {r.run_id};
  g.env.set("ZV_TARGET", std::nullopt);
  args::set_arg("-target", "1/x");
  runs::set_zelvar_env_vars(r.run_id, r.a.area, keys::KeyList{"release", "platform"});
  // The options are global to the process, so they are cleared before the checks and cannot reach
  // a later test.
  args::clear_arg_hash();
  EXPECT_EQ(var("ZV_TARGET"), "1/x");
  EXPECT_EQ(var("platform"), "x");
}

TEST(RunEnv, OverridesInTheirPlaceAndTheErrors) {
  RunArea r;
  EnvGuard g;
  // Id 7 is used by the second half of the test and gets a cache entry of its own, which has to go
  // as well.
  g.runs = {r.run_id, 7};
  g.env.set("ZV_TARGET", "1/x");
  g.env.set("GONE", "here");
  auto& conf = *r.a.area.configdat;
  // An override with an empty ConfigValue, unlike one with a string, removes the variable; GONE is
  // set above so that its removal shows.
  conf.set("env-override", "GONE", configf::ConfigValue());
  conf.set("env-override", "EXTRA", "e");
  // The overrides land between two groups of exports. Run name and area home come after them and
  // replace "lost" and "/lost", while the keys and the link tree come before them and are
  // replaced.
  conf.set("env-override", "ZV_RUNNAME", "lost");
  conf.set("env-override", "ZV_RUN_AREA_HOME", "/lost");
  conf.set("env-override", "release", "won");
  conf.set("env-override", "ZV_LINKTREE", "/won");
  runs::set_zelvar_env_vars(r.run_id, r.a.area);
  EXPECT_EQ(var("GONE"), "<unset>");
  EXPECT_EQ(var("EXTRA"), "e");
  EXPECT_EQ(var("ZV_RUNNAME"), "r1");
  EXPECT_EQ(var("ZV_RUN_AREA_HOME"), r.a.area.path);
  EXPECT_EQ(var("release"), "won");
  EXPECT_EQ(var("ZV_LINKTREE"), "/won");

  // No link tree and no run of that id: two ERROR lines, the rest is set.
  conf.remove_section("env-override");
  conf.set("setup", "dbdir", r.a.dbdir());  // the databases stay where they are
  conf.remove_key("setup", "linktree");
  g.env.set("ZV_LINKTREE", "/before");
  DebugLines log(0);
  runs::set_zelvar_env_vars(7, r.a.area, keys::KeyList{"release", "platform"});
  EXPECT_EQ(log.all(),
            "ERROR: linktree not set, should be set in zelvar.config in [setup] section.\n"
            "ERROR: no value for runname for id 7\n");
  // Neither error clears its variable: "/before" was set just above, and "r1" is left from the
  // first call.
  EXPECT_EQ(var("ZV_LINKTREE"), "/before");
  EXPECT_EQ(var("ZV_RUNNAME"), "r1");
  EXPECT_EQ(var("ZV_RUN_AREA_HOME"), r.a.area.path);
  // This was "won" after the first call. With the override section gone, the target's own value is
  // exported again, although no run 7 exists.
  EXPECT_EQ(var("release"), "1");
}

TEST(RunEnv, NeitherTargetNorKeyValues) {
  RunArea r;
  EnvGuard g;
  g.runs = {r.run_id};
  g.env.set("ZV_TARGET", std::nullopt);
  g.env.set("release", std::nullopt);
  runs::set_zelvar_env_vars(r.run_id, r.a.area);
  EXPECT_EQ(var("ZV_TARGET"), "<unset>");
  EXPECT_EQ(var("release"), "<unset>");
  EXPECT_EQ(var("ZV_RUNNAME"), "r1");
}

TEST(ItemEnv, PairsInOrder) {
  EnvGuard g;
  {
    DebugLines log(2);
    runs::set_item_env_vars({{"I1", "a"}, {"I2", "b"}, {"I1", "c"}});
    // A name given twice is exported twice and not merged, so the last pair decides: I1 ends as c.
    EXPECT_EQ(log.all(), "setenv I1 a\nsetenv I2 b\nsetenv I1 c\n");
  }
  EXPECT_EQ(var("I1"), "c");
  EXPECT_EQ(var("I2"), "b");
  DebugLines log(2);
  runs::set_item_env_vars({});
  EXPECT_TRUE(log.lines.empty());
}
