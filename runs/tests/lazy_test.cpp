// The configuration cache along the test search path and the prerequisite
// cache on the injectable clock.
#include "runs/lazy.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "run_area.hpp"

using runstest::L;
using runstest::RunArea;
using zv::Value;

namespace {

// The marker tells a missing variable from an empty one.
std::string setup_value(const std::shared_ptr<configf::ConfigTable>& t, const char* var) {
  return configf::lookup(t.get(), "setup", var).value_or("<none>");
}

}  // namespace

TEST(LazyTestConfig, FirstDirectoryWinsAndStaysCached) {
  RunArea r;
  const std::string extra = (r.a.dir / "more").string();
  // The same test name exists in the extra directory and in the area's own tests directory, and
  // the extra one has to be searched first.
  r.a.area.configdat->set("tests-paths", "p1", extra);
  zvtest::write_file(extra + "/lz-both/testconfig", "[setup]\nwhich first\n");
  zvtest::write_file(r.a.area.path + "/tests/lz-both/testconfig", "[setup]\nwhich second\n");

  auto t = zv::lazy_read_test_config("lz-both", r.a.area);
  ASSERT_TRUE(t);
  EXPECT_EQ(setup_value(t, "which"), "first");
  zvtest::write_file(extra + "/lz-both/testconfig", "[setup]\nwhich changed\n");
  // Compares the pointers: the very same table comes back, so the changed file was not read again.
  EXPECT_EQ(zv::lazy_read_test_config("lz-both", r.a.area), t);

  // No readable file: a line, nothing returned and nothing kept.
  zvtest::write_file(r.a.area.path + "/tests/lz-none/testconfig", "[setup]\nwhich x\n");
  std::filesystem::permissions(r.a.area.path + "/tests/lz-none/testconfig",
                               std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;  // root reads it anyway
  if (!root) {
    DebugLines log(0);
    EXPECT_FALSE(zv::lazy_read_test_config("lz-none", r.a.area));
    EXPECT_TRUE(log.has("INFO: (0) No readable testconfig found for lz-none")) << log.all();
  }
  // The test's directory goes away too, so the next call meets a missing file instead of an
  // unreadable one and must log the same line.
  std::filesystem::remove_all(r.a.area.path + "/tests/lz-none");
  {
    DebugLines log(0);
    EXPECT_FALSE(zv::lazy_read_test_config("lz-none", r.a.area));
    EXPECT_EQ(log.all(), "INFO: (0) No readable testconfig found for lz-none\n");
  }
  // A failed lookup must leave no entry behind, or the file written below would not be found.
  EXPECT_EQ(
      common::area_state(r.a.area)->testconfigs.with([](auto& t) { return t.count("lz-none"); }),
      0u);
  // Once a file appears, it is found.
  zvtest::write_file(r.a.area.path + "/tests/lz-none/testconfig", "[setup]\nwhich late\n");
  EXPECT_EQ(setup_value(zv::lazy_read_test_config("lz-none", r.a.area), "which"), "late");
}

TEST(LazyTestConfig, LinkTreeSetForTheReadOnly) {
  RunArea r;
  zvtest::ScopedEnv env;
  env.set("ZV_LINKTREE", std::nullopt);
  const std::string lt = *configf::lookup(r.a.area.configdat.get(), "setup", "linktree");
  // The getenv is evaluated while the file is read, so "seen" records what ZV_LINKTREE was at that
  // moment.
  zvtest::write_file(r.a.area.path + "/tests/lz-lt/testconfig",
                     "[setup]\nseen #{getenv ZV_LINKTREE}\n");
  auto t = zv::lazy_read_test_config("lz-lt", r.a.area);
  EXPECT_EQ(setup_value(t, "seen"), lt);
  // The variable was not set before the read, so it has to be unset again afterwards, not left
  // empty.
  EXPECT_FALSE(zvtest::env("ZV_LINKTREE"));

  // A value there before comes back.
  common::area_state(r.a.area)->testconfigs.with([](auto& t) { t.erase("lz-lt"); });
  env.set("ZV_LINKTREE", "/before");
  // The configured link tree takes the place of "/before" during the read.
  EXPECT_EQ(setup_value(zv::lazy_read_test_config("lz-lt", r.a.area), "seen"), lt);
  EXPECT_EQ(zvtest::env("ZV_LINKTREE"), "/before");
}

TEST(LazyPrereqs, FiveSecondsPerKeyWithoutTheItemMap) {
  RunArea r;
  zv::clock::ScopedFake fake;
  const std::int64_t w = r.add("lzw", "", "RUNNING", "n/a");
  const Value waitons = L({"lzw"});
  const Value normal = L({runstest::sym("normal")}), toplevel = L({runstest::sym("toplevel")});
  // Returns how many prerequisites are still not met; the item map defaults to false, as for a
  // test without one.
  auto not_met = [&](const Value& mode, const Value& itemmap = Value(false)) {
    return zv::lazy_get_prereqs_not_met(r.run_id, waitons, "", r.a.area, mode, itemmap).size();
  };
  EXPECT_EQ(not_met(normal), 1u);
  fake.advance(2);
  // The prerequisite now passes in the database, so a fresh answer would be 0, and any 1 after
  // this comes from the cache.
  rmt::general_call(runstest::sym("state-status"), r.run_id, r.a.area, {"COMPLETED", "PASS", w});
  {
    DebugLines log(4);
    EXPECT_EQ(not_met(normal), 1u);  // cached: the change is not seen
    EXPECT_TRUE(log.has("Using lazy value res: ")) << log.all();
  }
  EXPECT_EQ(not_met(normal, L({L({"a", "b"})})), 1u);  // another item map, same key
  EXPECT_EQ(not_met(toplevel), 0u);                    // another mode is asked anew
  // The clock now stands at 2 + 3 = 5 s. An entry exactly 5 s old no longer counts as fresh, so
  // the database is asked and gives 0.
  fake.advance(3);                                     // 5 s after the first
  EXPECT_EQ(not_met(normal), 0u);
  // The cache outlives this test and its entries were made under the fake clock, so both are
  // removed. The key is made of area, run id, waitons, item path and mode; the item map has no
  // part in it.
  common::pre_reqs_met_cache.with([&](auto& c) {
    const Value area = common::area_key(r.a.area);
    c.erase(L({area, r.run_id, waitons, "", normal}));
    c.erase(L({area, r.run_id, waitons, "", toplevel}));
  });
}
