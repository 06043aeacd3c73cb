#include "launch/run_jobs.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/spawn.hpp"
#include "launch/meta_info.hpp"
#include "launch/runstep.hpp"
#include "launch/tests/execute_fixture.hpp"
#include "remote/rmt_db.hpp"

namespace {

// A LAUNCHED test t1 with steps from `testconfig` in the work area.
struct StepsArea : ExecuteArea {
  int id = add(run2, "t1", "", "LAUNCHED", "n/a");
  launch::CmdInfo c = info(id);
  explicit StepsArea(const std::string& testconfig = "") {
    if (!testconfig.empty()) {
      zvtest::write_file(work + "/testconfig", testconfig);
      c.ezsteps = true;
    }
  }
  zvtest::ChildResult run(const std::function<void()>& before = nullptr) {
    return run_stage_child(launch::encode_cmdinfo(c), before, nullptr);
  }
};

bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() || text.find(") Z ") != std::string::npos;
}

}  // namespace

TEST(StepText, ParametersInBracesAreOnlyPrinted) {
  const auto with = launch::parse_step_text("{p=1}  true x");
  EXPECT_EQ(with.params, std::optional<std::string>("p=1"));
  EXPECT_EQ(with.cmd, "true x");
  const auto without = launch::parse_step_text("echo {a}");
  EXPECT_EQ(without.params, std::nullopt);
  EXPECT_EQ(without.cmd, "echo {a}");
  EXPECT_TRUE(launch::steprun_good(false, 0));
  EXPECT_TRUE(launch::steprun_good(true, 2));
  EXPECT_FALSE(launch::steprun_good(false, 2));
  EXPECT_FALSE(launch::steprun_good(true, 1));
  EXPECT_FALSE(launch::steprun_good(true, std::nullopt));
}

TEST(RunJob, StepsPassInOrder) {
  StepsArea a;
  // The second step reads the test's state and status that the first left.
  const std::string db = a.links + "/.db/" + std::to_string(a.run2) + ".db";
  zvtest::write_file(
      a.work + "/testconfig",
      "[ezsteps]\ns1 echo hi\ns2 {p=1} sqlite3 -cmd '.timeout 10000' " + shell_quote(db) +
          " \"SELECT state||'/'||status FROM tests WHERE id=" + std::to_string(a.id) + "\"\n");
  a.c.ezsteps = true;
  auto r = a.run();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(zvtest::read_file(a.work + "/s2.log"), "RUNNING/PASS\n");
  EXPECT_EQ(a.steps(a.id), "s1 start - \ns1 end 0 \ns2 start - \ns2 end 0 \n");
  EXPECT_EQ(zvtest::read_file(a.work + "/s1.log"), "hi\n");
  EXPECT_TRUE(std::filesystem::is_directory(a.work + "/.ezsteps"));
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/PASS");
  EXPECT_GE(row.cpuload, 0.0);
}

TEST(RunJob, AFailingStepStopsTheSteps) {
  struct Case {
    const char* config;
    const char* step;
    const char* rows;
    const char* says;
  };
  const Case cases[] = {
      {"[ezsteps]\ns1 sh -c 'exit 1'\ns2 true\n", "s1", "s1 start - \ns1 end 1 \n", "exit code 1"},
      {"[ezsteps]\ns1 sh -c 'exit 2'\ns2 true\n", "s1", "s1 start - \ns1 end 2 \n", "exit code 2"},
      {"[ezsteps]\ns0\ns2 true\n", "s0", "s0 start - \ns0 end 1 \n",
       "ERROR: step s0 has no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    StepsArea a(c.config);
    auto r = a.run();
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(a.steps(a.id), c.rows);
    const db::test row = a.row(a.run2, a.id);
    EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/FAIL");
    EXPECT_EQ(row.comment, std::string("Failed at step ") + c.step);
  }
  StepsArea empty("[ezsteps]\n");
  auto r = empty.run();
  EXPECT_NE(r.out.find("ERROR: ezsteps defined but ezstepslst is zero length"), std::string::npos)
      << r.out;
}

// A rules checker that warns: the test goes on and ends WARN.
TEST(RunJob, RulesiftWarningAndAStepMadeRulesFile) {
  StepsArea a("[ezsteps]\ns1 echo one\ns2 touch s2.rulesift\ns3 true\n");
  const std::string bin = a.dir / "standin";
  zvtest::write_file(bin + "/rulesift", "#!/bin/sh\ncat > /dev/null\necho page > \"$2\"\nexit 2\n",
                     true);
  zvtest::write_file(a.work + "/s1.rulesift", "warning rule\n");
  a.c.zv_bindir_path = bin;
  // The stand-in, not the checker beside the harness program.
  auto r = a.run([bin] {
    zv::env::set("PATH", "/usr/bin:/bin");
    zv::env::set("ZV_PROGRAM_RULESIFT", bin + "/rulesift");
  });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("rulesift for step s1 exited with code 2"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rulesift for step s2"), std::string::npos) << r.out;
  EXPECT_EQ(a.steps(a.id),
            "s1 start - \ns1 end 2 s1.html\ns2 start - \ns2 end 0 \ns3 start - \ns3 end 0 \n");
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/WARN");
  // Later passing steps keep WARN and leave the warning's comment.
  EXPECT_EQ(row.comment, "Rulesift warning found");
  EXPECT_EQ(row.final_logf, "s1.html");
}

// The real checker, found beside the harness program: a warning rule that
// matches gives the same WARN, and the page is written.
TEST(RunJob, RealRulesiftWarning) {
  StepsArea a("[ezsteps]\ns1 echo warn: disk low\ns2 true\n");
  zvtest::write_file(a.work + "/s1.rulesift", "warning ^warn\n");
  auto r = a.run([] { zv::env::set("PATH", "/usr/bin:/bin"); });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("rulesift for step s1 exited with code 2"), std::string::npos) << r.out;
  EXPECT_NE(zvtest::read_file(a.work + "/s1.html").find("warn: disk low"), std::string::npos);
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/WARN");
  EXPECT_EQ(row.comment, "Rulesift warning found");
  EXPECT_EQ(row.final_logf, "s1.html");
}

// A rules checker that cannot be started fails the step as a shell's
// "command not found" would, and the test still gets its end row and status.
TEST(RunJob, MissingRulesiftFailsTheStep) {
  StepsArea a("[ezsteps]\ns1 echo one\ns2 true\n");
  zvtest::write_file(a.work + "/s1.rulesift", "warning one\n");
  a.c.zv_bindir_path = std::nullopt;
  auto r = a.run([] {
    zv::env::set("PATH", "/usr/bin:/bin");
    zv::env::set("ZV_PROGRAM_RULESIFT", "/nonexistent/rulesift");
  });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ERROR: cannot run /nonexistent/rulesift"), std::string::npos) << r.out;
  EXPECT_EQ(a.steps(a.id), "s1 start - \ns1 end 127 s1.html\n");
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/FAIL");
  EXPECT_EQ(row.comment, "Failed at step s1");
}

TEST(RunJob, AStepNameIsNeverShellText) {
  StepsArea a("[ezsteps]\ns$(touch${IFS}X) echo safe\n");
  auto r = a.run();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(zvtest::read_file(a.work + "/s$(touch${IFS}X).log"), "safe\n");
  EXPECT_FALSE(std::filesystem::exists(a.work + "/X"));
  EXPECT_FALSE(std::filesystem::exists(a.area.path + "/X"));
}

TEST(RunJob, RunScriptExitAndSignal) {
  struct Case {
    const char* script;
    const char* steps;
    std::string info_tail;
    const char* says;
  };
  const Case cases[] = {
      {"exit 3", "", " #t 3 3)", ""},
      {"kill -9 $$", "[ezsteps]\ns1 true\n", " #f 9 9)",
       "WARNING: a prior step failed, stopping at s1"},
      {"true", "[ezsteps]\ns1 echo after\n", " #t 0 0)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    StepsArea a(c.steps);
    a.c.runscript = c.script;
    auto r = a.run_stage_child(
        launch::encode_cmdinfo(a.c), [] { debug::set_verbosity(4); },
        [](launch::LaunchedTest& t, launch::ExitState& exit, const zelvar::area& ar) {
          launch::run_jobs(t, exit, ar);
          return exit.info.display() + "|" + std::to_string(*exit.info.pid);
        });
    EXPECT_EQ(r.code, 0) << r.out;
    const auto bar = r.text.find('|');
    ASSERT_NE(bar, std::string::npos) << r.text << r.out;
    EXPECT_EQ(r.text.substr(0, bar), "(" + r.text.substr(bar + 1) + c.info_tail) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// The comment is the kill's own message (-m), else the reason, with the
// limit as configured.
TEST(RunJob, TimeLimitKillsTheWholeTree) {
  struct Case {
    const char* message;
    const char* comment;
  };
  const Case cases[] = {{"over time", "over time"}, {nullptr, "run time limit of 5s exceeded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    StepsArea a;
    a.c.runscript = "sleep 300 & echo $! > bg.pid; sleep 300";
    a.c.runtlim = 5;
    const char* message = c.message;
    auto r = a.run([message] {
      if (message) args::set_arg("-m", message);
    });
    EXPECT_EQ(r.code, 0) << r.out;
    const std::string said = "KILLING TEST DUE TO TIME LIMIT EXCEEDED! Runtime=";
    const auto killing = r.out.find(said);
    ASSERT_NE(killing, std::string::npos) << r.out;
    EXPECT_GT(std::stoi(r.out.substr(killing + said.size())), 5) << r.out;
    EXPECT_NE(r.out.find(" seconds, limit=5\n", killing), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("WARNING: Request received to kill job ", killing), std::string::npos)
        << r.out;
    const db::test row = a.row(a.run2, a.id);
    EXPECT_EQ(row.state + "/" + row.status, "KILLED/KILLED");
    EXPECT_EQ(row.comment, c.comment);
    const pid_t bg = std::stoi(zvtest::read_file(a.work + "/bg.pid"));
    for (int i = 0; i < 200 && !gone(bg); ++i) zv::clock::sleep(0.01);
    EXPECT_TRUE(gone(bg));
  }
}

// Steps named but none readable: nothing ran, so the test fails and says
// where it looked; a test with neither steps nor script still passes.
TEST(RunJob, NoStepsFoundIsAFailure) {
  struct Case {
    const char* testconfig;  // written to the work area; nullptr: none there
    const char* runscript;
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"[setup]\nx 1\n", nullptr},
      {"[ezsteps]\ns1 true\n", "rm testconfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.testconfig ? c.testconfig : "no testconfig");
    StepsArea a;
    a.c.ezsteps = true;
    if (c.testconfig) zvtest::write_file(a.work + "/testconfig", c.testconfig);
    if (c.runscript) a.c.runscript = c.runscript;
    auto r = a.run();
    EXPECT_EQ(r.code, 0) << r.out;
    const db::test row = a.row(a.run2, a.id);
    EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/FAIL") << r.out;
    EXPECT_EQ(row.comment, "no steps found in " + a.work + "/testconfig");
  }
  StepsArea plain;
  auto r = plain.run();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(plain.row(plain.run2, plain.id).status, "PASS") << r.out;
}

TEST(KillTest, Targets) {
  using V = zv::Value;
  const pid_t self = ::getpid();
  struct Case {
    std::optional<pid_t> pid1;
    V pid2;
    std::vector<pid_t> targets;
  };
  const Case cases[] = {
      {std::nullopt, V(0LL), {}},                   // no child yet, nothing recorded
      {std::nullopt, V(true), {}},                  // not a number
      {1234, V(1234LL), {1234}},                    // the same process once
      {1234, V(4321LL), {1234, 4321}},              // polled child first
      {1, V(-7LL), {}},                             // never init, never a group
      {self, V(static_cast<long long>(self)), {}},  // never this process
      {std::nullopt, V("77"), {}},                  // a text is not a number
  };
  for (const auto& c : cases) EXPECT_EQ(launch::kill_targets(c.pid1, c.pid2), c.targets);
}

// The kill sequence before any child: nothing of ours to signal.
TEST(KillTest, BeforeAnyChild) {
  StepsArea a;
  launch::LaunchedTest t;
  t.run_id = a.run2;
  t.test_id = a.id;
  auto kill = [&] {
    return zvtest::run_in_child(
        [&] {
          zv::clock::ScopedFake clock;
          launch::ExitState exit;
          launch::kill_test(t, exit, a.area, std::nullopt);
        },
        zvtest::Streams::together);
  };
  auto none = kill();
  EXPECT_EQ(none.code, 0) << none.out;
  EXPECT_NE(none.out.find("ERROR: Nothing to kill, pid1=#t, pid2=0"), std::string::npos)
      << none.out;
  db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "KILLED/FAILED TO KILL");

  // A recorded pid that is not the test's own is sent nothing: with no
  // signal delivered, the kill failed.
  common::SpawnRequest req;
  req.argv = {"sleep", "300"};
  const pid_t other = common::spawn(req).pid;
  rmt::test_set_top_process_pid(a.run2, a.id, zv::Value(static_cast<long long>(other)), a.area);
  auto foreign = kill();
  EXPECT_EQ(foreign.code, 0) << foreign.out;
  row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "KILLED/FAILED TO KILL");
  EXPECT_FALSE(gone(other));
  ::kill(other, SIGKILL);
  common::wait_status(other);
}

// A kill that lands between two steps finds the test's own last step
// ended: that counts as killed, and no further step starts.
TEST(KillTest, TheTestsOwnEndedStepCountsAsKilled) {
  StepsArea a;
  launch::LaunchedTest t;
  t.run_id = a.run2;
  t.test_id = a.id;
  auto r = zvtest::run_in_child(
      [&] {
        zv::clock::ScopedFake clock;
        launch::ExitState exit;
        common::SpawnRequest req;
        req.argv = {"true"};
        launch::run_child(req, t.run_id, t.test_id, exit, true, a.area);
        launch::kill_test(t, exit, a.area, std::nullopt);
        req.argv = {"touch", a.work + "/next-step"};
        launch::run_child(req, t.run_id, t.test_id, exit, true, a.area);
      },
      zvtest::Streams::together);
  EXPECT_EQ(r.code, 0) << r.out;
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "KILLED/KILLED") << r.out;
  EXPECT_FALSE(std::filesystem::exists(a.work + "/next-step"));
}

// A kill that comes while the step's pid is still being written to the
// run's database (a slow server) reaches the step: the kill path has the
// pid from the start. The write here waits until the step is gone.
TEST(KillTest, AKillDuringTheTopPidWriteReachesTheStep) {
  StepsArea a("[ezsteps]\ns1 sleep 300\n");
  const std::string db = a.links + "/.db/" + std::to_string(a.run2) + ".db";
  const std::string ask = "UPDATE tests SET state='KILLREQ' WHERE id=" + std::to_string(a.id) + ";";
  const std::string seen = a.work + "/seen";
  auto r = a.run_stage_child(
      launch::encode_cmdinfo(a.c),
      [db, ask, seen] {
        launch::set_top_pid_writer([db, ask, seen](int, int, pid_t pid, const zelvar::area&) {
          zvtest::sqlite3(db, ask);
          for (int i = 0; i < 600 && !gone(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          zvtest::write_file(seen, gone(pid) ? "gone" : "still running");
          if (!gone(pid)) ::kill(pid, SIGKILL);
        });
      },
      nullptr);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(zvtest::read_file(seen), "gone") << r.out;
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "KILLED/KILLED") << r.out;
}

// The write of the top process fails once the step's child runs: the child
// is ended and waited for, and the test fails with the error instead of
// passing on exit information nobody filled in.
TEST(RunJob, AFailureAfterTheStepStartedEndsItsChild) {
  StepsArea a("[ezsteps]\ns1 sleep 300\n");
  const std::string pid_file = a.work + "/child.pid";
  auto r = a.run_stage_child(
      launch::encode_cmdinfo(a.c),
      [pid_file] {
        launch::set_top_pid_writer([pid_file](int, int, pid_t pid, const zelvar::area&) {
          zvtest::write_file(pid_file, std::to_string(pid));
          throw std::runtime_error("the top process cannot be recorded");
        });
      },
      nullptr);
  EXPECT_EQ(r.code, 0) << r.out;
  const pid_t child = std::stoi("0" + zvtest::read_file(pid_file));
  ASSERT_GT(child, 1) << r.out;
  EXPECT_TRUE(gone(child));
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/FAIL") << r.out;
  EXPECT_EQ(row.comment, "Internal error: the top process cannot be recorded");
}

// A test marked killed before its first child starts none, and its state is
// not set RUNNING over the kill: the run job writes RUNNING only once a
// child has been started (or could not be).
TEST(KillTest, KilledBeforeTheFirstChildIsNotSetRunning) {
  StepsArea a("[ezsteps]\ns1 touch ran\n");
  auto r = a.run_stage_child(
      launch::encode_cmdinfo(a.c), nullptr,
      [](launch::LaunchedTest& t, launch::ExitState& exit, const zelvar::area& ar) {
        exit.killed = true;
        launch::run_jobs(t, exit, ar);
        return std::string("returned");
      });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.text, "returned") << r.out;
  EXPECT_FALSE(std::filesystem::exists(a.work + "/ran"));
  EXPECT_EQ(a.steps(a.id), "");
  EXPECT_EQ(a.row(a.run2, a.id).state, "REMOTEHOSTSTART");
}

// The last step's end, COMPLETED and the last heartbeat go in one commit:
// no heartbeat comes after the end, so a reader that sees COMPLETED sees the
// last heartbeat's figures with it.
TEST(RunJob, TheLastHeartbeatLandsWithTheEnd) {
  StepsArea a("[ezsteps]\ns1 true\n");
  const std::string db = a.links + "/.db/" + std::to_string(a.run2) + ".db";
  const std::string state = "SELECT state FROM tests WHERE id=" + std::to_string(a.id) + ";";
  auto r = a.run_stage_child(
      launch::encode_cmdinfo(a.c), nullptr,
      [&](launch::LaunchedTest& t, launch::ExitState& exit, const zelvar::area& ar) {
        auto m = std::make_shared<std::mutex>();
        auto seen = std::make_shared<std::string>();
        launch::set_job_calls({[=](const launch::LaunchedTest& lt, std::int64_t elapsed,
                                   const zelvar::area& area) {
          const std::string now = zvtest::sqlite3(db, state).out;
          {
            std::lock_guard lock(*m);
            *seen += now;
          }
          tests::update_central_meta_info(lt.run_id, lt.test_id, 0.25, 4242, elapsed,
                                          std::nullopt, std::nullopt, area);
        }});
        launch::run_jobs(t, exit, ar);
        std::lock_guard lock(*m);
        return *seen;
      });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(r.text.empty()) << r.out;
  EXPECT_EQ(r.text.find("COMPLETED"), std::string::npos) << r.text;
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/PASS") << r.out;
  EXPECT_EQ(row.diskfree, 4242) << r.out;
  EXPECT_DOUBLE_EQ(row.cpuload, 0.25);
}
