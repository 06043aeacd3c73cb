// The run start and the scheduler loop on a scratch area reached through
// the in-process remote path: the task key and its match, the queue walk,
// waiton cycles, the scheduler thread's one retry, the progress guard and
// the run-wait phase under the fake clock.
#include "runs/run_tests.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/exit.hpp"
#include "platform/clock.hpp"
#include "platform/sqlite.hpp"
#include "run_area.hpp"
#include "runs/limits.hpp"
#include "runs/state.hpp"
#include "stores/servers.hpp"

using runstest::RunArea;
using zv::Value;

namespace {

int count_of(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

std::string task_states(RunArea& r, const std::string& runname) {
  const Value rows = rmt::tasks_find_task_queue_records("1/x", runname, "%", "%", "%", r.a.area);
  return rows.write();
}

// A scratch run area with tests in its tests directory.
struct Walk {
  RunArea r;
  zvtest::ScopedEnv env;
  zvtest::ScopedCwd cwd{std::filesystem::current_path()};
  tests::Registry registry;
  Walk() {
    env.keep("ZV_TEST_NAME");
    runs::reset_limits_state();
  }
  void test(const std::string& name, const std::string& config) {
    const std::string dir = r.a.area.path + "/tests/" + name;
    zvtest::write_file(dir + "/testconfig", config);
    registry[name] = dir;
  }
  // The test's row: state/status, "none" without one.
  std::string row(const std::string& name, const std::string& item = "") {
    const Value id = rmt::get_test_id(r.run_id, name, item, r.a.area);
    if (!id.is_integer()) return "none";
    const db::test t = db::test::from_value(rmt::get_test_info_by_id(r.run_id, id, r.a.area));
    return t.state + "/" + t.status;
  }
  void set_row(const std::string& name, const std::string& state, const std::string& status,
               const std::string& uname = "Linux") {
    if (row(name) == "none") r.add(name, "", state, status, uname);
    const Value id = rmt::get_test_id(r.run_id, name, "", r.a.area);
    rmt::general_call(Value::symbol("state-status"), r.run_id, r.a.area, {state, status, id});
  }
};

// Restores what the run start installs for the process.
struct RunStartGuard {
  runs::LaunchTest saved = runs::launch_test_hook.get();
  ~RunStartGuard() {
    runs::launch_test_hook.set(saved);
    common::set_signal_action(nullptr);
    runs::orderly_exit.set(nullptr);
    runs::current_task.set(std::nullopt);
  }
};

}  // namespace

TEST(RunTests, TaskKeyAndItsEscapedMatch) {
  args::ArgTable flags{{"-runtests", {"a_b%", false}}, {"-target", {"1/x", false}}};
  const std::string key = runs::task_key(flags);
  EXPECT_EQ(key, runs::task_key(flags));
  EXPECT_EQ(key.rfind("((-runtests a_b%) (-target 1/x)) ", 0), 0u) << key;
  EXPECT_NE(key.find(" " + std::to_string(::getpid())), std::string::npos) << key;
  EXPECT_EQ(runs::like_escape("a\\b%c_d"), "a\\\\b\\%c\\_d");

  RunArea r;
  // A key of another process that the bare pattern would match too.
  std::string other = key;
  other.replace(other.find("a_b%"), 4, "aXbYY");
  rmt::tasks_add("run-tests", "me", "1/x", "mine", "%", key, r.a.area);
  rmt::tasks_add("run-tests", "me", "1/x", "other", "%", other, r.a.area);
  rmt::tasks_set_state_given_param_key(runs::like_escape(key), "done", r.a.area);
  EXPECT_NE(task_states(r, "mine").find("\"done\""), std::string::npos);
  EXPECT_EQ(task_states(r, "other").find("\"done\""), std::string::npos) << task_states(r, "other");
  // A pattern without a backslash keeps its meaning.
  rmt::tasks_set_state_given_param_key("%aXb%", "killed", r.a.area);
  EXPECT_NE(task_states(r, "other").find("\"killed\""), std::string::npos);
}

TEST(RunTests, QueueWalk) {
  Walk w;
  DebugLines out{0};
  w.test("a", "[requirements]\nwaiton b a c\n");
  w.test("b", "[requirements]\nwaiton d\npriority 3\n");
  w.test("d", "");
  w.test("e", "[requirements]\nwaiton d\n");
  std::vector<std::string> selected{"a", "e"}, required{"a", "e"};
  tests::TestRecords records;
  runs::build_test_records(selected, required, w.registry, records, w.r.a.area);
  EXPECT_EQ(count_of(out.lines, "ERROR: test a has unrecognised waiton testname c"), 1)
      << out.all();
  EXPECT_EQ(count_of(out.lines, "ERROR: test a has listed itself as a waiton, please correct this!"),
            1);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.at("a").waitons, std::vector<std::string>{"b"});
  EXPECT_EQ(records.at("b").waitons, std::vector<std::string>{"d"});
  EXPECT_TRUE(std::holds_alternative<tests::HaveProcedure>(records.at("a").items));
  EXPECT_FALSE(records.at("a").itemdat);
  // The waitons the pattern did not select become required, in front.
  EXPECT_EQ(required, (std::vector<std::string>{"d", "b", "a", "e"}));
  EXPECT_EQ(selected, (std::vector<std::string>{"d", "b", "a", "e"}));
  EXPECT_EQ(zv::env::get("ZV_TEST_NAME").value_or(""), "d");

  // A waiton that stands further on in the list is walked next, and only
  // once: the walk ends with the test after it.
  w.test("f", "[requirements]\nwaiton g\n");
  w.test("g", "");
  w.test("h", "");
  std::vector<std::string> later{"f", "h", "g"}, later_required{"f", "h", "g"};
  tests::TestRecords later_records;
  runs::build_test_records(later, later_required, w.registry, later_records, w.r.a.area);
  EXPECT_EQ(later, (std::vector<std::string>{"f", "h", "g"}));
  EXPECT_EQ(later_records.size(), 3u);
  EXPECT_EQ(zv::env::get("ZV_TEST_NAME").value_or(""), "h");
}

TEST(RunTests, WaitonCyclesAndMissingTestsEndTheProcess) {
  Walk w;
  w.test("a", "[requirements]\nwaiton b\n");
  w.test("b", "[requirements]\nwaiton c\n");
  w.test("c", "[requirements]\nwaiton a\n");
  rmt::tasks_add("run-tests", "me", "1/x", "r1", "%", "k1", w.r.a.area);
  const auto cycle = zvtest::run_in_child([&] {
    runs::current_task.set(runs::CurrentTask{"k1", w.r.a.area});
    std::vector<std::string> selected{"a"}, required{"a"};
    tests::TestRecords records;
    runs::build_test_records(selected, required, w.registry, records, w.r.a.area);
    return 7;  // not reached
  });
  EXPECT_EQ(cycle.code, 1) << cycle.out << cycle.err;
  EXPECT_NE((cycle.out + cycle.err).find("ERROR: waiton cycle a -> b -> c -> a, please correct this!"),
            std::string::npos)
      << cycle.out << cycle.err;
  EXPECT_NE(task_states(w.r, "r1").find("\"killed\""), std::string::npos);

  // A required test without a testconfig, and one whose testconfig is there
  // but cannot be read (named with the reason, not as a test that does not
  // exist): each ends the walk with status 1.
  const auto walk_alone = [&](const std::string& name) {
    return zvtest::run_in_child([&] {
      std::vector<std::string> selected{name}, required{name};
      tests::TestRecords records;
      runs::build_test_records(selected, required, w.registry, records, w.r.a.area);
      return 7;
    });
  };
  w.registry["x"] = w.r.a.area.path + "/tests/x";
  const std::string y = w.r.a.area.path + "/tests/y";
  std::filesystem::create_directories(y + "/testconfig");
  w.registry["y"] = y;
  const std::pair<std::string, std::string> cases[] = {
      {"x", "ERROR: non-existent required test \"x\""},
      {"y", "ERROR: the configuration of test \"y\" cannot be read: " + y +
                "/testconfig: not a regular file"},
  };
  for (const auto& [name, says] : cases) {
    const auto r = walk_alone(name);
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_NE((r.out + r.err).find(says), std::string::npos) << r.out << r.err;
  }
}

// A launcher that throws: the scheduler reports it and runs once more; the
// second error reaches the caller.
TEST(RunTests, TheSchedulerThreadRetriesOnce) {
  Walk w;
  RunStartGuard guard;
  zv::clock::ScopedFake fake;
  DebugLines out{0};
  w.test("t", "[ezsteps]\ns1 true\n");
  int launches = 0;
  runs::launch_test_hook.set([&](const runs::LaunchRequest&, const zelvar::area&) -> bool {
    ++launches;
    throw std::runtime_error("no launcher here");
  });
  args::ArgTable flags{{"-runtests", {"t", false}}};
  std::string message;
  try {
    runs::run_tests("1/x", "r1", std::string("t"), "me", flags, w.r.a.area, 0);
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "no launcher here");
  EXPECT_EQ(launches, 2);
  EXPECT_EQ(count_of(out.lines,
                     "ERROR: failure in runs:run-tests-queue thread, error: no launcher here"),
            1)
      << out.all();
  EXPECT_NE(task_states(w.r, "r1").find("\"running\""), std::string::npos);
}

// A test waiting on one that stays RUNNING: after a short burst the loop
// makes at most one decision per second of waiting.
TEST(RunTests, ProgressGuardNoBusyWait) {
  Walk w;
  zv::clock::ScopedFake fake;
  DebugLines out{0};
  w.test("pre", "");
  w.test("a", "[requirements]\nwaiton pre\n");
  w.set_row("pre", "RUNNING", "n/a");
  tests::TestRecords records;
  std::vector<std::string> selected{"a"}, required{"a"};
  runs::build_test_records(selected, required, w.registry, records, w.r.a.area);
  records.erase("pre");  // the prerequisite is not queued
  const double start = zv::clock::now();
  std::atomic<bool> stop{false};
  // After an hour of waiting the prerequisite fails, which ends the wait.
  std::thread ender([&] {
    while (!stop && zv::clock::now() < start + 3600)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w.set_row("pre", "COMPLETED", "FAIL");
  });
  std::thread guard_stop([&] {
    // Bounded: the loop must end once the prerequisite failed.
    for (int i = 0; i < 600 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!stop) {
      stop = true;
      w.set_row("pre", "COMPLETED", "FAIL");
    }
  });
  args::ArgTable flags;
  runs::run_tests_queue(w.r.run_id, "r1", records, {{"release", "1"}, {"platform", "x"}}, flags,
                        std::string("a"), required, std::nullopt, w.registry, w.r.a.area);
  stop = true;
  ender.join();
  guard_stop.join();
  const double waited = zv::clock::now() - start;
  const runs::QueueStats st = runs::last_queue_stats();
  EXPECT_GE(waited, 3600);
  EXPECT_LE(static_cast<double>(st.decisions), 25 + waited) << waited;
  EXPECT_EQ(st.launched, 0);
  EXPECT_NE(w.row("a"), "none");
}

// A chain of tests each waiting on the one before, each ending a moment
// after its start on a thread of its own: a blocked link costs no wait of
// its own (the loop waits at most once per round that moved nothing, and an
// ended test's dependant comes first), so the chain ends in about a wait per
// link. Paying a wait per blocked test it would need minutes; the guard
// ends such a run after 60 s.
TEST(RunTests, AWaitonChainCostsItsLinksNotTheirSquare) {
  Walk w;
  RunStartGuard guard;
  DebugLines out{0};
  const int links = 30;
  std::vector<std::string> names;
  for (int i = 0; i < links; ++i) {
    names.push_back("c" + std::to_string(100 + i));
    w.test(names.back(), i ? "[requirements]\nwaiton " + names[i - 1] + "\n" : "");
  }
  std::vector<std::string> selected = names, required = names;
  tests::TestRecords records;
  runs::build_test_records(selected, required, w.registry, records, w.r.a.area);
  std::mutex m;
  std::vector<std::thread> enders;
  std::atomic<bool> stop{false};
  runs::launch_test_hook.set([&](const runs::LaunchRequest& req, const zelvar::area&) {
    w.set_row(req.test_name, "RUNNING", "n/a");
    std::lock_guard lock(m);
    enders.emplace_back([&w, name = req.test_name] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      w.set_row(name, "COMPLETED", "PASS");
    });
    return true;
  });
  std::thread guard_stop([&] {
    for (int i = 0; i < 600 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stop.exchange(true)) return;
    for (const auto& n : names) w.set_row(n, "COMPLETED", "FAIL");  // ends a slow loop
  });
  args::ArgTable flags;
  runs::run_tests_queue(w.r.run_id, "r1", records, {{"release", "1"}, {"platform", "x"}}, flags,
                        std::string("%"), required, std::nullopt, w.registry, w.r.a.area);
  const bool stopped_by_guard = stop.exchange(true);
  guard_stop.join();
  {
    std::lock_guard lock(m);
    for (auto& t : enders) t.join();
  }
  EXPECT_FALSE(stopped_by_guard) << out.all();
  const runs::QueueStats st = runs::last_queue_stats();
  EXPECT_EQ(st.launched, links);
  EXPECT_LE(st.idle_waits, 2 * links) << st.decisions;
  for (const auto& n : names) EXPECT_EQ(w.row(n), "COMPLETED/PASS") << n;
  runs::launched_tests.set({});  // the ids of this scratch run mean nothing to the next
}

// Run-wait: the line comes when the count changes, stuck tests are marked
// at most once per 900 s, and "All tests launched" ends it.
TEST(RunTests, RunWaitPhase) {
  Walk w;
  zv::clock::ScopedFake fake;
  DebugLines out{1};
  w.r.a.area.configdat->set("setup", "max_concurrent_jobs", "10");
  w.test("done", "");
  w.set_row("done", "COMPLETED", "PASS");
  w.set_row("r1", "RUNNING", "n/a");
  tests::TestRecords records;
  std::vector<std::string> selected{"done"}, required{"done"};
  runs::build_test_records(selected, required, w.registry, records, w.r.a.area);
  const double start = zv::clock::now();
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop && zv::clock::now() < start + 3000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w.set_row("r2", "RUNNING", "n/a");
    while (!stop && zv::clock::now() < start + 6000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w.set_row("r1", "COMPLETED", "PASS");
    w.set_row("r2", "COMPLETED", "PASS");
  });
  args::ArgTable flags{{"-run-wait", {"#t", true}}};
  runs::run_tests_queue(w.r.run_id, "r1", records, {{"release", "1"}, {"platform", "x"}}, flags,
                        std::string("done"), required, std::nullopt, w.registry, w.r.a.area);
  stop = true;
  changer.join();
  // One line per change of the count: 1, 2 and, as the two end one after
  // the other, perhaps 1 again.
  std::vector<std::string> counts;
  for (const auto& l : out.lines)
    if (auto p = l.find("run-wait specified, waiting on "); p != std::string::npos)
      counts.push_back(l.substr(p + 31, 1));
  ASSERT_GE(counts.size(), 2u) << out.all();
  EXPECT_EQ(counts[0], "1");
  EXPECT_EQ(counts[1], "2");
  EXPECT_LE(counts.size(), 3u) << out.all();
  // The minute's list names the tests waited on, never the ended one.
  std::vector<std::string> lists;
  for (const auto& l : out.lines)
    if (l.find("INFO: (0) waiting on ") == 0) lists.push_back(l);
  ASSERT_FALSE(lists.empty()) << out.all();
  EXPECT_EQ(lists[0].find("INFO: (0) waiting on r1 RUNNING (last heartbeat "), 0u) << lists[0];
  for (const auto& l : lists) EXPECT_EQ(l.find("done"), std::string::npos) << l;
  const int marked = count_of(out.lines, "Marking stuck tests as INCOMPLETE while waiting for run");
  const double waited = zv::clock::now() - start;
  EXPECT_GE(marked, 1);
  EXPECT_LE(marked, 1 + static_cast<int>(waited / 900)) << waited;
  ASSERT_FALSE(out.lines.empty());
  EXPECT_NE(out.lines.back().find("All tests launched"), std::string::npos) << out.all();
}

// The server wait of the run start: none unless [server] required is "yes";
// then 10 attempts, after which the pass goes on.
TEST(RunTests, ServerWaitOnlyWhenRequired) {
  Walk w;
  RunStartGuard guard;
  zv::clock::ScopedFake fake;
  DebugLines out{0};
  int asked = 0;
  tasks::set_kind_run([&](int, const zelvar::area&) { ++asked; });
  args::ArgTable flags{{"-runtests", {"nosuch", false}}};
  w.r.a.area.configdat->set("server", "required", "no");
  runs::run_tests("1/x", "r1", std::string("nosuch"), "me", flags, w.r.a.area, 0);
  EXPECT_EQ(asked, 0);
  w.r.a.area.configdat->set("server", "required", "yes");
  runs::run_tests("1/x", "r2", std::string("nosuch"), "me", flags, w.r.a.area, 0);
  tasks::set_kind_run(nullptr);
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(count_of(out.lines, "No tests to run"), 2) << out.all();
  EXPECT_NE(task_states(w.r, "r2").find("\"done\""), std::string::npos);
}
