// Run operations on real run areas: removal with its kill requests, state
// and status settings, archive checks, waiting and printing.
#include "runs/operations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/args.hpp"
#include "common/hostinfo.hpp"
#include "platform/clock.hpp"
#include "remove_area.hpp"

using runstest::present;
using runstest::RemoveArea;
using runstest::triggered;
using zv::Value;
namespace fs = std::filesystem;

namespace {

std::string run_state(const RemoveArea& t, int run = -1) {
  return dbtest::sqlite3_cmd(
      t.a.file("main.db"),
      "SELECT state FROM runs WHERE id=" + std::to_string(run < 0 ? t.run_id : run) + ";");
}

// The lines that start with prefix, in order.
std::vector<std::string> lines_with(const DebugLines& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : log.lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Counts the writes of each state to the run's tests.
void count_states(const RemoveArea& t) {
  t.q("CREATE TABLE seen(state TEXT); CREATE TRIGGER seen_state AFTER UPDATE OF state ON tests "
      "BEGIN INSERT INTO seen VALUES (NEW.state); END;");
}
int seen(const RemoveArea& t, const std::string& state) {
  return std::stoi(t.q("SELECT count(*) FROM seen WHERE state='" + state + "';"));
}

// How a call that ends the process through the fatal path ended.
struct Ended {
  bool thrown = false;
  int status = -1;
};
template <class F>
Ended fatal_end(F&& body) {
  Ended e;
  try {
    body();
  } catch (const zv::Fatal& f) {
    e.thrown = true;
    e.status = f.status();
  }
  return e;
}

struct ScopedArg {
  std::string option;
  ScopedArg(const std::string& o, const std::string& v) : option(o) { args::set_arg(o, v); }
  ~ScopedArg() { args::clear_arg_hash(); }
};

}  // namespace

TEST(RemoveRuns, AFinishedRunGoesWithItsWorkAreasAndRecord) {
  RemoveArea t;
  auto a = t.make("ta");
  auto b = t.make("tb", "", "COMPLETED", "FAIL");
  // An iterated test: its items (deeper run directories) go first, so the
  // top-level record has none left when its turn comes.
  auto top = t.make("it");
  auto i1 = t.make("it", "i1");
  auto i2 = t.make("it", "i2");
  t.steps_and_data(a.id);
  // Another run of the same target is left alone.
  const int other = t.register_run("r2");
  auto keep = t.make("ta", "", "COMPLETED", "PASS", "r2", other);

  DebugLines log(1);
  EXPECT_TRUE(runs::operate_on("remove-runs", "1/x", "r1", "%", t.a.area));
  for (const auto& m : {a, b, top, i1, i2}) {
    EXPECT_FALSE(present(m.wa)) << m.wa;
    EXPECT_FALSE(present(m.link)) << m.link;
    EXPECT_EQ(t.state_status(m.id), "DELETED/n/a") << m.link;
  }
  EXPECT_FALSE(log.has("WARNING: skipping removal of it/")) << log.all();
  EXPECT_TRUE(log.has("Removing tests for run: 1/x r1")) << log.all();
  EXPECT_TRUE(log.has("Removing run: 1/x r1 and related record")) << log.all();
  EXPECT_EQ(run_state(t), "deleted");
  EXPECT_TRUE(present(keep.wa));
  EXPECT_EQ(t.state_status(keep.id, other), "COMPLETED/PASS");
  EXPECT_NE(run_state(t, other), "deleted");
}

TEST(RemoveRuns, ARunningTestIsAskedToStopThenForced) {
  RemoveArea t;
  // A is listed first (longer run directory); B follows.
  auto a = t.make("a_running_long", "", "RUNNING", "n/a");
  auto b = t.make("b", "", "COMPLETED", "PASS");
  count_states(t);
  zv::clock::ScopedFake fake;
  DebugLines log(1);
  runs::operate_on("remove-runs", "1/x", "r1", "%", t.a.area);

  const auto visits = lines_with(log, "INFO: (0) test: ");
  ASSERT_GE(visits.size(), 3u) << log.all();
  EXPECT_EQ(visits[0], "INFO: (0) test: a_running_long itest-state: RUNNING");
  EXPECT_EQ(visits[1], "INFO: (0) test: b itest-state: COMPLETED");
  EXPECT_EQ(visits[2], "INFO: (0) test: a_running_long itest-state: KILLREQ");
  // About eleven requests one second apart, then forced and removed.
  EXPECT_GE(seen(t, "KILLREQ"), 10);
  EXPECT_LE(seen(t, "KILLREQ"), 12);
  EXPECT_EQ(seen(t, "FAILEDKILL"), 1);
  EXPECT_EQ(visits.back(), "INFO: (0) test: a_running_long itest-state: FAILEDKILL");
  EXPECT_EQ(lines_with(log,
                       "WARNING: could not gracefully remove test a_running_long/, tried to "
                       "kill it to no avail. Forcing state to FAILEDKILL and continuing")
                .size(),
            1u)
      << log.all();
  for (double s : fake.sleeps()) EXPECT_EQ(s, 1.0);
  EXPECT_FALSE(present(a.wa));
  EXPECT_FALSE(present(b.wa));
  EXPECT_EQ(run_state(t), "deleted");
}

TEST(RemoveRuns, TopLevelWithItemsLeftIsPutBackThreeTimes) {
  RemoveArea t;
  auto top = t.make("it");
  auto item = t.make("it", "i1");
  // Only the top-level record is selected: its item stays.
  DebugLines log(0);
  runs::operate_on("remove-runs", "1/x", "r1", "it/", t.a.area);
  EXPECT_EQ(lines_with(log, "WARNING: skipping removal of it/ with run-id " +
                                std::to_string(t.run_id) + " as it has sub tests")
                .size(),
            4u)
      << log.all();
  EXPECT_TRUE(present(top.wa));
  EXPECT_TRUE(present(item.wa));
  EXPECT_EQ(t.state_status(top.id), "COMPLETED/PASS");
  EXPECT_NE(run_state(t), "deleted");
  EXPECT_TRUE(log.has("not attempting to kill any run launcher processes as testpatt is it/"))
      << log.all();
}

TEST(RemoveRuns, ALockedRunIsNotTouched) {
  RemoveArea t;
  auto m = t.make("t1");
  rmt::lock_unlock_run(t.run_id, true, false, "me", t.a.area);
  DebugLines log(1);
  runs::operate_on("remove-runs", "1/x", "r1", "%", t.a.area);
  EXPECT_TRUE(present(m.wa));
  EXPECT_EQ(t.state_status(m.id), "COMPLETED/PASS");
  EXPECT_EQ(run_state(t), "locked");
  EXPECT_FALSE(log.has("Removing run:")) << log.all();
}

TEST(RemoveRuns, OnlyNonDeletedTestsKeepTheRun) {
  // Tests with status n/a are tests all the same.
  RemoveArea t;
  auto m = t.make("t1", "", "NOT_STARTED", "n/a");
  auto done = t.make("t2");
  runs::operate_on("remove-runs", "1/x", "r1", "t2", t.a.area);
  EXPECT_FALSE(present(done.wa));
  EXPECT_TRUE(present(m.wa));
  EXPECT_NE(run_state(t), "deleted");
  runs::operate_on("remove-runs", "1/x", "r1", "%", t.a.area);
  EXPECT_EQ(run_state(t), "deleted");
}

TEST(SetStateStatus, SetsTheSelectedTestsAndRunsTheirTriggers) {
  RemoveArea t;
  t.triggers("s1", "COMPLETED/PASS true\n");
  auto s1 = t.make("s1", "", "RUNNING", "n/a");
  auto s2 = t.make("s2", "", "NOT_STARTED", "n/a");
  {
    DebugLines log(0);
    runs::OperateOptions o;
    o.new_state_status = "COMPLETED,PASS";
    runs::operate_on("set-state-status", "1/x", "r1", "%", t.a.area, o);
    EXPECT_EQ(t.state_status(s1.id), "COMPLETED/PASS");
    EXPECT_EQ(t.state_status(s2.id), "COMPLETED/PASS");
    const auto keys = triggered(log);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "COMPLETED/PASS"), keys.end()) << log.all();
  }
  // One part only: the ERROR line, status 1, nothing changed.
  t.q("UPDATE tests SET state='RUNNING',status='n/a' WHERE id=" + std::to_string(s1.id) + ";");
  runs::OperateOptions bad;
  bad.new_state_status = "COMPLETED";
  {
    DebugLines log(0);
    const auto end =
        fatal_end([&] { runs::operate_on("set-state-status", "1/x", "r1", "%", t.a.area, bad); });
    EXPECT_TRUE(end.thrown);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(log.all(),
              "ERROR: the parameter to -set-state-status is a comma delimited string. E.g. "
              "COMPLETED,FAIL\n");
  }
  EXPECT_EQ(t.state_status(s1.id), "RUNNING/n/a");
  // A state or status that does not exist: refused, with the accepted ones.
  const std::string states =
      "COMPLETED, NOT_STARTED, RUNNING, REMOTEHOSTSTART, LAUNCHED, KILLED, KILLREQ, STUCK, "
      "ARCHIVED, INCOMPLETE, DELETED, REMOVING, CLEANING, ARCHIVE_REMOVING, FAILEDKILL\n";
  const std::string statuses =
      "PASS, WARN, FAIL, CHECK, n/a, WAIVED, SKIP, DELETED, STUCK/DEAD, ABORT, KILLED, FAILED TO "
      "KILL, LOCKED, PREQ_FAIL, PREQ_DISCARDED, ZERO_ITEMS, TIMED_OUT, KEEP_TRYING, TEN_STRIKES, "
      "BLOCKED\n";
  struct Case {
    const char* value;
    const char* state;   // the refused state, or nothing
    const char* status;  // the refused status, or nothing
  } cases[] = {{"FOO,BAR", "FOO", "BAR"},
               {"COMPLETED,BAR", nullptr, "BAR"},
               {"FOO,PASS", "FOO", nullptr},
               {"completed,pass", "completed", "pass"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DebugLines log(0);
    runs::OperateOptions unknown;
    unknown.new_state_status = c.value;
    const auto end = fatal_end(
        [&] { runs::operate_on("set-state-status", "1/x", "r1", "%", t.a.area, unknown); });
    EXPECT_TRUE(end.thrown);
    EXPECT_EQ(end.status, 1);
    std::string want;
    if (c.state)
      want += "ERROR: -set-state-status: \"" + std::string(c.state) +
              "\" is not a state; the states are " + states;
    if (c.status)
      want += "ERROR: -set-state-status: \"" + std::string(c.status) +
              "\" is not a status; the statuses are " + statuses;
    EXPECT_EQ(log.all(), want);
    EXPECT_EQ(t.state_status(s1.id), "RUNNING/n/a");
  }

  // The test window's Kill All Jobs line: only the RUNNING tests.
  runs::OperateOptions kill;
  kill.new_state_status = "KILLREQ,n/a";
  kill.state = "RUNNING";
  runs::operate_on("set-state-status", "1/x", "r1", "%/%", t.a.area, kill);
  EXPECT_EQ(t.state_status(s1.id), "KILLREQ/n/a");
  EXPECT_EQ(t.state_status(s2.id), "COMPLETED/PASS");
}

TEST(Archive, TheValueIsCheckedFirstAndEachSubCommandDoesItsPart) {
  RemoveArea t;
  auto m = t.make("ar");
  zvtest::write_file(m.wa + "/big", std::string(64 * 1024, 'x'));
  auto top = t.make("ai");
  t.make("ai", "i1");
  {
    ScopedArg arg("-archive", "bogus");
    DebugLines log(1);
    const auto end = fatal_end([&] { runs::operate_on("archive", "1/x", "r1", "%", t.a.area); });
    EXPECT_TRUE(end.thrown);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(log.all(),
              "ERROR: unrecognised sub command to -archive. Run \"zelvar\" to see help\n");
  }
  {
    ScopedArg arg("-archive", "restore");
    DebugLines log(1);
    runs::operate_on("archive", "1/x", "r1", "%", t.a.area);
    EXPECT_TRUE(log.has("Archiving/restoring (restore) data for run: 1/x r1")) << log.all();
    EXPECT_TRUE(log.has("ERROR: No archive path in the record for run-id=")) << log.all();
    EXPECT_FALSE(log.has("INFO: (0) Estimating disk space usage")) << log.all();
  }
  {
    // No archive disk: the worker ends the process once the walk is done.
    ScopedArg arg("-archive", "save");
    DebugLines log(1);
    const auto end = fatal_end([&] { runs::operate_on("archive", "1/x", "r1", "%", t.a.area); });
    EXPECT_TRUE(end.thrown);
    // What the work area behind the link uses, not the link.
    const auto used = common::get_disk_space_used(m.wa);
    ASSERT_TRUE(used);
    EXPECT_GE(*used, 64);
    EXPECT_NE(log.all().find(
                  "INFO: (0) Estimating disk space usage for ar/: " + std::to_string(*used) + "\n"),
              std::string::npos)
        << log.all();
    EXPECT_TRUE(log.has("INFO: (0) Estimating disk space usage for ai/i1: ")) << log.all();
    EXPECT_FALSE(log.has("INFO: (0) Estimating disk space usage for ai/: ")) << log.all();
  }
  EXPECT_TRUE(present(m.wa));
  EXPECT_TRUE(present(top.wa));
}

TEST(RunWait, WaitsWhileTestsMatch) {
  RemoveArea t;
  auto m = t.make("w1", "", "RUNNING", "n/a");
  zv::clock::ScopedFake fake(1.7e9, 0.001);
  std::atomic<bool> done{false};
  DebugLines log(2);
  auto waits = [&] {
    std::lock_guard lock(log.mutex);
    return lines_with(log, "INFO: (2) still waiting, 1 tests still running").size();
  };
  // Ends the test once the wait has gone round a few times.
  std::thread finisher([&] {
    for (int i = 0; i < 3000 && waits() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.q("UPDATE tests SET state='COMPLETED' WHERE id=" + std::to_string(m.id) + ";");
    done = true;
  });
  runs::OperateOptions o;
  o.state = "RUNNING,LAUNCHED,REMOTEHOSTSTART";
  runs::operate_on("run-wait", "1/x", "r1", "%", t.a.area, o);
  finisher.join();
  EXPECT_TRUE(done);
  EXPECT_GE(waits(), 3u);
  for (double s : fake.sleeps()) EXPECT_EQ(s, 10.0);
  EXPECT_TRUE(
      log.has("INFO: (1) Run completed according to zero tests matching provided "
              "criteria."))
      << log.all();
  EXPECT_TRUE(log.has("Waiting for run 1/x, run=r1 to complete")) << log.all();
}

TEST(PrintRun, PrintsTheRunsLine) {
  RemoveArea t;
  t.make("p1");
  DebugLines log(1);
  runs::operate_on("print-run", "1/x", "r1", "%", t.a.area);
  EXPECT_TRUE(log.has("Printing info for run 1/x, run=")) << log.all();
  // An action nobody knows changes nothing.
  DebugLines log0(0);
  runs::operate_on("frobnicate", "1/x", "r1", "%", t.a.area);
  EXPECT_TRUE(log0.has("INFO: (0) action not recognised frobnicate")) << log0.all();
}

// Each listed test's record is read again before it is changed: a read that
// fails on a damaged run file ends the operation naming the file, where it
// was taken for a test removed meanwhile and passed over.
TEST(SetStateStatus, AFailedReadOfARecordEndsTheOperation) {
  RemoveArea t;
  auto s1 = t.make("s1", "", "RUNNING", "n/a");
  runstest::RunArea broken;  // the same run, its tests table gone
  ASSERT_EQ(broken.run_id, t.run_id);
  broken.add("s1", "", "RUNNING", "n/a");
  const std::string file = db::dbfile_path(broken.run_id, broken.a.area);
  ASSERT_EQ(zvtest::sqlite3(file, "ALTER TABLE tests RENAME TO tests_gone;").code, 0);
  // The fresh read of a record goes to the damaged file, the rest to the run's own.
  rmt::ScopedSender route([&](std::string_view cmd, std::optional<int> target, const Value& params,
                              const zelvar::area& area) {
    return rmt::send_receive_value(cmd, target, params,
                                   cmd == "get-test-info-by-id" ? broken.a.area : area);
  });
  zv::clock::ScopedFake clock;  // the local retries pass at once
  DebugLines log(0);
  runs::OperateOptions o;
  o.new_state_status = "COMPLETED,PASS";
  try {
    runs::operate_on("set-state-status", "1/x", "r1", "%", t.a.area, o);
    ADD_FAILURE() << "the operation went on: " << log.all();
  } catch (const rmt::read_failed& e) {
    EXPECT_NE(std::string(e.what()).find("could not read run 1 in " + file), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(t.state_status(s1.id), "RUNNING/n/a");
}
