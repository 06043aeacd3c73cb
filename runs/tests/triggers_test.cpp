// State, status and comment writes counted by an SQLite trigger on the run's
// tests table, and the test's triggers started from its testconfig.
#include "runs/triggers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/spawn.hpp"
#include "run_area.hpp"

using runstest::RunArea;
using runstest::sym;
using zv::Value;

namespace {

// An area with one test, tt, that has a run directory and a testconfig with triggers. The base is
// built first, so the member initialisers and the constructor can already use its directory and
// run id.
struct TriggerArea : RunArea {
  std::string rundir;
  std::string out = (a.dir / "out").string();
  std::int64_t id = 0;

  explicit TriggerArea(const std::string& rundir_name = "rundir",
                       const std::string& triggers = "") {
    rundir = (a.dir / rundir_name).string();
    std::filesystem::create_directories(rundir);
    std::filesystem::create_directories(out);
    id = add("tt", "", "NOT_STARTED", "n/a");
    // The run directory must be in the test's record, since the triggers are handed it as their
    // second word.
    rmt::general_call(sym("test-set-rundir-shortdir"), run_id, a.area, {rundir, rundir, "tt", ""});
    // printf repeats its format for each argument, so each word a trigger is given lands on a line
    // of its own. One start of a trigger therefore adds three lines to its file: test id, run
    // directory and key.
    const std::string lines = triggers.empty() ? "RUNNING/PASS printf '%s\\n' >> " + out + "/rp\n" +
                                                     "RUNNING/ printf '%s\\n' >> " + out + "/r\n" +
                                                     "/PASS printf '%s\\n' >> " + out + "/p\n"
                                               : triggers;
    zvtest::write_file(a.area.path + "/tests/tt/testconfig", "[triggers]\n" + lines);
    // Counts the updates of table tests from here on.
    auto db = zv::sqlite::Connection::open(db::dbfile_path(run_id, a.area));
    // An SQLite trigger fires once per updated row. An UPDATE that matches nothing leaves n alone,
    // and two statements on the same row add 2.
    db->exec(
        "CREATE TABLE upd(n INTEGER); INSERT INTO upd VALUES (0);"
        "CREATE TRIGGER count_upd AFTER UPDATE ON tests BEGIN UPDATE upd SET n=n+1; END;");
  }
  std::string q(const std::string& sql) const {
    return dbtest::sqlite3_cmd(db::dbfile_path(run_id, a.area), sql);
  }
  int updates() const { return std::stoi(q("SELECT n FROM upd;")); }
  // Waits until the file has at least n lines, for about 5 seconds at most (500 tries, 10 ms
  // apart). When time runs out it returns what is there, so the caller's comparison fails instead
  // of hanging.
  std::vector<std::string> lines_of(const std::string& name, std::size_t n) const {
    // The triggers run on their own: wait (bounded) for what they write.
    std::vector<std::string> got;
    for (int i = 0; i < 500; ++i) {
      got = zvtest::split_lines(zvtest::read_file(out + "/" + name));
      if (got.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }
};

// Picks the keys out of the log in the order they were logged: the text between the prefix and the
// first comma. Other lines are skipped, so a test can log more without upsetting the comparison.
std::vector<std::string> triggered(const DebugLines& log) {
  std::vector<std::string> keys;
  for (const auto& l : log.lines) {
    const std::string pre = "INFO: (0) TRIGGERED on ";
    if (l.rfind(pre, 0) == 0) keys.push_back(l.substr(pre.size(), l.find(',') - pre.size()));
  }
  return keys;
}

using OT = zv::OptText;

}  // namespace

// The calls build on one another, all writing the same row, so each expected value depends on the
// calls before it. The update count has to grow by exactly one per call.
TEST(StateStatus, OneStatementPerCase) {
  TriggerArea t;
  const auto& A = t.a.area;
  EXPECT_TRUE(zv::test_set_state_status_by_id(t.run_id, t.id, "RUNNING", "FAIL", "msg", A));
  EXPECT_EQ(t.updates(), 1);
  EXPECT_EQ(t.q("SELECT state||','||status||','||comment FROM tests WHERE testname='tt';"),
            "RUNNING,FAIL,msg");
  // No comment is given here, and the stored "msg" has to survive the write.
  EXPECT_TRUE(zv::test_set_state_status_by_id(t.run_id, t.id, "KILLED", "n/a", {}, A));
  EXPECT_EQ(t.updates(), 2);
  EXPECT_EQ(t.q("SELECT state||','||status||','||comment FROM tests WHERE testname='tt';"),
            "KILLED,n/a,msg");
  // With a status alone the state stays KILLED from the call before.
  EXPECT_TRUE(zv::test_set_state_status_by_id(t.run_id, t.id, {}, "PASS", {}, A));
  EXPECT_EQ(t.updates(), 3);
  EXPECT_EQ(t.q("SELECT state||','||status FROM tests WHERE testname='tt';"), "KILLED,PASS");
  EXPECT_TRUE(zv::test_set_state_status_by_id(t.run_id, t.id, "RUNNING", {}, {}, A));
  EXPECT_EQ(t.updates(), 4);

  // A comment alone: one write, the keys from the record (RUNNING/PASS).
  DebugLines log(0);
  // The record holds RUNNING from the last call and PASS from the one before it. The keys asked
  // for are both together, then the state alone, then the status alone.
  EXPECT_TRUE(zv::test_set_state_status_by_id(t.run_id, t.id, {}, {}, "only", A));
  EXPECT_EQ(t.updates(), 5);
  EXPECT_EQ(triggered(log), (std::vector<std::string>{"RUNNING/PASS", "RUNNING/", "/PASS"}));
  // Nine lines are three starts of the /PASS trigger with three words each. The result is not
  // checked; the call is there for its wait.
  t.lines_of("p", 9);  // let the earlier triggers finish before the area goes
}

TEST(StateStatus, MissingIdsWriteNothingAndAskNothing) {
  TriggerArea t;
  std::atomic<int> requests{0};
  {
    // Stands in for the sender within this block and counts the requests. Zero shows that the
    // missing run id is refused before anything is asked. The block ends before the second half,
    // which looks up a name for real.
    rmt::ScopedSender count(
        [&](std::string_view, std::optional<int>, const Value&, const zelvar::area&) {
          ++requests;
          return Value(false);
        });
    DebugLines log(0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zv::test_set_state_status_by_id(std::nullopt, 5, "RUNNING", {}, {}, t.a.area));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.lines.at(0),
              "ERROR: bad data handed to zv:test-set-state-status-by-id, run-id=#f, test-id=5, "
              "newstate=RUNNING");
    EXPECT_NE(err, "");
    EXPECT_EQ(requests.load(), 0);
  }
  DebugLines log(0);
  testing::internal::CaptureStderr();
  // The run id is good but the name has no record, so the message comes from the by-id function
  // with test-id=#f.
  EXPECT_FALSE(zv::test_set_state_status_by_testname(t.run_id, "nosuch", "", "RUNNING", "PASS", {},
                                                     t.a.area));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.has("ERROR: bad data handed to zv:test-set-state-status-by-id, run-id=" +
                      std::to_string(t.run_id) + ", test-id=#f, newstate=RUNNING"))
      << log.all();
  EXPECT_EQ(t.updates(), 0);
}

TEST(Triggers, ThreeKeysInOrderEachWithItsThreeWords) {
  // The directory name holds spaces, quotes and a command substitution. Unquoted in a shell it
  // would split into several words or create a file x; it has to reach the trigger as one word,
  // unchanged.
  TriggerArea t("run dir 'q' $(touch x)");
  zvtest::ScopedCwd here(t.a.dir);
  DebugLines log(0);
  EXPECT_TRUE(
      zv::test_set_state_status_by_testname(t.run_id, "tt", "", "RUNNING", "PASS", {}, t.a.area));
  EXPECT_EQ(triggered(log), (std::vector<std::string>{"RUNNING/PASS", "RUNNING/", "/PASS"}));
  const std::string id = std::to_string(t.id);
  // Each file must hold exactly one start's three lines, so a trigger run twice or under the wrong
  // key shows up here.
  for (const auto& [file, key] :
       {std::pair{"rp", "RUNNING/PASS"}, {"r", "RUNNING/"}, {"p", "/PASS"}})
    EXPECT_EQ(t.lines_of(file, 3), (std::vector<std::string>{id, t.rundir, key})) << key;
  // A file x could land in the current directory, set above to the area's, or in the run
  // directory, so both are looked at.
  EXPECT_FALSE(std::filesystem::exists(t.a.dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(t.rundir + "/x"));
  EXPECT_EQ(t.updates(), 1);
}

TEST(Triggers, NotWaitedForAndReaped) {
  // The trigger sleeps for 5 seconds and the call must be back within 3, so a call that waited for
  // it would fail.
  TriggerArea t("rundir", "RUNNING/ sh -c 'sleep 5' >/dev/null 2>&1\n");
  const auto t0 = std::chrono::steady_clock::now();
  zv::process_triggers(t.run_id, t.id, "RUNNING", "n/a", t.a.area);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // The shell ends at once ("&"); the reaper collects it.
  for (int i = 0; i < 300 && common::reaper_pending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(common::reaper_pending(), 0u);
  int zombies = 0;
  // On Linux the first four fields of a process's stat file are pid, command, state and parent
  // pid. State Z with this process as parent is a child that has ended but was not collected.
  // Entries without such a file fail to read and are passed over.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && ppid == std::to_string(::getpid()) && state == "Z")
      ++zombies;
  }
  EXPECT_EQ(zombies, 0);
}

TEST(Triggers, GoneRunDirectoryAndMissingRecord) {
  TriggerArea t;
  // Without the run directory the write still has to succeed and count as one update; only the
  // triggers are dropped, without a log line.
  std::filesystem::remove_all(t.rundir);
  {
    DebugLines log(0);
    EXPECT_TRUE(zv::test_set_state_status_by_id(t.run_id, t.id, "RUNNING", "PASS", {}, t.a.area));
    EXPECT_TRUE(log.lines.empty()) << log.all();
  }
  EXPECT_EQ(t.updates(), 1);
  EXPECT_EQ(t.q("SELECT state FROM tests WHERE testname='tt';"), "RUNNING");
  EXPECT_FALSE(std::filesystem::exists(t.out + "/rp"));

  DebugLines log(0);
  zv::process_triggers(t.run_id, 99999, "RUNNING", "PASS", t.a.area);
  // The whole log is compared, so the warning must be the only line.
  EXPECT_EQ(log.all(), "WARNING: no test record for run-id " + std::to_string(t.run_id) +
                           ", test-id 99999, no triggers run\n");
}

// A record that cannot be read because the server failed is told as that
// failure, with its reason, never as a test without a record.
TEST(Triggers, AFailedReadIsNotAMissingRecord) {
  TriggerArea t;
  // Only the record lookup throws; other commands get false. The checked call has to turn the
  // exception into a failed result that carries the reason.
  rmt::ScopedSender failing(
      [](std::string_view cmd, std::optional<int>, const Value& params, const zelvar::area&) {
        if (cmd != "get-test-info-by-id") return Value(false);
        throw rmt::server_failure("exn", "database disk image is malformed", Value::nil(),
                                  Value::vector({Value(cmd), params}));
      });
  const rmt::Checked got = rmt::get_test_info_by_id_checked(t.run_id, t.id, t.a.area);
  EXPECT_TRUE(got.failed());
  EXPECT_NE(got.reason.find("database disk image is malformed"), std::string::npos) << got.reason;
  // Opened after the checked call, so the log holds only what process_triggers says. It must name
  // the test, the run, the run file and the reason, unlike the warning for an id without a record.
  DebugLines log(0);
  zv::process_triggers(t.run_id, t.id, "RUNNING", "PASS", t.a.area);
  EXPECT_EQ(log.all(), "ERROR: cannot read the record of test " + std::to_string(t.id) +
                           " of run " + std::to_string(t.run_id) +
                           " (get-test-info-by-id on the run file " +
                           db::dbfile_path(t.run_id, t.a.area) +
                           ": database disk image is malformed), no "
                           "triggers run\n");
  EXPECT_FALSE(std::filesystem::exists(t.out + "/rp"));
}
