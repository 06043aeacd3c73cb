// The keep-running loop of an HTTP server on its own: a clock of the test's
// own, stand-ins for the write-back and the registry, and the status that
// reaches the exit routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/state.hpp"
#include "db/sync.hpp"
#include "platform/clock.hpp"
#include "remote/http_server.hpp"
#include "remote/server_end.hpp"
#include "testing/support.hpp"

using http_transport::KeepRunningOps;

namespace {

// A clock that moves only when the code under test sleeps.
struct TestClock {
  double start = 1.7e9;
  double t = start;
  std::vector<double> sleeps;
  std::function<void(double elapsed)> on_time;
  TestClock() {
    zv::clock::set_hooks({[this] { return t; },
                          [this](double s) {
                            sleeps.push_back(s);
                            t += s;
                            if (on_time) on_time(t - start);
                          }});
  }
  ~TestClock() { zv::clock::reset(); }
  void advance_ms(std::int64_t ms) { t += static_cast<double>(ms) / 1000.0; }
  double elapsed() const { return t - start; }
};

// The server's process-wide values, as a fresh server has them.
struct ServerGlobals {
  explicit ServerGlobals(const TestClock& c) {
    server::forget_stop_request();
    common::server_info.set(std::nullopt);
    common::last_db_access = static_cast<std::int64_t>(c.t);
    common::server_run = true;
    common::time_to_exit = false;
  }
  ~ServerGlobals() {
    server::forget_stop_request();
    common::server_info.set(std::nullopt);
    common::server_run = true;
    common::time_to_exit = false;
  }
};

struct Recorder {
  std::vector<std::string> states, tags;
  std::vector<int> ends, released;
  int write_backs = 0;
  bool db = false;
  double am_i_at = -1;
  std::vector<double> write_back_at;

  KeepRunningOps ops(TestClock& clock, std::int64_t leader,
                     std::function<void(int n)> write_back = nullptr) {
    KeepRunningOps o;
    o.am_i_the_server = [this, &clock, leader]() -> std::optional<std::int64_t> {
      am_i_at = clock.elapsed();
      return leader;
    };
    o.set_state = [this](const std::string& s) { states.push_back(s); };
    o.delete_record = [this](const std::string& t) { tags.push_back(t); };
    o.prepare_db = [this] { db = true; };
    o.have_db = [this] { return db; };
    o.write_back = [this, &clock, write_back] {
      ++write_backs;
      write_back_at.push_back(clock.elapsed());
      if (write_back) write_back(write_backs);
    };
    o.release_port = [this](int p) { released.push_back(p); };
    o.end = [this](int s) { ends.push_back(s); };
    return o;
  }
};

zelvar::area plain_area() {
  zelvar::area a;
  a.path = "/nowhere";
  a.configdat = std::make_shared<configf::ConfigTable>();
  return a;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Runs the loop with standard error captured.
std::string run_loop(const KeepRunningOps& ops, const zelvar::area& area, int run_id = 0) {
  testing::internal::CaptureStderr();
  http_transport::keep_running(7, run_id, area, ops);
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(KeepRunning, PauseAfterEachWriteBackFillsFourSeconds) {
  const std::pair<std::int64_t, double> table[] = {{0, 4},    {999, 3},  {2500, 1},
                                                   {3000, 1}, {3001, 4}, {5000, 4}};
  for (const auto& [ms, pause] : table)
    EXPECT_EQ(http_transport::pause_after_sync(ms), pause) << ms;

  // The same through the loop: write-backs of these lengths, then a kill.
  TestClock clock;
  ServerGlobals g(clock);
  common::server_info.set(common::ServerAddress{"127.0.0.1", 5000});
  Recorder r;
  const zelvar::area area = plain_area();
  auto ops = r.ops(clock, 7, [&](int n) {
    if (n <= 6) clock.advance_ms(table[n - 1].first);
    if (n == 6) common::server_run = false;
  });
  run_loop(ops, area);
  // After the listener wait's 0.01 s the take-over makes no pause: one
  // pause per write-back.
  ASSERT_GE(clock.sleeps.size(), 7u);
  EXPECT_EQ(clock.sleeps[0], 0.01);
  std::vector<double> pauses(clock.sleeps.begin() + 1, clock.sleeps.begin() + 7);
  EXPECT_EQ(pauses, (std::vector<double>{4, 3, 1, 1, 4, 4}));
  EXPECT_EQ(r.ends, std::vector<int>{0});
  EXPECT_EQ(r.states, (std::vector<std::string>{"dbprep", "running", "shutting-down"}));
  EXPECT_EQ(r.released, std::vector<int>{5000});
  EXPECT_EQ(r.tags, std::vector<std::string>{" http-transport:keep-running complete"});
}

// A write answered during the pause (or during a write-back) ends the pause
// once 20 ms have passed since it began: the file gets the write while it
// is news. A pause without one fills its time.
TEST(KeepRunning, AWriteAnsweredEndsThePauseAfterTwentyMilliseconds) {
  TestClock clock;
  ServerGlobals g(clock);
  common::server_info.set(common::ServerAddress{"127.0.0.1", 5000});
  Recorder r;
  const zelvar::area area = plain_area();
  auto ops = r.ops(clock, 7, [&](int n) {
    if (n == 2) server::note_write();
    if (n == 3) common::server_run = false;
  });
  run_loop(ops, area);
  // After the listener wait's 0.01 s.
  ASSERT_FALSE(clock.sleeps.empty());
  EXPECT_EQ(clock.sleeps[0], 0.01);
  const std::vector<double> pauses(clock.sleeps.begin() + 1, clock.sleeps.end());
  ASSERT_EQ(pauses.size(), 3u);
  EXPECT_EQ(pauses[0], 4);
  EXPECT_NEAR(pauses[1], 0.02, 1e-6);  // the clock counts from 1.7e9 s
  EXPECT_EQ(pauses[2], 4);
  EXPECT_EQ(r.write_backs, 4);  // the last one at the shutdown
  EXPECT_EQ(r.ends, std::vector<int>{0});
}

TEST(KeepRunning, ElevenFailedWriteBacksAreBorneTheTwelfthEndsTheServer) {
  for (const int failures : {11, 12}) {
    TestClock clock;
    ServerGlobals g(clock);
    common::server_info.set(common::ServerAddress{"127.0.0.1", 5000});
    Recorder r;
    const zelvar::area area = plain_area();
    int failed = 0, shutdown_at = -1;
    auto ops = r.ops(clock, 7, [&](int n) {
      if (common::time_to_exit) {
        if (shutdown_at < 0) shutdown_at = n;
        return;
      }
      // Keep the server busy so that the idle check never ends it.
      common::last_db_access = static_cast<std::int64_t>(clock.t);
      if (n % 2 == 1 && failed < failures) {
        ++failed;
        throw db::sync_failed();
      }
      if (n >= 40) common::server_run = false;
    });
    run_loop(ops, area);
    EXPECT_EQ(r.ends, std::vector<int>{0}) << failures;
    if (failures == 11) {
      EXPECT_GT(shutdown_at, 40) << "the kill ended it, not the failures";
    } else {
      EXPECT_EQ(shutdown_at, 24) << "right after the twelfth failure";
    }
    // Eleven 5 s pauses after failures; the twelfth failure shuts down at once.
    EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 5.0), 11);
  }
}

TEST(KeepRunning, OtherWriteBackErrorRetiresTheRowAsCrashed) {
  TestClock clock;
  ServerGlobals g(clock);
  common::server_info.set(common::ServerAddress{"127.0.0.1", 5000});
  Recorder r;
  const zelvar::area area = plain_area();
  auto ops = r.ops(clock, 7, [](int) { throw std::runtime_error("disk on fire"); });
  const std::string err = run_loop(ops, area);
  EXPECT_NE(err.find("ERROR: error from sync code other than 'sync-failed. Attempting to "
                     "gracefully shutdown the server"),
            std::string::npos)
      << err;
  EXPECT_EQ(r.tags, std::vector<std::string>{" http-transport:keep-running crashed"});
  EXPECT_EQ(r.ends, std::vector<int>{1});
  EXPECT_TRUE(r.released.empty());
}

TEST(KeepRunning, NoListenerWithinTwoMinutesEndsWithStatusOne) {
  TestClock clock;
  ServerGlobals g(clock);
  Recorder r;
  const zelvar::area area = plain_area();
  const std::string err = run_loop(r.ops(clock, 7), area);
  EXPECT_NE(err.find("ERROR: transport appears to have died, exiting server 7 for run 0"),
            std::string::npos)
      << err;
  EXPECT_EQ(r.tags,
            std::vector<std::string>{"failed to start, never received server alive signature"});
  EXPECT_EQ(r.ends, std::vector<int>{1});
  EXPECT_GT(clock.elapsed(), 120);
  EXPECT_LT(clock.elapsed(), 125);
  EXPECT_TRUE(r.states.empty());
}

TEST(KeepRunning, WaitForTheListenerEndsAtTheFirstLookAfterItAccepts) {
  {
    // Advertised and accepting before the wait begins: no pause.
    TestClock clock;
    ServerGlobals g(clock);
    common::server_info.set(common::ServerAddress{"127.0.0.1", 5000});
    common::server_run = false;  // ends at the first check
    Recorder r;
    const zelvar::area area = plain_area();
    const std::string err = run_loop(r.ops(clock, 7), area);
    EXPECT_EQ(count_of(err, "Still waiting, last-sdat="), 0u) << err;
    EXPECT_LT(r.am_i_at, 0.1);
  }
  {
    // Advertised at once, accepting from 10 s on: the looks at 4 and 8 s
    // go on waiting, the one at 12 s ends it.
    TestClock clock;
    ServerGlobals g(clock);
    common::server_info.set(common::ServerAddress{"127.0.0.1", 5000});
    common::server_run = false;
    Recorder r;
    const zelvar::area area = plain_area();
    auto ops = r.ops(clock, 7);
    ops.listening = [&clock] { return clock.elapsed() >= 10; };
    const std::string err = run_loop(ops, area);
    EXPECT_EQ(count_of(err, "Still waiting, last-sdat=not this\n"), 1u) << err;
    EXPECT_NEAR(r.am_i_at, 12.05, 0.05);
  }
}

// A kill-server request at stop_at s of a server that starts listening at
// listen_at s (with at_dbprep, when the server moves to "dbprep"): the run's
// database is never taken in, the row is retired and the listener stopped,
// within the pause under way.
void expect_stop_while_starting(double stop_at, double listen_at, bool at_dbprep = false) {
  TestClock clock;
  ServerGlobals g(clock);
  common::server_info.set(common::ServerAddress{"127.0.0.1", 5000});
  Recorder r;
  const zelvar::area area = plain_area();
  auto ops = r.ops(clock, 7);
  ops.listening = [&clock, listen_at] { return clock.elapsed() >= listen_at; };
  int listener_stops = 0;
  ops.stop_listener = [&listener_stops] { ++listener_stops; };
  clock.on_time = [stop_at](double elapsed) {
    if (elapsed >= stop_at) server::request_stop_by_client();
  };
  if (at_dbprep)
    ops.set_state = [set = ops.set_state](const std::string& state) {
      set(state);
      if (state == "dbprep") server::request_stop_by_client();
    };
  run_loop(ops, area);
  EXPECT_FALSE(r.db);
  EXPECT_EQ(r.write_backs, 0);
  EXPECT_EQ(r.ends, std::vector<int>{0});
  EXPECT_EQ(listener_stops, 1);
  // The test's clock passes a whole pause before the stop's event is seen.
  EXPECT_LT(clock.elapsed(), stop_at + 4.5);
  ASSERT_FALSE(r.states.empty());
  EXPECT_EQ(r.states.back(), "shutting-down");
}

TEST(KeepRunning, StopBeforeTheListenerAcceptsEndsWithoutTakingTheRun) {
  expect_stop_while_starting(2, 100);
}

TEST(KeepRunning, StopWhilePreparingEndsWithoutTakingTheRun) {
  expect_stop_while_starting(100, 0, true);
}

TEST(KeepRunning, CollisionShutsDownWithoutWriteBack) {
  TestClock clock;
  ServerGlobals g(clock);
  common::server_info.set(common::ServerAddress{"127.0.0.1", 5000});
  Recorder r;
  const zelvar::area area = plain_area();
  const std::string err = run_loop(r.ops(clock, 3), area);  // the leader is row 3
  EXPECT_EQ(r.states, (std::vector<std::string>{"collision", "shutting-down"}));
  EXPECT_EQ(r.write_backs, 0);
  EXPECT_FALSE(r.db);
  EXPECT_EQ(r.tags, std::vector<std::string>{" http-transport:keep-running complete"});
  EXPECT_EQ(r.ends, std::vector<int>{0});
  for (const char* line :
       {"Max cached queries was    0\n", "Number of cached writes   0\n",
        "Average cached write time n/a (no writes) ms\n", "Number non-cached queries 0\n",
        "Average non-cached time   n/a (no queries) ms\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  EXPECT_TRUE(common::time_to_exit);
}

TEST(KeepRunning, IdleServerEndsAtTheFirstCheckPastTheTimeOut) {
  TestClock clock;
  ServerGlobals g(clock);
  common::server_info.set(common::ServerAddress{"127.0.0.1", 5000});
  Recorder r;
  zelvar::area area = plain_area();
  area.configdat->set("server", "timeout", "0.005");  // 18 s
  double shutdown_at = -1;
  auto ops = r.ops(clock, 7, [&](int) {
    if (common::time_to_exit && shutdown_at < 0) shutdown_at = clock.elapsed();
  });
  const std::string err = run_loop(ops, area);
  EXPECT_EQ(r.ends, std::vector<int>{0});
  EXPECT_GE(shutdown_at, 18);
  EXPECT_LT(shutdown_at, 18 + 9);
  EXPECT_NE(err.find("Starting to shutdown the server."), std::string::npos);
  EXPECT_NE(err.find("Server continuing, seconds since last db access: "), std::string::npos);
}
