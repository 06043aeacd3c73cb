// The RPC transport in-process: its published procedures on a real
// listener, the port search, the keep-alive loop and its shutdown on the
// fake clock, the exit action, the launch's claims, the ping and the client
// set-up, and database calls of an rpc area.
#include "remote/rpc_transport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "db/tests/fixture.hpp"
#include "platform/clock.hpp"
#include "platform/rpc.hpp"
#include "remote/api.hpp"
#include "remote/rmt_db.hpp"
#include "remote/server.hpp"
#include "remote/tests/fixture.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"
#include "testing/support.hpp"

using dbtest::ScratchArea;
using zv::Value;
namespace rpc = zv::rpc;

namespace {

// The published procedures of an area on 127.0.0.1 and a free port.
struct AreaServer {
  // Declared before the thread because members are built in this order: the thread calls
  // server.run() at once and needs a finished server.
  rpc::Server server;
  std::thread thread;
  // Port 0 lets the system choose a free port, which port() then reports. options() runs while the
  // server member is being built, so the procedures are published before the thread serves its
  // first call.
  explicit AreaServer(const zelvar::area& area)
      : server(rpc::Listener::open(0, std::string("127.0.0.1")), options(area)),
        thread([this] { server.run(); }) {}
  ~AreaServer() {
    // The stop has to come first, since join() waits for run() to return. Without the join,
    // destroying a thread that is still joinable would end the process.
    server.stop();
    thread.join();
  }
  // Besides giving the options it publishes the procedures for the whole process, which is why the
  // tests that use AreaServer also hold an RpcState. The server takes the area's own key, so a
  // caller with the key of another area is refused.
  static rpc::ServerOptions options(const zelvar::area& area) {
    rpc_transport::publish_procedures(area);
    rpc::ServerOptions o;
    o.key = api::server_key(area).value();
    return o;
  }
  int port() const { return server.port(); }
};

// Leaves the published procedures and the default port as they were.
struct RpcState {
  // Both values are read when the object is made, so it must be declared before anything that
  // changes them. Declared ahead of an AreaServer it is also destroyed after it, and the
  // procedures are withdrawn once the serving thread has ended.
  int port = rpc::default_server_port();
  std::int64_t last = common::last_db_access;
  ~RpcState() {
    rpc::unpublish("server:login");
    rpc::unpublish("testing");
    rpc::set_default_server_port(port);
    common::last_db_access = last;
  }
};

// The registry made through the process's own monitor handle; read and
// changed through a connection of its own, which a forked child may use.
db::Connection& monitor(const zelvar::area& area) { return *tasks::open_db(area).db; }
// Opened by path at each call, because an SQLite connection must not be carried across a fork. The
// busy timeout lets a statement wait up to 5 s for a lock held by another connection.
std::shared_ptr<zv::sqlite::Connection> fresh(const zelvar::area& area) {
  auto c = zv::sqlite::Connection::open(tasks::get_task_db_path(area) + "/monitor.db", false);
  c->busy_timeout(5000);
  return c;
}

// A registry row of another process for the run.
std::int64_t add_row(const zelvar::area& area, int run_id, const std::string& state,
                     const std::string& iface, int port) {
  // The start time lies 5 s in the past by SQLite's own clock, which the fake clock does not
  // touch, so this row is older than one claimed during the test. Pid 1 keeps it apart from the
  // rows of this process.
  monitor(area).run(
      "INSERT INTO servers (pid,hostname,port,pubport,start_time,priority,state,zv_version,"
      "heartbeat,interface,transport,run_id) VALUES (1,'elsewhere',?,-1,"
      "CAST(strftime('%s','now') AS INTEGER) - 5,0,?,'v',-1,?,'rpc',?);",
      {std::int64_t(port), state, iface, std::int64_t(run_id)});
  // SQLite keeps the last row id per connection, so this relies on both monitor() calls giving the
  // same one.
  return monitor(area).last_insert_rowid();
}

// A missing row reads as an empty string, which equals none of the states the tests expect.
std::string row_state(const zelvar::area& area, std::int64_t id) {
  auto rows = fresh(area)->query("SELECT state FROM servers WHERE id=?;", {id});
  return rows.empty() ? "" : zv::sqlite::to_text(rows[0][0]);
}

// Nothing is bound here: the number serves as a port on which no server is expected to answer.
int free_port() { return std::stoi(zvtest::candidate_port()); }

}  // namespace

// The server runs in this process, so the test can read common::last_db_access directly after each
// call and see which procedure moved it.
TEST(RpcTransport, PublishedProceduresAnswerAndOnlyTheLoginMovesTheIdleDeadline) {
  ScratchArea a;
  rtest::RemoteState remote;
  RpcState rs;
  DebugLines quiet(1);
  AreaServer s(a.area);
  zv::clock::ScopedFake clock(5000);
  const std::string key = *api::server_key(a.area);
  // A value unlike the fake time of 5000, so that a move of the deadline shows.
  common::last_db_access = 100;
  EXPECT_EQ(rpc::call("127.0.0.1", s.port(), "testing", {}, key), Value("Just testing"));
  EXPECT_EQ(common::last_db_access, 100);
  EXPECT_EQ(rpc::call("127.0.0.1", s.port(), "server:login", {a.area.path}, key), Value(true));
  EXPECT_EQ(common::last_db_access, 5000);
  clock.advance(30);
  // The key is right but the path is not the area's: the login answers false and still moves the
  // deadline to 5000 + 30 = 5030.
  EXPECT_EQ(rpc::call("127.0.0.1", s.port(), "server:login", {"/elsewhere"}, key), Value(false));
  EXPECT_EQ(common::last_db_access, 5030);
  // The key is asked for by every procedure, testing included.
  for (const char* name : {"testing", "server:login"}) {
    // The call has to throw. Reaching the line after it means the wrong key was accepted, and the
    // failure then names the procedure.
    try {
      rpc::call("127.0.0.1", s.port(), name, {a.area.path}, "not-the-key");
      ADD_FAILURE() << name;
    } catch (const rpc::error& e) {
      EXPECT_EQ(e.kind(), rpc::error::Kind::refused);
    }
  }
  EXPECT_EQ(common::last_db_access, 5030);
  // Only procedures published through the layer can be called by name.
  EXPECT_EQ(rpc_transport::autoremote("testing", {}), Value("Just testing"));
  // The name reaches no published procedure, so the call throws instead of returning a value that
  // could pass for an answer.
  EXPECT_THROW(rpc_transport::autoremote("configf:lookup", {}), std::runtime_error);
}

TEST(RpcTransport, PortSearchMovesUpAndStopsAtTheBound) {
  RpcState rs;
  {
    // Held open for the whole block, so the search that starts at this very port must fail on its
    // first try.
    rpc::Listener held = rpc::Listener::open(0);
    const int p = held.port();
    testing::internal::CaptureStdout();
    auto got = rpc_transport::find_free_port_and_open(p);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got);
    EXPECT_GT(got->port(), p);
    // The port found also becomes the process's default server port, which RpcState puts back at
    // the end.
    EXPECT_EQ(rpc::default_server_port(), got->port());
    const std::string line = "Failed to bind to port " + std::to_string(p) + ", trying next port\n";
    EXPECT_EQ(out.substr(0, line.size()), line);
    // The output is exactly one line just when the next port up was free. If other programs hold
    // further ports, more lines follow and the prefix check above is all that can be asked.
    if (got->port() == p + 1) {
      EXPECT_EQ(out, line);
    }
  }
  {
    // The top of the range, held: nothing past 65535 is tried.
    std::optional<rpc::Listener> top1, top2;
    // Another program may hold either port. The exception then leaves at least one of the two
    // empty, and the check below is skipped instead of failing.
    try {
      top1 = rpc::Listener::open(65534);
      top2 = rpc::Listener::open(65535);
    } catch (const rpc::error&) {
    }
    if (top1 && top2) {
      testing::internal::CaptureStdout();
      // Starting at 65534 there are two ports left to try, so the search ends after two lines,
      // well before its limit on attempts.
      EXPECT_FALSE(rpc_transport::find_free_port_and_open(65534));
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "Failed to bind to port 65534, trying next port\n"
                "Failed to bind to port 65535, trying next port\n");
    }
  }
  // Not an address of this machine: every port fails alike.
  testing::internal::CaptureStdout();
  // With the bind address unusable, the limit on attempts is what ends the search. One line is
  // printed per port, so 100 attempts from 30000 end at 30000 + 99 = 30099.
  EXPECT_FALSE(rpc_transport::find_free_port_and_open(30000, std::string("192.0.2.1")));
  const auto lines = zvtest::split_lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(rpc_transport::max_port_attempts));
  EXPECT_EQ(lines.back(), "Failed to bind to port 30099, trying next port");
}

// Three cases: with no setting there is no address to bind to, a dash selects the address passed
// in, and another value is used as it stands.
TEST(RpcTransport, BindAddressFollowsTheHostnameSetting) {
  ScratchArea a;
  EXPECT_EQ(rpc_transport::bind_address(a.area, "10.1.2.3"), std::nullopt);
  a.area.configdat->set("server", "hostname", "-");
  EXPECT_EQ(rpc_transport::bind_address(a.area, "10.1.2.3"), "10.1.2.3");
  a.area.configdat->set("server", "hostname", "127.0.0.1");
  EXPECT_EQ(rpc_transport::bind_address(a.area, "10.1.2.3"), "127.0.0.1");
}

// Time moves only inside the sleep hook, so the list of sleeps is a full record of the loop's
// timing. The idle count starts at 10000 and the login at 10025 restarts it. The check at 10080
// sees 55 s and goes on, the one at 10085 sees 60 s and shuts down. That makes 85 / 5 = 17 sleeps
// before the final one.
TEST(RpcTransport, IdleShutdownComesAMinuteAfterTheLastLogin) {
  ScratchArea a;
  rtest::RemoteState remote;
  RpcState rs;
  const std::int64_t id = add_row(a.area, 0, "running", "127.0.0.1", 1);
  // A login arrives when the clock passes t0 + 22.
  double now = 10000;
  bool logged_in = false;
  std::vector<double> sleeps;
  // The first hook tells the time and the second takes the place of sleeping: it notes the length
  // and moves the time on, so the test does not really wait.
  zv::clock::set_hooks({[&] { return now; },
                        [&](double s) {
                          sleeps.push_back(s);
                          now += s;
                          if (!logged_in && now >= 10022) {
                            // Set before the login, so that later sleeps do not log in again and
                            // push the shutdown back forever.
                            logged_in = true;
                            server::login(a.area.path, a.area);
                          }
                        }});
  // Brings the idle count in line with the fake time; a value left by earlier code would make the
  // first check meaningless.
  common::last_db_access = 10000;
  DebugLines lines(1);
  rpc_transport::keep_alive(id, a.area);
  // The hooks hold references to locals of this test, so they must be gone before it returns.
  zv::clock::reset();
  // The login at 10025 (the check after 22 s): the first check at or after
  // 10085 shuts down, then 10 s pass.
  std::vector<double> want(17, 5.0);
  want.push_back(10.0);
  EXPECT_EQ(sleeps, want);
  std::vector<std::string> got;
  // The progress lines of the loop are left out, so that the order of the shutdown lines can be
  // compared as a whole.
  for (const auto& l : lines.lines)
    if (l.find("Server continuing") == std::string::npos) got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{"INFO: (0) Starting to shutdown the server side",
                                           "INFO: (0) Max cached queries was 0",
                                           "INFO: (0) Server shutdown complete. Exiting"}));
  // Five seconds is what the check at 10005 sees, counted from the start value of 10000.
  EXPECT_TRUE(
      lines.has("INFO: (0) Server continuing, tests running: -1, seconds since last db "
                "access: 5"));
  EXPECT_EQ(row_state(a.area, id), "defunct rpc-transport:try-start-server stop");
}

TEST(RpcTransport, ExitActionMarksTheRowStoppedOnce) {
  ScratchArea a;
  rtest::RemoteState remote;
  const std::int64_t id = add_row(a.area, 0, "running", "127.0.0.1", 1);
  // In a child of its own: arming it registers with std::atexit.
  auto r = zvtest::run_in_child([&] {
    rpc_transport::run_exit_action();  // not armed: nothing
    // A status of its own tells this early failure from the normal exit with 0.
    if (row_state(a.area, id) != "running") return 2;
    rpc_transport::register_exit_action(id, a.area);
    // The state is changed after arming, so a final "stopped" proves that the action wrote at exit
    // and that it overwrites whatever state the row has by then.
    fresh(a.area)->run("UPDATE servers SET state='defunct x' WHERE id=?;", {id});
    std::exit(0);  // the atexit path
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(row_state(a.area, id), "stopped");
  r = zvtest::run_in_child([&] {
    rpc_transport::register_exit_action(id, a.area);
    rpc_transport::run_exit_action();
    // The handler still runs at exit. A second write would turn this state back into "stopped",
    // which the parent checks for.
    fresh(a.area)->run("UPDATE servers SET state='later' WHERE id=?;", {id});
    std::exit(0);  // ran already: the row keeps its later state
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(row_state(a.area, id), "later");
  // A monitor database that is gone: an ERROR line, no hang.
  r = zvtest::run_in_child([&] {
    rpc_transport::register_exit_action(id, a.area);
    // Removed after arming, so the failure happens inside the exit handler. The child must still
    // end with status 0.
    std::filesystem::remove(tasks::get_task_db_path(a.area) + "/monitor.db");
    std::exit(0);
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("ERROR: could not mark server"), std::string::npos) << r.err;
}

// The first part answers the running-server question through a seam. The second drops the seam and
// lets launch compete with a real registry row.
TEST(RpcTransport, LaunchStopsForARunningServerAndAfterFiveLostClaims) {
  ScratchArea a;
  rtest::RemoteState remote;
  dbtest::ServingRun serving(std::nullopt);
  zv::clock::ScopedFake clock;
  {
    bool asked = false;
    // The first seam replaces the check for a running server, noting that it was asked and
    // answering yes. The second is left empty.
    rpc_transport::ScopedSeams seams({[&](int, const zelvar::area&) { return asked = true; }, {}});
    DebugLines lines(1);
    EXPECT_EQ(rpc_transport::launch(0, a.area), 0);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(lines.has("INFO: Server for run-id 0 already running")) << lines.all();
  }
  // Its start time is 5 s back, so each claim made by launch is the younger one and loses.
  add_row(a.area, 0, "available", "-1", -1);  // an older competitor
  DebugLines lines(2);
  EXPECT_EQ(rpc_transport::launch(0, a.area), std::nullopt);
  const auto sleeps = clock.sleeps();
  // Five claims have four waits of 2 s between them, with none after the last. Just the sleeps of
  // that length are counted, so other waits do not disturb the test.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2.0), 4);
  EXPECT_TRUE(lines.has("INFO: (2) INFO: server pid=" + std::to_string(::getpid()) + ", hostname="))
      << lines.all();
  auto rows =
      monitor(a.area).query("SELECT state FROM servers WHERE pid=?;", {std::int64_t(::getpid())});
  // Without this the loop below would pass on an empty result. Each claim this process made must
  // have been given up, so none is left to block a later launch.
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) EXPECT_EQ(zv::sqlite::to_text(r[0]), "defunct rpc-transport:launch");
  // The run id is process-wide, so it is cleared for the tests that follow.
  common::run_id.set(std::nullopt);
}

TEST(RpcTransport, PingTellsOurServerAnotherAreasAndNone) {
  ScratchArea a, other;
  rtest::RemoteState remote;
  RpcState rs;
  AreaServer s(a.area);
  struct Case {
    const zelvar::area* area;
    int port;
    const char* verdict;
    int status;
  };
  const int nobody = free_port();
  for (const Case& c :
       {Case{&a.area, s.port(), "LOGIN_OK", 0}, Case{&other.area, s.port(), "LOGIN_FAILED", 1},
        Case{&a.area, nobody, "SERVER_NOT_FOUND", 1}}) {
    // The ping ends by a fatal exit in each case, with status 0 on success too, so the verdict is
    // read from what catch_fatal gathered.
    auto end = zvtest::catch_fatal([&] { rpc_transport::ping(0, "127.0.0.1", c.port, *c.area); });
    EXPECT_TRUE(end.thrown);
    EXPECT_EQ(end.status, c.status) << c.verdict;
    EXPECT_EQ(end.out, std::string(c.verdict) + "\n");
  }
}

TEST(RpcTransport, ClientSetUpConnectsOnceAndRetriesRefusalsUntilItGivesUp) {
  ScratchArea a, other;
  rtest::RemoteState remote;
  RpcState rs;
  int starts = 0;
  // The second seam takes the place of starting a server: it counts the requests and starts
  // nothing.
  rpc_transport::ScopedSeams seams({{}, [&](int, const zelvar::area&) { ++starts; }});
  {
    AreaServer s(a.area);
    add_row(a.area, 0, "running", "127.0.0.1", s.port());
    DebugLines lines(1);
    auto conn = rpc_transport::client_setup(0, a.area);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->iface, "127.0.0.1");
    EXPECT_EQ(conn->port, s.port());
    EXPECT_FALSE(conn->api_uri || conn->api_url || conn->api_req);
    // The connection is kept in the store shared with the HTTP transport, under the run id, and is
    // the very object returned above.
    EXPECT_EQ(http_transport::get_conn(nullptr, 0), conn);
    EXPECT_EQ(rpc_transport::client_setup(0, a.area), nullptr);
    EXPECT_TRUE(lines.has("ERROR: Attempt to connect to server but already connected"));
    EXPECT_EQ(starts, 0);
    // Without this the next set-up for run 0 would stop at "already connected" and never try a
    // login.
    common::del_remote(nullptr, 0);

    // Another area's server refuses our key: a refused login each time.
    zv::clock::ScopedFake clock;
    // The other area's registry points at the first area's server, so the client finds a live
    // listener but brings the wrong key.
    add_row(other.area, 0, "running", "127.0.0.1", s.port());
    auto end = zvtest::catch_fatal([&] { rpc_transport::client_setup(0, other.area, 3); });
    EXPECT_EQ(end.status, 1);
    // Each of the three tries asks for a start and then waits 2 s, on the fake clock. A refused
    // login leaves no connection behind.
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{2, 2, 2}));
    EXPECT_FALSE(http_transport::get_conn(nullptr, 0));
  }
  zv::clock::ScopedFake clock;
  starts = 0;
  {
    // No server at all, one try.
    ScratchArea none;
    DebugLines lines(1);
    auto end = zvtest::catch_fatal([&] { rpc_transport::client_setup(5, none.area, 1); });
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(lines.has("ERROR: failed to start or connect to server for run-id 5"));
  }
  // A registered server that no longer listens.
  starts = 0;
  // The row makes the client try to connect, and the failed connection then counts as a try like a
  // missing server: two tries, two starts.
  add_row(a.area, 3, "running", "127.0.0.1", free_port());
  auto end = zvtest::catch_fatal([&] { rpc_transport::client_setup(3, a.area, 2); });
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(starts, 2);
}

// The area's transport is set to rpc and a connection is set up first, so the calls below are made
// with one held. They must then work on the area's own database.
TEST(RpcTransport, DatabaseCallsOfAnRpcAreaRunLocallyWithAConnectionHeld) {
  ScratchArea a;
  rtest::RemoteState remote;
  RpcState rs;
  a.area.transport = "rpc";
  AreaServer s(a.area);
  add_row(a.area, 0, "running", "127.0.0.1", s.port());
  DebugLines quiet(0);
  ASSERT_TRUE(rpc_transport::client_setup(0, a.area));
  const Value keyvals =
      Value::list({Value::list({"release", "1.0"}), Value::list({"platform", "x"})});
  const Value id = rmt::register_run(keyvals, "r1", "new", "n/a", "me", a.area);
  EXPECT_EQ(id, Value(1));
  const Value runs = rmt::get_runs("%", false, false, Value::nil(), a.area);
  // The result is a vector whose second element holds the rows. Its shape is checked first, so
  // that the index below cannot run past the end.
  ASSERT_TRUE(runs.is_vector() && runs.size() >= 2) << runs.write();
  EXPECT_EQ(runs[1].size(), 1u);
  // Read by the sqlite3 program from the file itself, so the run is known to have reached the main
  // database and not just this process's memory.
  EXPECT_EQ(dbtest::sqlite3_cmd(a.file("main.db"), "SELECT runname FROM runs;"), "r1");
}
