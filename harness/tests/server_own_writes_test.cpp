// Writes through a live server: those whose procedures run the tests'
// triggers (the server reads what the triggers need through its own handle
// set, so a write never waits on the server itself), and one sent while the
// server is stalled, which waits for it instead of writing the run's file
// beside it. This test process is the client, as the test window is.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/tests/debug_lines.hpp"
#include "platform/value.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "server_fixture.hpp"

namespace fs = std::filesystem;
using srvtest::ServerArea;
using srvtest::ServerProcess;
using zv::Value;

namespace {

struct Wanted {
  std::string state, status, comment;
};

// state/status/comment of a test in the run's file.
std::string in_file(const ServerArea& a, std::int64_t id) {
  const auto rows = srvtest::query(a.dbdir() + "/1.db",
                                   "SELECT state||'/'||status||'/'||coalesce(comment,'') FROM "
                                   "tests WHERE id=?;",
                                   {id});
  return rows.empty() ? "" : zv::sqlite::to_text(rows[0][0]);
}

std::size_t lines_of(const fs::path& f) { return zvtest::split_lines(zvtest::read_file(f)).size(); }

}  // namespace

// The test window's writes (state, status, comment, each alone and state
// with status) twice and then ten times against a live server: each
// answers at once, its triggers run, every write is in the file within
// 10 s, and the same server with its one registry row serves throughout.
TEST(ServerOwnWrites, TestWindowWritesThroughALiveServerRunTheirTriggers) {
  ServerArea a;
  srvtest::Reaper reaper{a};
  const fs::path fired = a.dir.path / "fired";
  const fs::path rundir = a.dir.path / "rundir";
  fs::create_directories(rundir);
  zvtest::write_file(a.area / "tests" / "t0" / "testconfig",
                     "[triggers]\n/PASS echo >>" + fired.string() + "\nCOMPLETED/ echo >>" +
                         fired.string() + "\n");
  std::vector<std::int64_t> ids;
  {
    srvtest::ClientOf setup(a, "http");
    ids = srvtest::make_run_with_tests(setup.area, 1);
  }
  const std::int64_t id = ids[0];
  ASSERT_FALSE(srvtest::query(a.dbdir() + "/1.db", "UPDATE tests SET rundir=? WHERE id=?;",
                              {rundir.string(), id})
                   .size());
  ServerProcess server(a, srvtest::server_args(1));
  const auto row = srvtest::wait_for_state(a, 1, "running", 45);
  ASSERT_TRUE(row) << server.err();
  ASSERT_EQ(row->pid, server.pid());

  srvtest::ClientOf c(a, "http");
  // A server that waits on itself shows as a call that does not come back.
  const double saved = http_transport::exchange_timeout;
  http_transport::exchange_timeout = 8.0;
  struct Restore {
    double v;
    ~Restore() { http_transport::exchange_timeout = v; }
  } restore{saved};

  const std::vector<Wanted> writes{
      {"COMPLETED", "", ""},       {"", "PASS", ""},          {"", "", "first"},
      {"COMPLETED", "WARN", ""},   {"RUNNING", "n/a", ""},    {"", "FAIL", ""},
      {"", "", "second"},          {"COMPLETED", "", ""},     {"", "PASS", ""},
      {"INCOMPLETE", "ABORT", ""}, {"COMPLETED", "PASS", ""}, {"", "", "last"},
  };
  auto opt = [](const std::string& s) { return s.empty() ? Value(false) : Value(s); };
  Wanted now{"NOT_STARTED", "n/a", ""};
  std::size_t triggers = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Wanted& w = writes[i];
    auto call = std::async(std::launch::async, [&] {
      return rmt::test_set_state_status_by_id(1, static_cast<int>(id), opt(w.state), opt(w.status),
                                              opt(w.comment), c.area);
    });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "write " << i << " did not come back\n"
        << server.err();
    call.get();
    if (!w.state.empty()) now.state = w.state;
    if (!w.status.empty()) now.status = w.status;
    if (!w.comment.empty()) now.comment = w.comment;
    triggers += (now.status == "PASS") + (now.state == "COMPLETED");
    // Two writes first, then the other ten.
    if (i == 1 || i + 1 == writes.size()) {
      const std::string want = now.state + "/" + now.status + "/" + now.comment;
      EXPECT_TRUE(srvtest::eventually(10, [&] { return in_file(a, id) == want; }))
          << "after write " << i << ": " << in_file(a, id) << " instead of " << want;
    }
  }
  // Each trigger runs in the background: all of them have written by now or soon.
  EXPECT_TRUE(srvtest::eventually(10, [&] { return lines_of(fired) == triggers; }))
      << lines_of(fired) << " of " << triggers << " triggers";
  const auto rows = srvtest::server_rows(a, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, server.pid());
  EXPECT_EQ(rows[0].state, "running");
  EXPECT_FALSE(srvtest::ended(server.pid()));
  EXPECT_EQ(server.err().find("sent to the server of this very"), std::string::npos)
      << server.err();
}

// A write sent while the run's server is stopped (SIGSTOP) for longer than
// an exchange may take: the client says it waits, neither writes the file
// beside the server nor takes it for dead, and after SIGCONT the write is
// in the server's copy and then in the file, served by the same server.
TEST(ServerOwnWrites, AWriteWaitsForAStalledServer) {
  ServerArea a;
  srvtest::Reaper reaper{a};
  std::int64_t id = 0;
  {
    srvtest::ClientOf setup(a, "http");
    id = srvtest::make_run_with_tests(setup.area, 1)[0];
  }
  ServerProcess server(a, srvtest::server_args(1));
  const auto row = srvtest::wait_for_state(a, 1, "running", 45);
  ASSERT_TRUE(row) << server.err();
  srvtest::ClientOf c(a, "http");
  const double saved = http_transport::exchange_timeout;
  http_transport::exchange_timeout = 1.0;
  struct Restore {
    double v;
    pid_t pid;
    ~Restore() {
      http_transport::exchange_timeout = v;
      ::kill(pid, SIGCONT);
    }
  } restore{saved, server.pid()};
  rmt::test_set_state_status_by_id(1, static_cast<int>(id), Value("RUNNING"), Value(false),
                                   Value(false), c.area);

  DebugLines log(0);
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  auto call = std::async(std::launch::async, [&] {
    return rmt::test_set_state_status_by_id(1, static_cast<int>(id), Value("COMPLETED"),
                                            Value("PASS"), Value("stalled"), c.area);
  });
  const bool waiting = srvtest::eventually(60, [&] {
    std::lock_guard lock(log.mutex);
    return log.all().find("is alive but does not answer") != std::string::npos;
  });
  EXPECT_NE(in_file(a, id), "COMPLETED/PASS/stalled") << "nothing is written beside the server";
  ::kill(server.pid(), SIGCONT);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  call.get();

  const Value rec = rmt::get_test_info_by_id(Value(1), Value(id), c.area);
  ASSERT_TRUE(rec.is_vector()) << rec.write();
  const db::test t = db::test::from_value(rec);
  EXPECT_EQ(t.state + "/" + t.status + "/" + t.comment, "COMPLETED/PASS/stalled");
  EXPECT_TRUE(srvtest::eventually(10, [&] { return in_file(a, id) == "COMPLETED/PASS/stalled"; }))
      << in_file(a, id);
  const auto rows = srvtest::server_rows(a, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, server.pid());
  EXPECT_EQ(rows[0].state, "running");
}
