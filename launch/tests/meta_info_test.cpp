/*
 * Checks how a test row's load, free space, duration, uname and host are measured and stored, and
 * how a kill request is read. MetaArea seeds one row with known values and swaps in a fixed free
 * space reader; the cases call an update and read the row back to see which columns moved. The
 * reader and the store callback are set through free functions, so whoever sets one must also
 * clear it, or later tests in the process would still use it.
 */
#include "launch/meta_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "common/hostinfo.hpp"
#include "common/process.hpp"
#include "launch/tests/status_fixture.hpp"
#include "platform/clock.hpp"

using zv::Value;

namespace {

// A run test whose meta columns hold known values, and 4242 free blocks
// wherever free space is asked for.
struct MetaArea : StatusArea {
  // Runs before the constructor body, which needs the id to seed the row.
  int id = add(run2, "t1", "", "RUNNING", "n/a");
  MetaArea() {
    common::set_free_space_reader(
        [](const std::string&) { return std::optional<std::int64_t>(4242); });
    // No measurement can give a load of -5, and 1 differs from the reader's 4242, so an update
    // that skipped a column shows up.
    tests::update_central_meta_info(run2, id, -5, 1, 77, "old-uname", "old-host", area);
  }
  ~MetaArea() { common::set_free_space_reader(nullptr); }
};

std::string host_name() {
  // The zeroed buffer is one byte longer than the size passed to gethostname, so a name that fills
  // it still ends in a zero.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

}  // namespace

TEST(MetaInfo, FullMetaInfoMeasuresAndStores) {
  MetaArea a;
  // The work area need not exist, because the replaced reader ignores its path. The duration of 0
  // must replace the seeded 77.
  tests::set_full_meta_info(nullptr, a.id, a.run2, 0, "/no/such/work/area", 10, a.area);
  const db::test row = a.row(a.run2, a.id);
  EXPECT_GE(row.cpuload, 0);
  EXPECT_EQ(row.diskfree, 4242);
  EXPECT_EQ(row.run_duration, 0);
  const auto uname = common::run_argv_to_list({"uname", "-srvpio"}).lines;
  // Stops the test here if uname gave no line, since front() on an empty list is undefined.
  ASSERT_FALSE(uname.empty());
  EXPECT_EQ(row.uname, uname.front());
  EXPECT_EQ(row.host, host_name());
}

TEST(MetaInfo, CentralUpdateWritesOnlyWhatIsGiven) {
  MetaArea a;
  tests::update_central_meta_info(a.run2, a.id, 1.5, 10, std::nullopt, "u2", "h2", a.area);
  db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.cpuload, 1.5);
  EXPECT_EQ(row.diskfree, 10);
  EXPECT_EQ(row.run_duration, 77);
  EXPECT_EQ(row.uname, "u2");
  EXPECT_EQ(row.host, "h2");
  // Uname and host are stored only as a pair. Each of these calls gives just one, so u2 and h2
  // stay, while the duration of 30 shows that the other columns were still written.
  tests::update_central_meta_info(a.run2, a.id, 2, 20, 30, "u3", std::nullopt, a.area);
  tests::update_central_meta_info(a.run2, a.id, 2, 20, 30, std::nullopt, "h3", a.area);
  row = a.row(a.run2, a.id);
  EXPECT_EQ(row.run_duration, 30);
  EXPECT_EQ(row.uname, "u2");
  EXPECT_EQ(row.host, "h2");
}

TEST(MetaInfo, KillRequestIsExactlyKillreq) {
  StatusArea a;
  struct Row {
    std::string state;
    bool expect;
  };
  for (const Row& r : {Row{"KILLREQ", true}, Row{"KILLED", false}, Row{"killreq", false}}) {
    const int id = a.add(a.run2, "t-" + r.state, "", r.state, "n/a");
    EXPECT_EQ(tests::test_get_kill_request(a.run2, id, a.area), r.expect) << r.state;
  }
  // This row does hold KILLREQ, so the false answers below come from the arguments: an id with no
  // row, an id as a string, a run as a string.
  const int id = a.add(a.run2, "t", "", "KILLREQ", "n/a");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tests::test_get_kill_request(a.run2, 4242, a.area));
  EXPECT_FALSE(tests::test_get_kill_request(a.run2, Value(std::to_string(id)), a.area));
  EXPECT_FALSE(tests::test_get_kill_request(Value("x"), id, a.area));
  testing::internal::GetCapturedStderr();
}

TEST(MetaInfo, PartialMetaInfoStoreOrFallback) {
  MetaArea a;
  // Lives through both halves, so its sleep list adds up: {10} after the fallback, and still one
  // entry after the store call.
  zv::clock::ScopedFake clock;
  {
    // Without the per-test store: one warning, a 10 s pause, the full form.
    testing::internal::CaptureStderr();
    tests::set_partial_meta_info(a.id, a.run2, 12, "/work", 10, a.area);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("INFO: (0) WARNING: failed to set meta info. Will try 10 more times\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(clock.sleeps(), std::vector<double>{10});
    const db::test row = a.row(a.run2, a.id);
    EXPECT_EQ(row.diskfree, 4242);
    EXPECT_EQ(row.run_duration, 12);
  }
  std::vector<std::string> calls;
  // The lambda holds calls by reference, so it is cleared before calls goes out of scope.
  tests::set_testdat_meta_update_fn([&](int run, std::int64_t id, const std::string& work, double,
                                        std::optional<std::int64_t> diskfree,
                                        std::optional<std::int64_t> minutes, const zelvar::area&) {
    calls.push_back(std::to_string(run) + " " + std::to_string(id) + " " + work + " " +
                    std::to_string(diskfree.value_or(-1)) + " " +
                    std::to_string(minutes.value_or(-1)));
  });
  tests::set_partial_meta_info(a.id, a.run2, 13, "/work", 10, a.area);
  tests::set_testdat_meta_update_fn(nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{std::to_string(a.run2) + " " + std::to_string(a.id) +
                                            " /work 4242 13"});
  EXPECT_EQ(clock.sleeps().size(), 1u);
  // Still 12, not 13: with a store set, the central row is left alone.
  EXPECT_EQ(a.row(a.run2, a.id).run_duration, 12);
}
