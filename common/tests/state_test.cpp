/*
 * Checks state that the whole process shares, such as remote connections, caches, per-area data
 * and database access, together with small lookups for versions, colours and names. Such state
 * outlives a test, so tests clear or restore stores they fill, or use area paths of their own.
 * Where an effect cannot be undone, or a value is fixed at start-up, the check runs in a child or
 * a fresh process.
 */
#include "common/state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "common/program.hpp"
#include "testing/support.hpp"

using zv::Value;
using zvtest::in_child;

// A null table means the default one. Id 3 is put there and id 5 in the area's table, and each
// must be invisible from the other side.
TEST(RemoteRegistry, DefaultTableAndAreaTableAreSeparate) {
  auto area_table = std::make_shared<common::RemoteTable>();
  EXPECT_EQ(common::get_remote(nullptr, 3), nullptr);
  EXPECT_TRUE(common::get_remote_all(area_table).empty());

  auto conn = std::make_shared<int>(42);
  common::set_remote(nullptr, 3, conn);
  common::set_remote(area_table, 5, std::make_shared<int>(7));
  // Shared pointers compare by address, so this asks for the very object that was registered, not
  // for an equal number.
  EXPECT_EQ(common::get_remote(nullptr, 3), conn);
  EXPECT_EQ(common::get_remote(area_table, 3), nullptr);
  EXPECT_EQ(common::get_remote_all(area_table), std::vector<int>{5});

  auto other = std::make_shared<int>(43);
  common::set_remote(nullptr, 3, other);  // replaces
  EXPECT_EQ(common::get_remote(nullptr, 3), other);

  // This also leaves the default table empty for later tests, since it lives as long as the
  // process.
  common::del_remote(nullptr, 3);
  common::del_remote(nullptr, 3);  // absent: nothing happens
  EXPECT_EQ(common::get_remote(nullptr, 3), nullptr);
  EXPECT_TRUE(common::get_remote_all(nullptr).empty());
}

// Four threads write, list and delete in one table at once; a lost update would show in the final
// size.
TEST(RemoteRegistry, SurvivesConcurrentUse) {
  auto table = std::make_shared<common::RemoteTable>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The ranges do not overlap: thread 1 uses 10000 to 11999. The threads compete for the
        // table but never for an entry.
        int id = t * 10000 + i;
        common::set_remote(table, id, std::make_shared<int>(i));
        common::get_remote_all(table);
        // Odd numbers are removed again, which leaves 1000 of each thread's 2000 entries.
        if (i % 2) common::del_remote(table, id);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(common::get_remote_all(table).size(), 4u * 1000u);
}

TEST(Version, SignatureIsVersionAndFourCharactersOfTheRevision) {
  EXPECT_EQ(common::zelvar_version_text(), "1.6014");
  // The revision is global, so the built one is kept here and put back at the end.
  const std::string built = program::fossil_hash();
  program::set_fossil_hash("abcd0123456789abcdef0123456789abcdef0123");
  EXPECT_EQ(common::version_signature(), "1.6014-abcd");
  program::set_fossil_hash(built);
}

// Runs the test below once more in a new process with HOME and USER removed; ZV_EXPECT_NO_HOME
// turns on its stricter half.
TEST(HomeAndUser, FalseWhenUnsetAtStartUp) {
  // The values are taken at start-up, so look at a fresh process.
  std::string cmd = std::string("env -u HOME -u USER ZV_EXPECT_NO_HOME=1 ") + ZV_BINARY_DIR +
                    "/common/test_common --gtest_filter=HomeAndUser.TakenFromTheEnvironment"
                    " >/dev/null 2>&1";
  // The result is a wait status, not an exit code. A program the shell cannot find gives 127 and
  // fails the check too.
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
}

TEST(HomeAndUser, TakenFromTheEnvironment) {
  EXPECT_EQ(common::home.get(), common::getenv("HOME"));
  EXPECT_EQ(common::user.get(), common::getenv("USER"));
  // Comparing with the environment alone would not show that an unset variable reads as false, so
  // the fresh process asks for that explicitly.
  if (common::getenv("ZV_EXPECT_NO_HOME")) {
    EXPECT_FALSE(common::home.get());
    EXPECT_FALSE(common::user.get());
  }
}

TEST(AssocDefault, FirstMatchingEntryByContent) {
  // The key a occurs twice to show that the first entry wins, and the last entry has a key but no
  // value.
  Value l = Value::list({Value::list({"a", 1}), Value::list({Value::symbol("b"), "x"}),
                         Value::list({"a", 2}), Value::list({Value(3), "three"}),
                         Value::list({"short"})});
  EXPECT_EQ(common::assoc_default("a", l), Value(1));
  EXPECT_EQ(common::assoc_default(Value::symbol("b"), l), Value("x"));
  EXPECT_EQ(common::assoc_default("b", l), std::nullopt);  // a text is not a symbol
  EXPECT_EQ(common::assoc_default(3, l), Value("three"));
  EXPECT_EQ(common::assoc_default(3.0, l), std::nullopt);  // a real is not an integer
  EXPECT_EQ(common::assoc_default("missing", l), std::nullopt);
  EXPECT_EQ(common::assoc_default("missing", l, "dflt"), Value("dflt"));
  // The key is found, but its entry has no second element, so the default is used as for a missing
  // key.
  EXPECT_EQ(common::assoc_default("short", l, "dflt"), Value("dflt"));
}

// A status outside the table gives black, and that includes lower-case pass and the empty text.
TEST(Colors, ExactCaseSensitiveNames) {
  struct Case {
    const char* status;
    const char* color;
  } cases[] = {{"PASS", "green"},    {"FAIL", "red"},       {"WARN", "orange"},
               {"KILLED", "orange"}, {"KILLREQ", "purple"}, {"RUNNING", "blue"},
               {"ABORT", "brown"},   {"pass", "black"},     {"", "black"}};
  for (const auto& c : cases)
    EXPECT_EQ(common::get_color_from_status(c.status), c.color) << c.status;
}

// The five are target, keys, keyvals, toptest_paths and env_vars_by_run_id. Two further caches,
// testconfigs and pre_reqs_met_cache, are filled as well to show that they survive.
TEST(Caches, ClearCachesReplacesOnlyTheFive) {
  zelvar::area one, two;
  one.path = "/zv-test/area-one";
  two.path = "/zv-test/area-two";
  common::target.lock()->emplace("t", Value(1));
  common::area_state(one)->keys.set({"a", "b"});
  common::area_state(two)->keys.set({"c"});
  common::keyvals.lock()->emplace(1, std::vector<std::string>{"x"});
  common::toptest_paths.lock()->emplace("t", "/p");
  common::env_vars_by_run_id.lock()->operator[](1)["a"] = "x";
  common::area_state(one)->testconfigs.lock()->emplace("t", nullptr);
  common::pre_reqs_met_cache.lock()->emplace(Value::list({1, "w"}), common::PreReqsEntry{5, true});

  common::clear_caches();

  EXPECT_TRUE(common::target.get().empty());
  EXPECT_TRUE(common::area_state(one)->keys.get().empty());
  // Keys are held per area, so a second area shows that clearing reaches more than one of them.
  EXPECT_TRUE(common::area_state(two)->keys.get().empty());
  EXPECT_TRUE(common::keyvals.get().empty());
  EXPECT_TRUE(common::toptest_paths.get().empty());
  EXPECT_TRUE(common::env_vars_by_run_id.get().empty());
  EXPECT_EQ(common::area_state(one)->testconfigs.get().count("t"), 1u);
  EXPECT_EQ(common::pre_reqs_met_cache.get().count(Value::list({1, "w"})), 1u);
  // The call under test leaves these two filled, so they are emptied by hand for the tests that
  // follow.
  common::area_state(one)->testconfigs.set({});
  common::pre_reqs_met_cache.set({});
}

// What is learnt of one area never shows in another; the same area reached
// through another spelling of its path is the same.
TEST(AreaState, KeptApartPerArea) {
  zelvar::area one, two, one_again;
  one.path = "/zv-test/state-one";
  two.path = "/zv-test/state-two";
  one_again.path = "/zv-test/./state-one/";
  common::area_state(one)->keys.set({"release"});
  common::db_write_denied(one);
  EXPECT_EQ(common::area_state(one_again)->keys.get(), std::vector<std::string>{"release"});
  EXPECT_TRUE(common::area_state(two)->keys.get().empty());
  // The denial recorded for one is found through the other spelling, does not touch two, and does
  // not apply when no area is given.
  EXPECT_FALSE(common::db_write_allowed(&one_again));
  EXPECT_TRUE(common::db_write_allowed(&two));
  EXPECT_TRUE(common::db_write_allowed(nullptr));
  // Area state is found by path and outlives the area objects, so the keys would otherwise remain.
  common::area_state(one)->keys.set({});
}

TEST(DbAccess, BlockingIsFinal) {
  // In a child: the block lasts for the life of the process.
  EXPECT_EQ(in_child([] {
              // An empty text means success; any other text names the step that failed and appears
              // in the parent's comparison.
              if (!common::db_access_allowed()) return "not allowed at first";
              common::db_block_further_queries();
              if (common::db_access_allowed()) return "allowed after the block";
              return "";
            }),
            "");
}

TEST(TestsuiteName, FromSetupElseLastPathComponent) {
  zelvar::area a;
  a.path = "/proj/regress";
  EXPECT_EQ(common::get_testsuite_name(a), "regress");
  // The fallback is tried in two situations, first without a table and then with a setup section
  // that lacks testsuite. Only an explicit testsuite overrides the path's last component.
  a.configdat = std::make_shared<configf::ConfigTable>();
  a.configdat->set("setup", "other", "x");
  EXPECT_EQ(common::get_testsuite_name(a), "regress");
  a.configdat->set("setup", "testsuite", "nightly");
  EXPECT_EQ(common::get_testsuite_name(a), "nightly");
}
