#include "launch/rerun.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/args.hpp"
#include "common/program.hpp"
#include "db/tests/fixture.hpp"
#include "launch/tests/status_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"

namespace {

namespace fs = std::filesystem;
using zv::Value;

std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// A run of test t1 with steps a, b and c in its run directory's testconfig,
// and a stand-in zv_ezstep in place of the wrapper. The stand-in records
// "argc|name|prev|command|directory|ZV_RERUN_VAR" in `calls`, then looks in
// its directory for "<name>.sleep" (seconds to sleep), "<name>.signal" (a
// signal to end itself with) and "<name>.code" (its exit code, 0 without).
struct RerunArea : StatusArea {
  std::string bin = dir / "bin";
  std::string calls_file = dir / "calls";
  std::string rundir = dir / "run";
  std::string steps_text =
      "[ezsteps]\na echo ay\nb {p=1} echo 'bee bee'\nc echo sea\n"
      "[pre-launch-env-vars]\nZV_RERUN_VAR pre-$USER-launch\n";
  zvtest::ScopedEnv env;
  zv::clock::ScopedFake clock{1.7e9, 0.005};
  std::mutex mm;
  std::vector<std::string> messages;
  // When set, a trigger of RUNNING/WARN marks the test's status AUTO, as a
  // test's own trigger may.
  bool auto_on_warn = false;
  launch::orchestration::ScopedHooks auto_hooks{auto_hook()};
  int id = add(run2, "t1", "", "COMPLETED", "FAIL", "old", rundir);

  launch::orchestration::Hooks auto_hook() {
    launch::orchestration::Hooks h = launch::orchestration::hooks();
    auto record = h.process_triggers;
    h.process_triggers = [this, record](int run, std::int64_t tid, const std::string& st,
                                        const std::string& ss, const zelvar::area& ar) {
      record(run, tid, st, ss, ar);
      if (auto_on_warn && st == "RUNNING" && ss == "WARN")
        rmt::test_set_status_state(run, static_cast<int>(tid), "AUTO", "RUNNING", Value(false), ar);
    };
    return h;
  }

  explicit RerunArea(bool standin = true) {
    env.set("PATH", std::string(ZV_RULESIFT_DIR) + ":/usr/bin:/bin");
    env.set("ZV_PROGRAM_ZV_EZSTEP", standin ? bin + "/zv_ezstep" : std::string(ZV_EZSTEP_EXE));
    env.set("USER", "tester");
    env.keep("ZV_RERUN_VAR");
    zvtest::write_file(bin + "/zv_ezstep",
                       "#!/bin/sh\n"
                       "printf '%s|%s|%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" \"$3\" \"$PWD\" "
                       "\"${ZV_RERUN_VAR:-}\" >> " +
                           shell_quote(calls_file) +
                           "\n"
                           "[ -f \"$1.sleep\" ] && sleep \"$(cat \"$1.sleep\")\"\n"
                           "[ -f \"$1.signal\" ] && kill -\"$(cat \"$1.signal\")\" $$\n"
                           "[ -f \"$1.code\" ] && exit \"$(cat \"$1.code\")\"\n"
                           "exit 0\n",
                       true);
    zvtest::write_file(rundir + "/testconfig", steps_text);
    program::set_message_window([this](const std::string& text) {
      std::lock_guard lock(mm);
      messages.push_back(text);
    });
    args::clear_arg_hash();
  }
  ~RerunArea() { program::set_message_window(nullptr); }

  static std::string shell_quote(const std::string& s) { return zvtest::shell_quote(s); }
  void file(const std::string& name, const std::string& text) {
    zvtest::write_file(rundir + "/" + name, text);
  }
  std::vector<std::string> calls() { return zvtest::split_lines(zvtest::read_file(calls_file)); }
  // The step rows of a test: "name state status logfile" lines.
  std::string steps(int test) {
    std::string out;
    const Value rows = rmt::get_steps_for_test(run2, test, area);
    for (const auto& r : rows.items())
      out += r[2].display() + " " + r[3].display() + " " + r[4].display() + " " + r[6].display() +
             "\n";
    return out;
  }
  struct Result {
    int rollup;
    std::string out;
  };
  Result rerun(const std::optional<std::string>& from, bool one, int test = 0) {
    const db::test testdat = row(run2, test ? test : id);
    testing::internal::CaptureStderr();
    const int rollup = ezsteps::run_from(testdat, from, one, area);
    return {rollup, testing::internal::GetCapturedStderr()};
  }
  std::string state_status(int test = 0) {
    const db::test r = row(run2, test ? test : id);
    return r.state + "/" + r.status;
  }
};

std::string call(const std::string& name, const std::string& prev, const std::string& cmd,
                 const std::string& dir) {
  return "3|" + name + "|" + prev + "|" + cmd + "|" + dir + "|pre-tester-launch";
}

}  // namespace

TEST(Rerun, OneStep) {
  RerunArea a;
  debug::set_verbosity(4);
  const auto r = a.rerun("b", true);
  EXPECT_EQ(r.rollup, 0);
  EXPECT_EQ(a.calls(), std::vector<std::string>{call("b", "a", "echo 'bee bee'", a.rundir)});
  EXPECT_EQ(a.steps(a.id), "b start - \nb end 0 \n");
  EXPECT_EQ(a.state_status(), "COMPLETED/PASS");
  EXPECT_NE(r.out.find("script: " + a.bin + "/zv_ezstep b a 'echo '\\''bee bee'\\'''\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Running in directory " + a.rundir), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_directory(a.rundir + "/.ezsteps"));
  // The variables of [pre-launch-env-vars] stay exported here.
  EXPECT_EQ(zv::env::get("ZV_RERUN_VAR"), std::optional<std::string>("pre-tester-launch"));
  const std::vector<std::string> seen{
      std::to_string(a.run2) + " " + std::to_string(a.id) + " RUNNING PASS",
      std::to_string(a.run2) + " " + std::to_string(a.id) + " COMPLETED PASS"};
  EXPECT_EQ(a.seen(), seen);
}

TEST(Rerun, FromAStepOn) {
  struct Case {
    std::optional<std::string> from;
    std::vector<std::string> calls;  // name and previous step
    std::string rows;
    std::string state;
  };
  const Case cases[] = {
      {"b", {"b a", "c b"}, "b start - \nb end 0 \nc start - \nc end 0 \n", "COMPLETED/PASS"},
      {std::nullopt,
       {"a -", "b a", "c b"},
       "a start - \na end 0 \nb start - \nb end 0 \nc start - \nc end 0 \n",
       "COMPLETED/PASS"},
      // No step of that name: nothing runs, and the completed test is left.
      {"zz", {}, "", "COMPLETED/FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.value_or("first"));
    RerunArea a;
    const auto r = a.rerun(c.from, false);
    EXPECT_EQ(r.rollup, 0);
    std::vector<std::string> got;
    for (const auto& line : a.calls()) {
      const auto first = line.find('|'), second = line.find('|', first + 1),
                 third = line.find('|', second + 1);
      got.push_back(line.substr(first + 1, second - first - 1) + " " +
                    line.substr(second + 1, third - second - 1));
    }
    EXPECT_EQ(got, c.calls);
    EXPECT_EQ(a.steps(a.id), c.rows);
    EXPECT_EQ(a.state_status(), c.state);
  }
}

// A step that fails, by its code or by a signal, stops the steps; the test
// goes RUNNING/FAIL and then COMPLETED/FAIL.
TEST(Rerun, AFailingStepStops) {
  struct Case {
    const char* file;
    const char* content;
    const char* rows;
    int rollup;
  };
  const Case cases[] = {
      {"a.code", "1", "a start - \na end 1 \n", 1},
      {"a.signal", "TERM", "a start - \na end 15 \n", 1},
      {"a.code", "2", "a start - \na end 2 \n", 1},  // 2 without a rules file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + "=" + c.content);
    RerunArea a;
    a.file(c.file, c.content);
    const auto r = a.rerun(std::nullopt, false);
    EXPECT_EQ(r.rollup, c.rollup);
    EXPECT_EQ(a.calls().size(), 1u);
    EXPECT_EQ(a.steps(a.id), c.rows);
    const db::test row = a.row(a.run2, a.id);
    EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/FAIL");
    EXPECT_EQ(row.comment, "Failed at step a");
    const std::string pre = std::to_string(a.run2) + " " + std::to_string(a.id) + " ";
    EXPECT_EQ(a.seen(), (std::vector<std::string>{pre + "RUNNING FAIL", pre + "COMPLETED FAIL"}));
  }
}

// Step a's code 2 with its rules file is a warning; later passes keep WARN.
TEST(Rerun, RulesFileWarnings) {
  struct Case {
    bool auto_status;
    std::string final_status;
  };
  for (const Case& c : {Case{false, "WARN"}, Case{true, "AUTO-WARN"}}) {
    SCOPED_TRACE(c.final_status);
    RerunArea a;
    a.auto_on_warn = c.auto_status;
    a.file("a.code", "2");
    a.file("a.rulesift", "warning .\n");
    const auto r = a.rerun("a", false);
    EXPECT_EQ(r.rollup, 2);
    EXPECT_EQ(a.calls().size(), 3u);
    EXPECT_EQ(a.steps(a.id),
              "a start - \na end 2 a.html\nb start - \nb end 0 \nc start - \nc end 0 \n");
    const db::test row = a.row(a.run2, a.id);
    EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/" + c.final_status);
    EXPECT_EQ(row.comment, "Rulesift warning found");
    EXPECT_EQ(row.final_logf, "a.html");
    const std::string pre = std::to_string(a.run2) + " " + std::to_string(a.id) + " ";
    EXPECT_EQ(a.seen(), (std::vector<std::string>{pre + "RUNNING WARN", pre + "RUNNING WARN",
                                                  pre + "RUNNING WARN",
                                                  pre + "COMPLETED " + c.final_status}));
  }
}

// A child ended by SIGINT with a rules file: its code 2 lets the steps go
// on, but the abnormal end stops them before the next step and fails the
// test.
TEST(Rerun, AbnormalEndStopsBeforeTheNextStep) {
  RerunArea a;
  debug::set_verbosity(4);
  a.file("a.signal", "INT");
  a.file("a.rulesift", "warning .\n");
  const auto r = a.rerun(std::nullopt, false);
  EXPECT_EQ(a.calls().size(), 1u);
  EXPECT_NE(r.out.find("WARNING: a prior step failed, stopping at (b {p=1} echo 'bee bee')"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(a.state_status(), "COMPLETED/FAIL");
}

TEST(Rerun, NoStepsOrNoRunDirectory) {
  {
    RerunArea a;
    a.file("testconfig", "[ezsteps]\n");
    const auto r = a.rerun("a", true);
    EXPECT_EQ(r.rollup, 0);
    EXPECT_EQ(a.messages,
              std::vector<std::string>{"ERROR: You can only re-run steps defined via ezsteps"});
    EXPECT_TRUE(a.calls().empty());
    EXPECT_EQ(a.steps(a.id), "");
    EXPECT_EQ(a.state_status(), "COMPLETED/FAIL");
    EXPECT_TRUE(a.seen().empty());
  }
  // The run directory appears 7 s after the start: the testconfig was read
  // before, so there are no steps.
  RerunArea a;
  fs::remove_all(a.rundir);
  const double start = zv::clock::now();
  double now = start;
  std::vector<double> sleeps;
  zv::clock::set_hooks({[&] { return now; },
                        [&](double s) {
                          sleeps.push_back(s);
                          now += s;
                          if (now - start >= 7) fs::create_directories(a.rundir);
                        }});
  const auto r = a.rerun(std::nullopt, false);
  zv::clock::reset();
  EXPECT_EQ(r.rollup, 0);
  EXPECT_EQ(sleeps, (std::vector<double>{3, 3, 3}));
  std::string warnings;
  for (const auto& line : zvtest::split_lines(r.out))
    if (line.rfind("WARNING", 0) == 0) warnings += line + "\n";
  const std::string w = "WARNING: ezsteps attempting to run but test run directory " + a.rundir +
                        " is not there. Waiting and trying again ";
  EXPECT_EQ(warnings, w + "5 more times\n" + w + "4 more times\n" + w + "3 more times\n");
  EXPECT_EQ(a.messages,
            std::vector<std::string>{"ERROR: You can only re-run steps defined via ezsteps"});
  EXPECT_TRUE(fs::is_directory(a.rundir + "/.ezsteps"));
  EXPECT_EQ(a.steps(a.id), "");
  EXPECT_TRUE(a.seen().empty());
}

// A fatal error inside a re-run ends only its thread: the thread shows the
// error's line to the user and the process goes on.
TEST(Rerun, AFatalErrorEndsOnlyTheThread) {
  RerunArea a;
  a.file("testconfig", "[ezsteps]\n");
  std::mutex m;
  std::vector<std::string> shown;
  // The first message (no steps) stands for a fatal error deep in the re-run.
  program::set_message_window([&](const std::string& text) {
    std::lock_guard lock(m);
    shown.push_back(text);
    if (shown.size() == 1) throw zv::Fatal("ERROR: something fatal", 1);
  });
  std::thread th = ezsteps::start_run_from(a.row(a.run2, a.id), "a", true, a.area);
  th.join();
  EXPECT_EQ(shown, (std::vector<std::string>{"ERROR: You can only re-run steps defined via ezsteps",
                                             "ERROR: something fatal"}));
}

// The default message window prints its text at level 0.
TEST(Rerun, DefaultMessageWindowPrints) {
  program::set_message_window(nullptr);
  testing::internal::CaptureStderr();
  program::message_window("a message");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a message\n");
}

// Only an item of an iterated test rolls its counts up to the top-level
// record and refreshes the roll-up page.
TEST(Rerun, ItemRollsUp) {
  RerunArea a;
  const std::string top = a.dir / "top";
  fs::create_directories(top);
  const int top_id = a.add(a.run2, "t2", "", "COMPLETED", "PASS", "", top);
  const int item = a.add(a.run2, "t2", "x", "COMPLETED", "PASS", "", a.rundir);
  a.file("b.code", "1");
  const auto r = a.rerun("b", true, item);
  EXPECT_EQ(r.rollup, 1);
  EXPECT_EQ(a.state_status(item), "COMPLETED/FAIL");
  EXPECT_EQ(a.row(a.run2, top_id).status, "FAIL");
  EXPECT_TRUE(fs::exists(top + "/zelvar-rollup-t2.html"));
  EXPECT_EQ(a.row(a.run2, top_id).final_logf, "zelvar-rollup-t2.html");

  // t1 has no items: no roll-up page anywhere.
  fs::remove(a.rundir + "/b.code");
  a.rerun("b", true);
  EXPECT_EQ(a.state_status(), "COMPLETED/PASS");
  EXPECT_FALSE(fs::exists(a.rundir + "/zelvar-rollup-t1.html"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "zelvar-rollup-t1.html"));
}

// Two re-runs at once in one process, each in its own run directory; the
// process's directory never changes.
TEST(Rerun, TwoAtOnceAndTheDirectoryStays) {
  RerunArea a;
  const std::string other = a.dir / "run2";
  zvtest::write_file(other + "/testconfig", a.steps_text);
  const int id2 = a.add(a.run2, "t3", "", "COMPLETED", "PASS", "", other);
  a.file("a.sleep", "0.5");
  a.file("a.code", "1");
  zvtest::write_file(other + "/b.sleep", "0.5");

  const std::string before = cwd();
  std::atomic<bool> done{false};
  std::vector<std::string> seen_dirs;
  std::thread watcher([&] {
    while (!done) {
      const std::string now = cwd();
      if (seen_dirs.empty() || seen_dirs.back() != now) seen_dirs.push_back(now);
      ::usleep(2000);
    }
  });
  const db::test t1 = a.row(a.run2, a.id), t3 = a.row(a.run2, id2);
  testing::internal::CaptureStderr();
  std::thread first = ezsteps::start_run_from(t1, "a", false, a.area);
  std::thread second = ezsteps::start_run_from(t3, "a", false, a.area);
  first.join();
  second.join();
  const std::string out = testing::internal::GetCapturedStderr();
  done = true;
  watcher.join();
  EXPECT_EQ(cwd(), before);
  EXPECT_EQ(seen_dirs, std::vector<std::string>{before});

  EXPECT_EQ(a.steps(a.id), "a start - \na end 1 \n") << out;
  EXPECT_EQ(a.steps(id2), "a start - \na end 0 \nb start - \nb end 0 \nc start - \nc end 0 \n")
      << out;
  EXPECT_EQ(a.state_status(), "COMPLETED/FAIL");
  EXPECT_EQ(a.state_status(id2), "COMPLETED/PASS");
  std::size_t in_first = 0, in_other = 0;
  for (const auto& line : a.calls()) {
    if (line.find("|" + a.rundir + "|") != std::string::npos) ++in_first;
    if (line.find("|" + other + "|") != std::string::npos) ++in_other;
  }
  EXPECT_EQ(in_first, 1u);
  EXPECT_EQ(in_other, 3u);
  EXPECT_EQ(ezsteps::thread_name("b", true), "ezstep run single step b");
  EXPECT_EQ(ezsteps::thread_name("b", false), "ezstep run from step b");
}

// The real step wrapper and rules checker: the log and the page are written
// in the run directory.
TEST(Rerun, RealWrapper) {
  RerunArea a(false);
  a.file("testconfig", "[ezsteps]\na echo warn: low\nb sh -c 'exit 3'\nc true\n");
  a.file("a.rulesift", "warning ^warn\n");
  const auto r = a.rerun(std::nullopt, false);
  EXPECT_EQ(r.rollup, 1) << r.out;
  EXPECT_EQ(a.steps(a.id), "a start - \na end 2 a.html\nb start - \nb end 3 \n");
  EXPECT_EQ(zvtest::read_file(a.rundir + "/a.log"), "warn: low\n");
  EXPECT_NE(zvtest::read_file(a.rundir + "/a.html").find("warn: low"), std::string::npos);
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "COMPLETED/FAIL");
  EXPECT_EQ(row.comment, "Failed at step b");
  EXPECT_EQ(row.final_logf, "a.html");
}

// The process ends while a re-run from a step is in its first step: the step
// is stopped (its group gets TERM), gets its end row with the comment, and
// the later steps never start. In a child, since the stop lasts for the
// process.
TEST(Rerun, StopAtExitEndsTheStepAndStartsNoOther) {
  RerunArea a;
  a.file("a.sleep", "300");
  const db::test t1 = a.row(a.run2, a.id);
  const std::string run_db = db::dbfile_path(a.run2, a.area);
  EXPECT_EQ(zvtest::in_child([&]() -> std::string {
              ezsteps::stop_reruns("nothing going");  // returns at once
              return "";
            }),
            "");
  EXPECT_EQ(zvtest::in_child([&]() -> std::string {
              std::thread t = ezsteps::start_run_from(t1, "a", false, a.area);
              for (int i = 0; i < 1000 && ezsteps::reruns_running() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (ezsteps::reruns_running() != 1) return "the step did not start";
              // The stand-in has written down its call before it is stopped.
              for (int i = 0; i < 1000 && a.calls().empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              const auto t0 = std::chrono::steady_clock::now();
              ezsteps::stop_reruns("dashboard closed");
              const double s =
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
              t.join();
              if (s > 3) return "the stop took " + std::to_string(s) + " s";
              return "";
            }),
            "");
  EXPECT_EQ(a.calls().size(), 1u);
  EXPECT_EQ(dbtest::sqlite3_cmd(run_db,
                                "SELECT stepname || ' ' || state || ' ' || comment FROM "
                                "test_steps WHERE test_id=" +
                                    std::to_string(a.id) + " ORDER BY id;"),
            "a start \na end dashboard closed");
}
