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

// The run's file with one test, made before any server runs.
std::int64_t run_with_one_test(const ServerArea& a) {
  srvtest::ClientOf setup(a, "http");
  return srvtest::make_run_with_tests(setup.area, 1)[0];
}

std::size_t lines_of(const fs::path& f) { return zvtest::split_lines(zvtest::read_file(f)).size(); }

// A client's exchanges time out after 1 s for the scope; the server it stops
// meanwhile goes on at the end.
struct ShortExchanges {
  double saved = http_transport::exchange_timeout;
  pid_t server;
  explicit ShortExchanges(pid_t p) : server(p) { http_transport::exchange_timeout = 1.0; }
  ~ShortExchanges() {
    http_transport::exchange_timeout = saved;
    ::kill(server, SIGCONT);
  }
  ShortExchanges(const ShortExchanges&) = delete;
  ShortExchanges& operator=(const ShortExchanges&) = delete;
};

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
  const std::int64_t id = run_with_one_test(a);
  ServerProcess server(a, srvtest::server_args(1));
  const auto row = srvtest::wait_for_state(a, 1, "running", 45);
  ASSERT_TRUE(row) << server.err();
  srvtest::ClientOf c(a, "http");
  const ShortExchanges short_exchanges(server.pid());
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

// A client that takes a stopped (SIGSTOP) server for dead after its waits,
// while another process has meanwhile put the run's next server in its
// place: the client stops the server it found not answering (let go on, so
// that it takes its stop and ends) and connects to the next one, which it
// leaves running. It stopped the next one instead, whatever server the
// registry named at that moment.
TEST(ServerOwnWrites, AServerTakenForDeadIsTheOneStoppedNotTheOneAfterIt) {
  ServerArea a;
  // The next server waits idle through the client's waits.
  const fs::path config = a.area / "zelvar.config";
  std::string text = zvtest::read_file(config);
  text.replace(text.find("timeout 0.005"), 13, "timeout 0.05");
  zvtest::write_file(config, text);
  srvtest::Reaper reaper{a};
  run_with_one_test(a);
  ServerProcess first(a, srvtest::server_args(1), "first");
  const auto first_row = srvtest::wait_for_state(a, 1, "running", 45);
  ASSERT_TRUE(first_row) << first.err();
  srvtest::ClientOf c(a, "http");
  // The stop's log (server-kills.log) goes into the scratch directory.
  zvtest::ScopedCwd cwd(a.dir.path);
  const ShortExchanges short_exchanges(first.pid());

  DebugLines log(0);
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  auto setup = std::async(std::launch::async, [&] { return client::setup_http(1, c.area); });
  ASSERT_TRUE(srvtest::eventually(60, [&] {
    std::lock_guard lock(log.mutex);
    return log.all().find("is alive but does not answer") != std::string::npos;
  }));
  // Another process's take-over: the stopped server's row retired, the next
  // server started and running.
  srvtest::query(a.dbdir() + "/monitor.db",
                 "UPDATE servers SET state='defunct by another client' WHERE id=?;",
                 {first_row->id});
  ServerProcess next(a, srvtest::server_args(1), "next");
  const auto next_row = srvtest::wait_for_state(a, 1, "running", 45);
  ASSERT_TRUE(next_row) << next.err();
  ASSERT_NE(next_row->id, first_row->id);

  ASSERT_EQ(setup.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const http_transport::conn_ptr conn = setup.get();
  ASSERT_TRUE(conn);
  const std::string said = [&] {
    std::lock_guard lock(log.mutex);
    return log.all();
  }();
  EXPECT_EQ(conn->port.value_or(-1), next_row->port) << said;
  EXPECT_FALSE(srvtest::ended(next.pid())) << next.err();
  EXPECT_EQ(srvtest::server_rows(a, 1).back().state, "running");
  // The stopped one was let go on and took its stop.
  EXPECT_TRUE(srvtest::eventually(30, [&] { return srvtest::ended(first.pid()); })) << first.err();
}

namespace {

std::string state_through(const zelvar::area& area, std::int64_t id) {
  const Value row = rmt::get_test_info_by_id(Value(1), Value(static_cast<long long>(id)), area);
  return row.is_vector() && row.size() > 4 ? row[3].display() + "/" + row[4].display() : "";
}

}  // namespace

// A launched test's folded writes against a live server: kept while the
// fold is open, then one call; the next reader through the server sees all
// of them, and the file gets them. A batch that carries a failing write, a
// write no batch may carry or a malformed request is refused whole.
TEST(ServerOwnWrites, AFoldedStretchIsOneCallAndTheNextReaderSeesIt) {
  ServerArea a;
  srvtest::Reaper reaper{a};
  const std::int64_t id = run_with_one_test(a);
  ServerProcess server(a, srvtest::server_args(1));
  ASSERT_TRUE(srvtest::wait_for_state(a, 1, "running", 45)) << server.err();
  srvtest::ClientOf c(a, "http");
  const int tid = static_cast<int>(id);
  ASSERT_EQ(state_through(c.area, id), "NOT_STARTED/n/a");

  const std::int64_t before = rmt::calls_to_servers();
  {
    rmt::FoldedWrites fold(1, c.area);
    EXPECT_TRUE(fold.folding());
    rmt::test_set_status_state(1, tid, Value("n/a"), Value("RUNNING"), Value(false), c.area);
    rmt::teststep_set_status(1, tid, Value("step1"), Value("start"), Value("-"), Value(false),
                             Value(false), c.area);
    rmt::test_set_top_process_pid(1, tid, Value(4242), c.area);
    EXPECT_EQ(rmt::calls_to_servers(), before) << "a folded write was sent on its own";
  }
  EXPECT_EQ(rmt::calls_to_servers(), before + 1);
  EXPECT_EQ(state_through(c.area, id), "RUNNING/n/a");
  EXPECT_EQ(rmt::test_get_top_process_pid(1, tid, c.area), Value(4242));
  const std::string steps = rmt::get_steps_for_test(1, tid, c.area).display();
  EXPECT_NE(steps.find("step1"), std::string::npos) << steps;
  EXPECT_TRUE(srvtest::eventually(10, [&] { return in_file(a, id) == "RUNNING/n/a/"; }))
      << in_file(a, id);

  // A read inside a fold sees what the fold kept before it.
  {
    rmt::FoldedWrites fold(1, c.area);
    rmt::test_set_status_state(1, tid, Value("PASS"), Value("COMPLETED"), Value(false), c.area);
    EXPECT_EQ(state_through(c.area, id), "COMPLETED/PASS");
  }
  // A read beside the fold goes out alone: the kept writes stay kept, and
  // go as one call with those after it when the fold ends.
  {
    const std::int64_t at = rmt::calls_to_servers();
    rmt::FoldedWrites fold(1, c.area, rmt::FoldedWrites::mode::kept);
    rmt::test_set_status_state(1, tid, Value("n/a"), Value("RUNNING"), Value(false), c.area);
    {
      rmt::ReadBesideFold beside;
      EXPECT_EQ(state_through(c.area, id), "COMPLETED/PASS");
    }
    EXPECT_EQ(rmt::calls_to_servers(), at + 1) << "the read sent the kept write";
    rmt::test_set_top_process_pid(1, tid, Value(4343), c.area);
    EXPECT_EQ(rmt::calls_to_servers(), at + 1);
  }
  EXPECT_EQ(state_through(c.area, id), "RUNNING/n/a");
  EXPECT_EQ(rmt::test_get_top_process_pid(1, tid, c.area), Value(4343));
  rmt::test_set_status_state(1, tid, Value("PASS"), Value("COMPLETED"), Value(false), c.area);

  // The area's key names from the run's own server: one call to it, the
  // same names as the main database gives (no server holds run 0 here).
  {
    const std::int64_t at = rmt::calls_to_servers();
    const Value keys = rmt::get_keys(1, c.area);
    EXPECT_EQ(rmt::calls_to_servers(), at + 1);
    EXPECT_EQ(keys, rmt::get_keys(c.area));
    EXPECT_EQ(rmt::calls_to_servers(), at + 1) << "run 0 has no server: read here";
    EXPECT_TRUE(keys.is_proper_list() && keys.size() > 0) << keys.write();
  }

  const auto req = [](const char* cmd, zv::ValueList params) {
    return Value::vector({Value(cmd), Value::list(std::move(params))});
  };
  const Value write = req("test-set-status-state", {1, tid, "FAIL", "KILLED", false});
  const struct {
    const char* what;
    Value bad;
  } refused[] = {
      {"a statement that does not exist", req("general-call", {Value::symbol("no-such"), 1})},
      {"a write no batch carries", req("delete-run", {1})},
      {"a request without parameters", Value("test-set-status-state")},
  };
  for (const auto& r : refused) {
    EXPECT_THROW(rmt::send_receive_value("batch", 1, Value::list({1, write, r.bad}), c.area),
                 rmt::server_failure)
        << r.what;
    EXPECT_EQ(state_through(c.area, id), "COMPLETED/PASS") << r.what;
  }
  EXPECT_FALSE(srvtest::ended(server.pid()));
}
