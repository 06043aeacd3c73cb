// Launched tests run by the real harness program, started the way a run
// starts them (launch_test, not waiting for the launch), in real time: the
// monitor's time limit, a kill request written by another program, and the
// TERM, pause and KILL of the kill sequence.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/config_write.hpp"
#include "common/process.hpp"
#include "launch/tests/launch_fixture.hpp"
#include "remote/rmt_db.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool gone(pid_t pid) {
  const std::string text = proc_stat(pid);
  return text.empty() || text.find(") Z ") != std::string::npos ||
         text.find(") X ") != std::string::npos;
}

// A thread of a process that has just ended can linger in /proc for a moment
// after its leader is a zombie: give it a bounded while to go.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200 && !gone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return gone(pid);
}

pid_t parent_of(pid_t pid) {
  const std::string text = proc_stat(pid);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::size_t count_named(const std::vector<pid_t>& pids, const std::string& name) {
  std::size_t n = 0;
  for (const pid_t p : pids) n += comm_of(p) == name;
  return n;
}

// One launched test: its configuration, and what the test saw of it.
struct Live {
  explicit Live(std::string n) : name(std::move(n)) {}
  std::string name;
  configf::ConfigTable conf;
  int id = 0;
  pid_t harness = 0;         // the launched harness process
  std::vector<pid_t> tree;   // its processes once the script's children run
  Clock::time_point killed;  // when the kill request was written
  Clock::time_point ended;   // when the harness process was seen gone
  bool gone = false;
  pid_t watch = 0;  // one more process whose end is timed
  bool watch_gone = false;
  Clock::time_point watch_ended;
};

struct LiveArea : LaunchArea {
  std::string db = dir / ("links/.db/" + std::to_string(run2) + ".db");

  LiveArea() {
    area.configdat->set("setup", "executable", ZV_ZELVAR_EXE);
    area.configdat->set("setup", "launchwait", "no");
    std::filesystem::create_directories(dir / "links/a/b/r2");
    configf::write_alist(*area.configdat, dir / "links/a/b/r2/.zelvar.cfg");
    env.set("ZV_LINKTREE", dir / "links");
    // No run server: kill requests are written straight into the run's file.
    env.set("ZV_PROGRAM_OPRELAY", "/nonexistent");
  }
  std::string sql(const std::string& statement) {
    return zvtest::sqlite3(db, statement).out;
  }
  // Starts the test and waits (bounded) until its script's children run:
  // `sleeps` sleep processes below the harness process.
  void start(Live& t, std::size_t sleeps) {
    t.id = add(run2, t.name, "", "NOT_STARTED", "n/a");
    launch(t.id, t.name, {}, &t.conf);
    for (int i = 0; i < 600 && count_named(t.tree, "sleep") < sleeps; ++i) {
      pause_ms(50);
      const zv::Value top = rmt::test_get_top_process_pid(run2, t.id, area);
      if (!top.is_integer() || top.as_integer() <= 1) continue;
      t.harness = parent_of(static_cast<pid_t>(top.as_integer()));
      if (t.harness > 1) t.tree = process::get_sub_pids(t.harness);
    }
  }
  // Waits (bounded) until every harness process is gone, noting when each
  // went (and when the watched pid went); ends what is left of a tree that
  // outlives the limit, so no test leaves processes behind.
  void wait_gone(const std::vector<Live*>& all, double limit) {
    const auto from = Clock::now();
    for (;;) {
      bool left = false;
      for (Live* t : all) {
        if (t->watch > 1 && !t->watch_gone && gone(t->watch)) {
          t->watch_gone = true;
          t->watch_ended = Clock::now();
        }
        if (!t->gone && t->harness > 1 && gone(t->harness)) {
          t->gone = true;
          t->ended = Clock::now();
        }
        left = left || !t->gone;
      }
      if (!left || seconds_since(from) > limit) break;
      pause_ms(20);
    }
    for (Live* t : all)
      if (!t->gone)
        for (const pid_t p : t->tree)
          if (p > 1 && !gone(p)) ::kill(p, SIGKILL);
  }
  std::string log(const Live& t) { return zvtest::read_file(link(t.name) + "/zv_launch.log"); }
};

}  // namespace

// Three tests at once, so the waits overlap: one over its time limit, one
// killed by a request written with the sqlite3 program, and one whose
// script survives TERM until the KILL after the pause.
TEST(LiveRun, TimeLimitKillRequestAndTheKillAfterThePause) {
  LiveArea l;
  Live over("t1"), request("t2"), stubborn("t3");
  over.conf.set("setup", "runscript", "sleep 300 & sleep 300");
  over.conf.set("requirements", "runtimelim", "5s");
  request.conf.set("setup", "runscript", "sleep 300");
  stubborn.conf.set("setup", "runscript",
                    "trap 'date +%s.%N >> term.at' TERM; echo $$ > script.pid; "
                    // The wait builtin lets the trap run as TERM arrives;
                    // a foreground sleep would hold it back until it ends.
                    "while :; do sleep 1 & wait $!; done");
  const auto started = Clock::now();
  l.start(over, 2);
  l.start(request, 1);
  l.start(stubborn, 1);
  const std::vector<Live*> all{&over, &request, &stubborn};
  for (Live* t : all) {
    if (t->tree.size() < 2) {
      l.wait_gone(all, 0);
      FAIL() << t->name << " did not start its script:\n" << l.log(*t);
    }
  }
  const std::string work = l.link(stubborn.name);
  stubborn.watch = std::stoi(zvtest::read_file(work + "/script.pid"));

  for (Live* t : {&request, &stubborn}) {
    l.sql("UPDATE tests SET state='KILLREQ' WHERE id=" + std::to_string(t->id) + ";");
    t->killed = Clock::now();
  }
  l.wait_gone(all, 90);
  for (Live* t : all) {
    SCOPED_TRACE(t->name);
    const std::string out = l.log(*t);
    EXPECT_TRUE(t->gone) << out;
    const db::test row = l.row(l.run2, t->id);
    EXPECT_EQ(row.state + "/" + row.status, "KILLED/KILLED") << out;
    // Every process of the test's tree, as listed before the kill, is gone.
    for (const pid_t p : t->tree) EXPECT_TRUE(gone_soon(p)) << p << " " << comm_of(p);
    EXPECT_NE(out.find("WARNING: Request received to kill job "), std::string::npos) << out;
  }

  const std::string said = "KILLING TEST DUE TO TIME LIMIT EXCEEDED! Runtime=";
  const std::string out = l.log(over);
  const auto at = out.find(said);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::stoi(out.substr(at + said.size())), 5) << out;
  EXPECT_NE(out.find(" seconds, limit=5\n", at), std::string::npos) << out;
  EXPECT_LT(at, out.find("WARNING: Request received to kill job ")) << out;
  // Over the limit, then the pause: never before 5 + 5 s.
  EXPECT_GE(std::chrono::duration<double>(over.ended - started).count(), 10.0);
  EXPECT_EQ(l.log(request).find(said), std::string::npos);

  // A request is seen within a cycle (3 s), and the kill takes the 5 s
  // pause; the upper bound is generous for a loaded machine.
  const double took = std::chrono::duration<double>(request.ended - request.killed).count();
  EXPECT_GE(took, 5.0);
  EXPECT_LT(took, 30.0) << "the kill request took " << took << " s";

  // TERM reached the script (its handler wrote the time, once), which
  // outlived it until the KILL after the 5 s pause.
  const std::string term_at = zvtest::read_file(work + "/term.at");
  ASSERT_FALSE(term_at.empty()) << l.log(stubborn);
  EXPECT_EQ(term_at.find('\n'), term_at.size() - 1) << "TERM came more than once: " << term_at;
  ASSERT_TRUE(stubborn.watch_gone);
  const double now_wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double script_end = now_wall - seconds_since(stubborn.watch_ended);
  EXPECT_GE(script_end - std::stod(term_at), 4.5)
      << "TERM at " << term_at << ", the script ended at " << std::fixed << script_end;
}
