// Finding and marking tests whose process died, on a run's file, with the
// clock fixed and event times back-dated with the sqlite3 command.
#include "db/incomplete.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "platform/machine.hpp"
#include "platform/clock.hpp"
#include "run_fixture.hpp"

using dbtest::TestRun;
using zv::Value;

namespace {

struct ScopedVerbosity {
  debug::Level saved = debug::verbosity();
  explicit ScopedVerbosity(int v) { debug::set_verbosity(v); }
  ~ScopedVerbosity() { debug::set_verbosity(saved); }
};

// Sets a test's age (seconds before the fixed clock) and run duration.
void back_date(TestRun& r, std::int64_t id, std::int64_t age, std::int64_t run_duration = 0) {
  r.q("UPDATE tests SET event_time=" + std::to_string(zv::clock::now_seconds() - age) +
      ", run_duration=" + std::to_string(run_duration) + " WHERE id=" + std::to_string(id) + ";");
}

// Started with this variable naming a directory, the test program writes
// its process record there and ends, before any test runs: the record of a
// process in a PID namespace of its own, as a launched test writes it.
constexpr const char* record_writer_var = "ZV_TEST_WRITE_PROCESS_RECORD";
[[maybe_unused]] const bool record_writer = [] {
  if (const char* dir = std::getenv(record_writer_var))
    std::_Exit(process::write_test_process_file(dir) ? 0 : 1);
  return false;
}();

}  // namespace

TEST(IncompleteTests, WhatCountsAsStale) {
  struct Case {
    const char* what;
    std::string state;
    std::string item, uname;
    std::int64_t age, run_duration;
    Value ovr;
    std::optional<std::string> deadtime;
    bool found;
  };
  const std::vector<Case> cases{
      {"running at the dead time", "RUNNING", "a", "Linux", 7200, 0, false, {}, false},
      {"running past it", "RUNNING", "a", "Linux", 7201, 0, false, {}, true},
      {"run duration adds", "RUNNING", "a", "Linux", 7300, 100, false, {}, false},
      {"run duration adds, past it", "RUNNING", "a", "Linux", 7301, 100, false, {}, true},
      {"launched a day", "LAUNCHED", "a", "Linux", 86400, 0, false, {}, false},
      {"launched past a day", "LAUNCHED", "a", "Linux", 86401, 0, false, {}, true},
      {"launched ignores the dead time", "LAUNCHED", "a", "Linux", 100, 0, Value(60), {}, false},
      {"remote host start", "REMOTEHOSTSTART", "", "Linux", 7200, 0, false, {}, false},
      {"remote host start past it", "REMOTEHOSTSTART", "", "Linux", 7201, 0, false, {}, true},
      {"override wins", "RUNNING", "a", "Linux", 61, 0, Value(60), "1000", true},
      {"override as text ignored", "RUNNING", "a", "Linux", 61, 0, Value("60"), "1000", false},
      {"setting used", "RUNNING", "a", "Linux", 1001, 0, Value("60"), "1000", true},
      {"bad setting gives 7200", "RUNNING", "a", "Linux", 7200, 0, false, "abc", false},
      {"bad setting gives 7200, past it", "RUNNING", "a", "Linux", 7201, 0, false, "abc", true},
      {"item never on a host", "RUNNING", "a", "n/a", 7201, 0, false, {}, true},
      {"completed stays", "COMPLETED", "a", "Linux", 90000, 0, false, {}, false},
  };
  zv::clock::ScopedFake clock(2e9);
  for (const auto& c : cases) {
    TestRun r;
    if (c.deadtime) r.a.area.configdat->set("setup", "deadtime", *c.deadtime);
    const auto id = r.add("t", c.item, c.state, "n/a", c.uname);
    back_date(r, id, c.age, c.run_duration);
    testing::internal::CaptureStderr();
    EXPECT_EQ(db::have_incompletes(*r.h, r.a.area, 1, c.ovr), c.found) << c.what;
    db::find_and_mark_incomplete(*r.h, r.a.area, 1, c.ovr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string expected = c.found ? "INCOMPLETE|n/a" : c.state + "|n/a";
    EXPECT_EQ(r.q("SELECT state, status FROM tests WHERE id=" + std::to_string(id) + ";"), expected)
        << c.what;
    EXPECT_EQ(err.find("WARNING: Marking test(s); " + std::to_string(id) + " as INCOMPLETE") !=
                  std::string::npos,
              c.found)
        << c.what << ": " << err;
  }
}

TEST(IncompleteTests, StaleParentIsRolledUpNotMarked) {
  zv::clock::ScopedFake clock(2e9);
  TestRun r;
  const auto parent = r.add("it", "", "RUNNING", "n/a");
  r.add("it", "a", "COMPLETED", "PASS", "Linux");
  r.add("it", "b", "COMPLETED", "PASS", "Linux");
  r.call("update-pass-fail-counts", {"it", "it", "it"});
  back_date(r, parent, 8000);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(db::have_incompletes(*r.h, r.a.area, 1));
  db::find_and_mark_incomplete(*r.h, r.a.area, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
  EXPECT_NE(err.find("Found old toplevel test in RUNNING state, test-id=" + std::to_string(parent)),
            std::string::npos)
      << err;
  EXPECT_EQ(r.q("SELECT state, status FROM tests WHERE id=" + std::to_string(parent) + ";"),
            "COMPLETED|PASS");
}

TEST(IncompleteTests, NothingStaleOnlySummarises) {
  zv::clock::ScopedFake clock(2e9);
  TestRun r;
  const auto id = r.add("t", "", "RUNNING", "n/a", "Linux");
  back_date(r, id, 10);
  ScopedVerbosity v(18);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(db::have_incompletes(*r.h, r.a.area, 1));
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  db::find_and_mark_incomplete(*r.h, r.a.area, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "INFO: (18) Found 0 old LAUNCHED items, 0 old LAUNCHED toplevel tests and 0 tests "
            "marked RUNNING but apparently dead.\n");
  EXPECT_EQ(r.q("SELECT state FROM tests WHERE id=" + std::to_string(id) + ";"), "RUNNING");
}

TEST(IncompleteTests, SeveralMarkedInOneLineAndFinishedOnesKept) {
  zv::clock::ScopedFake clock(2e9);
  TestRun r;
  const auto a = r.add("a", "", "RUNNING", "n/a", "Linux");
  const auto b = r.add("b", "", "LAUNCHED", "n/a", "Linux");
  back_date(r, a, 7201);
  back_date(r, b, 86401);
  testing::internal::CaptureStderr();
  db::find_and_mark_incomplete(*r.h, r.a.area, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Marking test(s); " + std::to_string(a) + ", " + std::to_string(b) +
                     " as INCOMPLETE"),
            std::string::npos)
      << err;

  // A test that finished between the search and the marking keeps its result.
  const auto done = r.add("done", "", "COMPLETED", "PASS", "Linux");
  const auto live = r.add("live", "", "REMOTEHOSTSTART", "n/a", "Linux");
  db::mark_tests_incomplete(*r.d.db, {done, live});
  EXPECT_EQ(r.q("SELECT testname, state FROM tests WHERE id IN (" + std::to_string(done) + "," +
                std::to_string(live) + ") ORDER BY id;"),
            "done|COMPLETED\nlive|INCOMPLETE");
}

// A running test whose work area names a process of this host that has
// ended is dead at once; a live process, one of another host or no record
// keeps the heartbeat rule.
TEST(IncompleteTests, AnEndedProcessOfThisHostIsDeadAtOnce) {
  zv::clock::ScopedFake clock(2e9);
  TestRun r;
  zvtest::TempDir dirs;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int st = 0;
  ::waitpid(child, &st, 0);
  process::Record ended = process::this_process();
  ended.pid = child;
  process::Record elsewhere = ended;
  elsewhere.host = "another-host-" + ended.host;
  // Same host name, another boot: a cloned machine or the host before a
  // restart; its ids say nothing here.
  process::Record other_boot = ended;
  other_boot.machine = "another-boot" + ended.machine.substr(ended.machine.find(':'));
  struct Case {
    const char* name;
    std::optional<process::Record> record;
    bool dead;
  };
  const std::vector<Case> cases{{"ended", ended, true},
                                {"live", process::this_process(), false},
                                {"elsewhere", elsewhere, false},
                                {"otherboot", other_boot, false},
                                {"norecord", std::nullopt, false}};
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    const std::string dir = dirs / c.name;
    if (c.record) zvtest::write_file(dir + "/zelvar.process", process::record_text(*c.record));
    const auto id = r.add(c.name, "", "RUNNING", "n/a", "Linux");
    r.q("UPDATE tests SET rundir='" + dir + "' WHERE id=" + std::to_string(id) + ";");
    back_date(r, id, 10);
    ids.push_back(id);
  }
  testing::internal::CaptureStderr();
  EXPECT_TRUE(db::have_incompletes(*r.h, r.a.area, 1));
  db::find_and_mark_incomplete(*r.h, r.a.area, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: test ended ended without recording its end (its process " +
                     std::to_string(child) + " on " + ended.host + " is gone)"),
            std::string::npos)
      << err;
  EXPECT_EQ(r.q("SELECT testname, state FROM tests WHERE run_id=1 AND testname <> 'bogustest' ORDER BY id;"),
            "ended|INCOMPLETE\nlive|RUNNING\nelsewhere|RUNNING\notherboot|RUNNING\nnorecord|"
            "RUNNING");
}

// A test whose process runs in a PID namespace of its own (with its own
// /proc, as in a container) records ids of that namespace: they name other
// processes here, so its heartbeat decides.
TEST(IncompleteTests, ATestInItsOwnPidNamespaceKeepsTheHeartbeatRule) {
  zvtest::TempDir dirs;
  const std::string dir = dirs / "ns";
  std::filesystem::create_directories(dir);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // As root a PID namespace needs nothing more; a user maps itself to root
  // in a user namespace of its own first.
  int status = -1;
  for (const std::string how :
       {"--pid --fork --mount-proc", "--user --map-root-user --pid --fork --mount-proc"}) {
    status = common::shell_capture("env " + std::string(record_writer_var) + "=" +
                                   common::shell_quote(dir) + " unshare " + how + " " +
                                   common::shell_quote(self) + " 2>&1")
                 .status;
    if (status == 0) break;
  }
  if (status != 0) GTEST_SKIP() << "unshare cannot make a PID namespace here";
  const auto rec = process::read_test_process_file(dir);
  ASSERT_TRUE(rec);
  ASSERT_NE(rec->machine, zv::machine_id());

  zv::clock::ScopedFake clock(2e9);
  TestRun r;
  const auto id = r.add("ns", "", "RUNNING", "n/a", "Linux");
  r.q("UPDATE tests SET rundir='" + dir + "' WHERE id=" + std::to_string(id) + ";");
  back_date(r, id, 10);
  testing::internal::CaptureStderr();
  db::find_and_mark_incomplete(*r.h, r.a.area, 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.q("SELECT state FROM tests WHERE id=" + std::to_string(id) + ";"), "RUNNING");
}
