// Server selection and start with real processes: a first write that
// starts the run's server through our oprelay, the liveness check against
// live servers, four servers started together, a server killed under
// writes, and the nanomsg shutdown under writes. This test process is the
// client.
#include <gtest/gtest.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "db/encoding.hpp"
#include "platform/nn_socket.hpp"
#include "platform/value.hpp"
#include "remote/api.hpp"
#include "remote/client.hpp"
#include "remote/http_transport.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/server_select.hpp"
#include "remote/wiring.hpp"
#include "server_fixture.hpp"
#include "stores/identity.hpp"

namespace fs = std::filesystem;
using srvtest::ServerArea;
using srvtest::ServerProcess;
using zv::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto npos = std::string::npos;

using srvtest::ClientOf;
using srvtest::ended;
using srvtest::eventually;
using srvtest::Reaper;

std::string server_log(const ServerArea& a, int run_id) {
  return zvtest::read_file(a.area / "logs" / (std::to_string(run_id) + ".log"));
}

// The ids of the run's tests in state COMPLETED in its file.
std::set<std::int64_t> completed_ids(const ServerArea& a, int run_id) {
  std::set<std::int64_t> out;
  for (const auto& r : srvtest::query(a.dbdir() + "/" + std::to_string(run_id) + ".db",
                                      "SELECT id FROM tests WHERE state='COMPLETED';"))
    out.insert(std::get<std::int64_t>(r[0]));
  return out;
}

Value write_test(const zelvar::area& area, std::int64_t id, int i) {
  return rmt::send_receive("test-set-status-state", 1,
                           {Value(std::int64_t(1)), Value(id), Value("PASS"), Value("COMPLETED"),
                            Value("w" + std::to_string(i))},
                           area);
}

std::string area_config(const std::string& transport) {
  return transport == "nmsg" ? "transport nmsg\n" : "";
}

class EndToEnd : public testing::TestWithParam<std::string> {};

}  // namespace

// A first write runs here at once and starts the run's server through
// oprelay; the next calls go to that server, and after its idle end the
// run's file holds both writes. About 40 s.
TEST_P(EndToEnd, FirstWriteStartsTheServerAndTheNextCallsGoToIt) {
  const std::string transport = GetParam();
  ServerArea a(area_config(transport));
  Reaper reaper{a};
  ClientOf c(a, transport);
  const auto ids = srvtest::make_run_with_tests(c.area, 4);

  std::string first;
  {
    DebugLines lines(0);
    const auto t0 = Clock::now();
    write_test(c.area, ids[0], 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
    first = lines.all();
  }
  const std::string command =
      std::string(ZV_ZELVAR_EXE) + " -server - -run-id 1 -debug 4 testsuite:area";
  EXPECT_NE(first.find("INFO: Starting server (" + command + ") as none running ..."), npos)
      << first;
  EXPECT_EQ(srvtest::completed(a), 1) << "the first write runs in this process";

  const auto row = srvtest::wait_for_state(a, 1, "running", 45);
  ASSERT_TRUE(row) << server_log(a, 1);
  EXPECT_TRUE(client::is_server_of_run(row->pid, 1));
  {
    DebugLines lines(11);
    const Value info = rmt::get_test_info_by_id(Value(1), Value(ids[0]), c.area);
    EXPECT_TRUE(info.is_true()) << info.write();
    write_test(c.area, ids[1], 1);
    const std::string all = lines.all();
    EXPECT_NE(all.find("connected to http://" + row->interface + ":" + std::to_string(row->port)),
              npos)
        << all;
    auto conn = http_transport::get_conn(nullptr, 1);
    ASSERT_TRUE(conn) << all;
    if (transport == "http") {
      EXPECT_NE(all.find("fullurl="), npos) << all;
      EXPECT_NE(all.find(", cmd=get-test-info-by-id"), npos) << all;
    } else {
      EXPECT_EQ(conn->kind, http_transport::transport_kind::nmsg);
      EXPECT_EQ(row->interface, stores::host_name());
    }
  }
  // The served write reaches the file by the idle end at the latest.
  EXPECT_TRUE(eventually(90, [&] { return ended(row->pid); })) << server_log(a, 1);
  EXPECT_EQ(srvtest::completed(a), 2) << server_log(a, 1);
  if (transport == "nmsg") {
    EXPECT_NE(server_log(a, 1).find("server, received: #(test-set-status-state"), npos)
        << server_log(a, 1);
  }
}

// The liveness check against a live server, then against the same one
// killed; a second server for the run sees the first and adds no row.
TEST_P(EndToEnd, LivenessOfARealServerAndTheSecondServer) {
  const std::string transport = GetParam();
  ServerArea a(area_config(transport));
  Reaper reaper{a};
  ClientOf c(a, transport);
  ServerProcess server(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 30);
  ASSERT_TRUE(row) << server.err();
  {
    DebugLines lines(0);
    EXPECT_TRUE(server::check_if_running(0, c.area)) << lines.all();
    if (transport == "nmsg") {
      EXPECT_TRUE(lines.has("success=#t")) << lines.all();
    }
  }

  ServerProcess second(a, srvtest::server_args(0), "second");
  EXPECT_EQ(second.wait_exit(60), 0) << second.err();
  EXPECT_NE((second.out() + second.err()).find("Server for run-id 0 already running"), npos)
      << second.out() << second.err();
  EXPECT_EQ(srvtest::server_rows(a, 0).size(), 1u);

  ::kill(server.pid(), SIGKILL);
  server.wait_exit(30);
  DebugLines lines(0);
  const auto t0 = Clock::now();
  EXPECT_FALSE(server::check_if_running(0, c.area));
  // The nanomsg ping waits its 2 s and one more before it gives up.
  if (transport == "nmsg") {
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(2500));
  }
  EXPECT_NE(lines.all().find(" not responding, removing record"), npos) << lines.all();
  const auto rows = srvtest::server_rows(a, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "defunct server:check-if-running");
}

// The run's server is killed while this process writes every 200 ms: the
// call that finds it gone warns, every call returns (served by a new server
// or run here), and every write made after the kill, like every write
// written back before it, is in the file at the end. About 60 s.
TEST_P(EndToEnd, ServerKilledUnderWrites) {
  const std::string transport = GetParam();
  ServerArea a(area_config(transport));
  Reaper reaper{a};
  ClientOf c(a, transport);
  const int n = 400;
  const auto ids = srvtest::make_run_with_tests(c.area, n);
  ServerProcess server(a, srvtest::server_args(1));
  const auto row = srvtest::wait_for_state(a, 1, "running", 30);
  ASSERT_TRUE(row) << server.err();

  DebugLines lines(0);
  std::atomic<int> next{0};
  std::atomic<int> after_kill{-1};
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<double> seconds;
  std::string threw;
  std::thread writer([&] {
    for (int i = 0; i < n && !stop; ++i) {
      const auto t0 = Clock::now();
      try {
        write_test(c.area, ids[static_cast<std::size_t>(i)], i);
      } catch (const std::exception& e) {
        threw = e.what();
        return;
      }
      {
        std::lock_guard g(m);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
      next = i + 1;
      if (after_kill >= 0 && i >= after_kill + 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::optional<zvtest::ThreadsEnd> writer_end;
  writer_end.emplace([&] { stop = true; }, std::vector<std::thread*>{&writer});
  // Killed once some writes are served and written back.
  const bool served = eventually(30, [&] {
    return completed_ids(a, 1).size() >= 5 && http_transport::get_conn(nullptr, 1) != nullptr;
  });
  std::set<std::int64_t> before;
  if (served) {
    before = completed_ids(a, 1);
    ::kill(server.pid(), SIGKILL);
    server.wait_exit(30);
    after_kill = next.load();
  }
  if (!served) stop = true;
  writer.join();
  ASSERT_TRUE(served) << server.err();
  ASSERT_EQ(threw, "") << lines.all();
  ASSERT_GE(next.load(), after_kill.load() + 10) << lines.all();
  EXPECT_NE(lines.all().find("WARNING: Communication failed, trying call to rmt:send-receive "
                             "again."),
            npos)
      << lines.all();
  // No call waited for a dead server without end: an exchange is bounded
  // (45 s at most), and the set-up's waits come on top.
  {
    std::lock_guard g(m);
    const double longest = *std::max_element(seconds.begin(), seconds.end());
    RecordProperty("longest_call_seconds", std::to_string(longest));
    EXPECT_LT(longest, 150.0);
  }
  // Whatever a new server holds reaches the file at its idle end.
  for (int run : {0, 1})
    for (const auto& r : srvtest::server_rows(a, run))
      if (r.pid != server.pid() && r.pid > 1) {
        EXPECT_TRUE(eventually(90, [&] { return ended(r.pid); })) << server_log(a, run);
      }
  const auto in_file = completed_ids(a, 1);
  for (auto id : before) EXPECT_TRUE(in_file.count(id)) << "test " << id;
  for (int i = after_kill; i < next; ++i)
    EXPECT_TRUE(in_file.count(ids[static_cast<std::size_t>(i)])) << "write " << i;
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, testing::Values("http", "nmsg"));

// Eight clients of one run write at once, each its first write: the start
// is claimed once, so one server is started and the run has one registry
// row; the run's stop then ends it within moments.
TEST(ServerStart, ClientsWritingAtOnceStartOneServerAndTheStopEndsIt) {
  ServerArea a;
  Reaper reaper{a};
  ClientOf c(a, "http");
  const auto ids = srvtest::make_run_with_tests(c.area, 8);
  const auto statuses = zvtest::run_together(8, [&](int i) {
    // Each child is a client process of its own.
    ClientOf::forget();
    write_test(c.area, ids[static_cast<std::size_t>(i)], i);
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(8, 0));
  const auto row = srvtest::wait_for_state(a, 1, "running", 30);
  ASSERT_TRUE(row) << server_log(a, 1);
  // Time for any other start to have shown itself.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto rows = srvtest::server_rows(a, 1);
  ASSERT_EQ(rows.size(), 1u) << server_log(a, 1);
  EXPECT_EQ(rows[0].state, "running");
  const std::string log = server_log(a, 1);
  std::size_t starts = 0;
  for (auto p = log.find("Server run thread started"); p != npos;
       p = log.find("Server run thread started", p + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;

  const auto t0 = Clock::now();
  EXPECT_EQ(server::stop_servers({1}, c.area), 1);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(ended(row->pid));
  EXPECT_EQ(srvtest::server_rows(a, 1).back().state,
            "defunct http-transport:keep-running complete");
  EXPECT_EQ(srvtest::completed(a), 8) << "every write is in the file";
}

// The run's stop sent to a server that listens but has not taken its run
// over yet is taken (not answered 503): the server ends within moments and
// never serves the run. Looked for often, so that the stop comes as soon as
// the server listens, also before its keep-running thread is under way; the
// server takes its run over within milliseconds of listening, so a start
// that was not caught before it ran is stopped and another one tried.
TEST(ServerStart, AStopSentWhileTheServerStartsIsTaken) {
  ServerArea a;
  Reaper reaper{a};
  ClientOf c(a, "http");
  srvtest::make_run_with_tests(c.area, 1);
  for (int attempt = 1;; ++attempt) {
    // A server takes its run over within milliseconds of listening: on a
    // loaded machine no try may catch it in between. The stop's logic at
    // the take-over is also KeepRunning.StopWhilePreparingEndsWithoutTakingTheRun's.
    if (attempt > 40) GTEST_SKIP() << "no start was caught before it took its run over in 40 tries";
    ServerProcess server(a, srvtest::server_args(1));
    // Listening (a port in its row) and not running yet.
    std::optional<srvtest::ServerRow> starting;
    bool ran = false;
    auto seen = [&] {
      for (const auto& r : srvtest::server_rows(a, 1)) {
        if (r.state == "running") ran = true;
        if (r.port > 0 && r.state != "running" && !ran &&
            srvtest::listening_on("00000000", static_cast<int>(r.port)))
          starting = r;
      }
      return starting.has_value() || ran;
    };
    ASSERT_TRUE(eventually(30, seen, std::chrono::milliseconds(1))) << server.err();
    if (!starting) {
      EXPECT_EQ(server::stop_servers({1}, c.area), 1);
      EXPECT_EQ(server.wait_exit(30), 0) << server.err();
      continue;
    }
    const auto conn =
        http_transport::client_connect("127.0.0.1", static_cast<int>(starting->port), c.area);
    const auto t0 = Clock::now();
    const Value reply =
        http_transport::client_api_send_receive(1, conn, "kill-server", {Value(1)});
    EXPECT_TRUE(reply.is_vector() && reply.size() >= 1 && reply[0].is_true()) << reply.write();
    EXPECT_EQ(server.wait_exit(5), 0) << server.err();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    const std::string err = server.err();
    // The stop reached it before it took the run over, or just after (it
    // was caught starting, and took the run while the stop was on its way:
    // it wrote back, or went on, before it saw the stop).
    if (err.find("Server continuing") != npos || err.find("SYNC: time=") != npos) {
      EXPECT_EQ(server.wait_exit(1), 0);
      continue;
    }
    // It never took the run over.
    for (const auto& r : srvtest::server_rows(a, 1)) EXPECT_NE(r.state, "running");
    break;
  }
}

// Four servers started together for one run: one serves, on one port; the
// others see it or lose the slot, and all of them end with status 0.
TEST(ServerStart, FourServersStartedTogetherLeaveOneRunning) {
  ServerArea a;
  std::vector<std::unique_ptr<ServerProcess>> four;
  for (int i = 0; i < 4; ++i)
    four.push_back(std::make_unique<ServerProcess>(a, srvtest::server_args(2),
                                                   "s" + std::to_string(i)));
  int ended_ok = 0;
  std::vector<bool> done(4, false);
  eventually(60, [&] {
    for (std::size_t i = 0; i < 4; ++i)
      if (!done[i] && four[i]->wait_exit(0)) done[i] = true;
    return std::count(done.begin(), done.end(), true) >= 3;
  });
  std::string all;
  for (std::size_t i = 0; i < 4; ++i) {
    all += "--- s" + std::to_string(i) + "\n" + four[i]->out() + four[i]->err();
    if (done[i]) {
      EXPECT_EQ(four[i]->wait_exit(0), 0) << four[i]->err();
      ++ended_ok;
      const std::string said = four[i]->out() + four[i]->err();
      EXPECT_TRUE(said.find("already running") != npos ||
                  said.find("not starting due to other candidates") != npos ||
                  said.find("collision") != npos || said.find("took the slot") != npos)
          << said;
    }
  }
  EXPECT_EQ(ended_ok, 3) << all;
  std::vector<srvtest::ServerRow> running;
  for (const auto& r : srvtest::server_rows(a, 2))
    if (r.state == "running") running.push_back(r);
  ASSERT_EQ(running.size(), 1u) << all;
  EXPECT_TRUE(srvtest::listening_on("00000000", static_cast<int>(running[0].port)));
  for (std::size_t i = 0; i < 4; ++i)
    if (!done[i]) {
      EXPECT_EQ(four[i]->pid(), running[0].pid);
    }
  int listening = 0;
  for (const auto& r : srvtest::server_rows(a, 2))
    if (r.port > 0 && srvtest::listening_on("00000000", static_cast<int>(r.port))) ++listening;
  EXPECT_EQ(listening, 1) << all;
}

// A large reply from a nanomsg server, then kill-server to it while this
// process keeps writing: the
// server ends at its next 8 s check, nothing is served once requests go
// unanswered (the shutting-down reply itself is checked in-process, its
// window is short), and every write is in the file.
TEST(NmsgServerEnd, LargeReplyThenKillServerUnderWritesLosesNoWrite) {
  ServerArea a("transport nmsg\n");
  Reaper reaper{a};
  ClientOf c(a, "nmsg");
  // No server is started or waited for here: a refused write runs here.
  rmt::Seams s = rmt::seams();
  s.start_and_wait_for_server = [](int, int, const zelvar::area&) {};
  s.kind_run = [](int, const zelvar::area&) {};
  s.client_setup = nullptr;
  rmt::ScopedSeams scoped(s);
  const auto ids = srvtest::make_run_with_tests(c.area, 10000);
  ServerProcess server(a, srvtest::server_args(1));
  const auto row = srvtest::wait_for_state(a, 1, "running", 30);
  ASSERT_TRUE(row) << server.err();
  const int port = static_cast<int>(row->port);
  auto conn = nmsg_transport::client_connect(row->interface, port, c.area);
  ASSERT_GE(conn->socket, 0);
  common::set_remote(nullptr, 1, conn);

  // A reply past nanomsg's default bound of 1 MiB arrives whole.
  const Value all = rmt::get_tests_for_run(Value(1), false, Value::nil(), Value::nil(), false,
                                           false, true, false, false, false, c.area);
  EXPECT_EQ(all.size(), 10000u);
  EXPECT_GT(db::encode_text(all, "nmsg").size(), std::size_t(1) << 20);
  EXPECT_NE(server.err().find("server, received: #(get-tests-for-run"), npos);
  EXPECT_EQ(http_transport::get_conn(nullptr, 1), conn) << "the exchange failed";
  write_test(c.area, ids[0], 0);
  EXPECT_TRUE(eventually(15, [&] { return srvtest::completed(a) == 1; }));

  const std::string probe = db::encode_text(Value::vector({"get-keys", Value::nil(), a.key()}),
                                            "nmsg");
  rmt::send_receive("kill-server", 1, {}, c.area);
  const auto killed = Clock::now();
  // The end is watched on its own: a write sent as the process ends waits
  // for its time-out.
  std::atomic<bool> gone{false};
  std::optional<int> status;
  Clock::duration took{};
  std::thread watch([&] {
    status = server.wait_exit(90);
    took = Clock::now() - killed;
    gone = true;
  });
  std::optional<zvtest::ThreadsEnd> watch_end;
  watch_end.emplace(nullptr, std::vector<std::thread*>{&watch});
  int written = 1;
  std::vector<std::string> answers;
  bool ended_after = false;
  int after_end = 0;
  while (written < 300 && Clock::now() - killed < std::chrono::seconds(60)) {
    write_test(c.area, ids[static_cast<std::size_t>(written)], written);
    ++written;
    std::string answer = "none";
    try {
      zv::nn::Socket req = nmsg_transport::req_socket("127.0.0.1", port);
      req.set_receive_timeout(std::chrono::milliseconds(1500));
      req.send(probe);
      if (auto got = req.receive()) {
        auto v = db::decode_text(*got, "nmsg");
        answer = !v ? "bad" : (*v)[0].is_true() ? "ok" : (*v).write();
      }
    } catch (const std::exception&) {
    }
    answers.push_back(answer);
    if (gone) ended_after = true;
    if (ended_after && ++after_end >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  watch_end.reset();
  ASSERT_TRUE(ended_after) << server.err();
  EXPECT_EQ(status, 0);
  // The next 8 s check ends it (generous for a loaded machine).
  EXPECT_LT(took, std::chrono::seconds(30));
  // Once a request went unserved (the shutting-down reply, or none once the
  // server has gone), none was served again.
  const std::string shutting = Value::vector({false, false, "server shutting down"}).write();
  const auto first = std::find_if(answers.begin(), answers.end(),
                                  [](const std::string& x) { return x != "ok"; });
  std::string seen;
  for (const auto& x : answers) seen += x + " ";
  EXPECT_NE(first, answers.end()) << seen;
  EXPECT_EQ(std::find(first, answers.end(), "ok"), answers.end()) << seen;
  for (auto it = answers.begin(); it != answers.end(); ++it)
    EXPECT_TRUE(*it == "ok" || *it == "none" || *it == shutting) << seen;
  ClientOf::forget();
  EXPECT_EQ(srvtest::completed(a), written);
}
