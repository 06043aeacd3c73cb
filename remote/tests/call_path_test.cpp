// The remote call path: local runs, the write path's server requests and
// waits, failed sends, the idle discard and the local retries.
#include <gtest/gtest.h>
#include <unistd.h>

#include "db/files.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "remote/rmt_db.hpp"
#include "remote/server.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"

using rtest::Listener;
using rtest::ScratchArea;
using zv::Value;

namespace {

// The search resumes one character after the last hit, so overlapping matches count too: "aa" in
// "aaa" gives 2.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// A scratch area with recording fakes in the seams and the fake clock.
struct CallPath {
  ScratchArea a;
  rtest::RemoteState state;
  // Starts at 1700000000, so expected record times can be written as literals. Pauses taken on
  // this clock are read back from clock.sleeps() and cost no real time.
  zv::clock::ScopedFake clock{1.7e9};
  std::vector<int> kind_runs;
  std::vector<std::pair<int, int>> waits;  // (run id, wait count)
  int setups = 0;
  // The answer of the server_running_or_starting seam, whatever the run.
  bool running = false;
  // What the client_setup seam hands out. Left null, set-up yields no connection; a test that
  // wants one sets it before its first send.
  http_transport::conn_ptr handed;

  // The seams capture this object's address, so a CallPath has to stay where it was built for as
  // long as calls go through them.
  CallPath() {
    api::server_key(a.area);
    rmt::Seams s;
    s.kind_run = [this](int run, const zelvar::area&) { kind_runs.push_back(run); };
    s.start_and_wait_for_server = [this](int run, int count, const zelvar::area&) {
      waits.emplace_back(run, count);
    };
    s.server_running_or_starting = [this](int, const zelvar::area&) { return running; };
    s.client_setup = [this](int run, const zelvar::area&) {
      ++setups;
      // Storing the connection under the run lets a later send find it without another set-up,
      // which is how WorkingServerAnswers can expect setups to stay at 1.
      if (handed) common::set_remote(nullptr, run, handed);
      return handed;
    };
    rmt::set_seams(s);
  }
  // Gives the time recorded for the run, or nullopt when there is no entry, so "not recorded"
  // cannot be mistaken for a recorded value. The map is shared, hence the lock.
  std::optional<Value> local_sync(int run) {
    std::lock_guard lock(common::db_multi_sync_mutex);
    auto it = common::db_local_sync.find(run);
    if (it == common::db_local_sync.end()) return std::nullopt;
    return it->second;
  }
  Value send(const std::string& cmd, std::optional<int> run, const zv::ValueList& params) {
    return rmt::send_receive(cmd, run, params, a.area);
  }
};

}  // namespace

TEST(CallPath, ReadsRunHereAndStartNothing) {
  CallPath p;
  EXPECT_EQ(p.send("get-keys", 2, {}), Value::list({"release", "platform"}));
  EXPECT_TRUE(p.kind_runs.empty());
  EXPECT_TRUE(p.waits.empty());
  // A read leaves no record, neither for its own run nor for run 0.
  EXPECT_FALSE(p.local_sync(2));
  EXPECT_FALSE(p.local_sync(0));
}

TEST(CallPath, WritesAskForAServerAndAreRecorded) {
  CallPath p;
  // Moves the clock from 1700000000 to 1700000005, so the record is seen to hold the time of the
  // call and not that of the fixture's set-up.
  p.clock.advance(5);
  p.send("test-set-status-state", 3, {3, 90001, "PASS", "COMPLETED", false});
  EXPECT_EQ(p.kind_runs, std::vector<int>{3});
  EXPECT_EQ(p.local_sync(3), Value(1700000005));

  // A run id of false is run 0 for the server request and the record.
  p.kind_runs.clear();
  p.send("sync-inmem->db", std::nullopt, {0});
  EXPECT_EQ(p.kind_runs, std::vector<int>{0});
  EXPECT_EQ(p.local_sync(0), Value(1700000005));

  // register-run takes the write path but is not recorded.
  p.kind_runs.clear();
  testing::internal::CaptureStderr();
  p.send("register-run", std::nullopt,
         {Value::list({Value::list({"release", "1"}), Value::list({"platform", "x"})}), "r1", "new",
          "n/a", "me"});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(p.kind_runs, std::vector<int>{0});
  EXPECT_EQ(p.local_sync(0), Value(1700000005));

  // A command in neither list starts nothing, and is recorded.
  p.kind_runs.clear();
  EXPECT_EQ(p.send("general-call", 1, {Value::symbol("register-test"), 1, 1, "t1", ""}),
            Value(true));
  EXPECT_TRUE(p.kind_runs.empty());
  // Run 1 had no record until now, so this value can only come from the general-call above.
  EXPECT_EQ(p.local_sync(1), Value(zv::clock::now_seconds()));
}

// A call for the run this process serves is refused with its name, and
// nothing runs; other runs are reached as before.
TEST(CallPath, ACallToTheServerOfThisProcessIsRefused) {
  CallPath p;
  rmt::set_served_here(3, p.a.area);
  // Clears the mark on every way out of the test, an exception included. The mark outlives the
  // fixture otherwise, and calls for run 3 in later tests would be refused.
  struct Forget {
    ~Forget() { rmt::forget_served_here(); }
  } forget;
  testing::internal::CaptureStderr();
  EXPECT_THROW(p.send("test-set-status-state", 3, {3, 90001, "PASS", "COMPLETED", false}),
               rmt::self_call);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: test-set-status-state for run 3 was sent to the server of this very "
                     "process; refused"),
            std::string::npos)
      << err;
  // The refusal comes before both the server request and the record, so a refused write leaves
  // neither behind.
  EXPECT_TRUE(p.kind_runs.empty());
  EXPECT_FALSE(p.local_sync(3));
  EXPECT_EQ(p.send("get-keys", 2, {}), Value::list({"release", "platform"}));
}

// Every local write asks the server registry again: a server of the run
// registered since the last write, by another process or by this one's own
// connection to the registry, is waited for and never written beside, in
// either journal mode; once its row is gone the writes land here again.
TEST(CallPath, AServerRegisteredSinceTheLastWriteIsNotWrittenBeside) {
  for (const bool wal : {false, true})
    for (const bool own_connection : {false, true}) {
      SCOPED_TRACE(std::string(wal ? "wal" : "rollback") +
                   (own_connection ? ", this process's registry connection" : ", another"));
      // Each of the four combinations gets its own fixture, so no setting, database or registry
      // row carries over.
      CallPath p;
      if (wal) p.a.area.configdat->set("setup", "journal", "wal");
      const auto write = [&](const std::string& name) {
        return p.send("general-call", 1, {Value::symbol("register-test"), 1, 1, name, ""});
      };
      // Counts through a connection of its own, so it sees what was committed to the file and not
      // what the write path's connection may still hold.
      const auto rows_named = [&](const std::string& name) {
        auto c = zv::sqlite::Connection::open(p.a.file("1.db"), false);
        return zv::sqlite::to_text(
            c->query("SELECT count(*) FROM tests WHERE testname=?;", {name})[0][0]);
      };
      // Runs the statement either on the registry handle this process uses or on a connection
      // opened just for it, which stands in for another process. The busy timeout of 10000 ms lets
      // the latter wait for a lock instead of failing at once.
      const auto registry = [&](const std::string& sql, const zv::sqlite::Row& params) {
        if (own_connection) return tasks::open_db(p.a.area).db->run(sql, params);
        auto other = zv::sqlite::Connection::open(p.a.file("monitor.db"), false);
        other->busy_timeout(10000);
        other->run(sql, params);
      };
      EXPECT_EQ(write("first"), Value(true));
      // Two writes succeed before the server appears, so a "no server" decision remembered from
      // them would show up below as a row named "beside".
      EXPECT_EQ(write("second"), Value(true));
      ASSERT_EQ(rows_named("second"), "1");

      // The row carries this test's own pid and host, so its process is found alive, while the
      // test sets up nothing to answer on port 1. That pairing gives the "alive but does not
      // answer" case rather than that of a dead server.
      registry(
          "INSERT INTO servers (pid,interface,hostname,port,pubport,start_time,priority,state,"
          "zv_version,heartbeat,transport,run_id) VALUES (?,'127.0.0.1',?,1,-1,"
          "CAST(strftime('%s','now') AS INTEGER),0,'running','v',-1,'http',1);",
          {std::int64_t(::getpid()), stores::host_name()});
      testing::internal::CaptureStderr();
      // The running seam still answers false here, so it is the registry row that stops the write.
      EXPECT_THROW(write("beside"), rmt::server_stalled);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("is alive but does not answer"), std::string::npos) << err;
      EXPECT_EQ(rows_named("beside"), "0");

      registry("DELETE FROM servers WHERE run_id=1;", {});
      EXPECT_EQ(write("after"), Value(true));
      EXPECT_EQ(rows_named("after"), "1");
    }
}

// Only the exact text "no" takes the waiting path. "No" and "NO" behave like a setting left out,
// which is what the empty entry stands for.
TEST(CallPath, FaststartNoWaitsThenRunsHere) {
  for (const std::string value : {"no", "No", "NO", ""}) {
    CallPath p;
    if (!value.empty()) p.a.area.configdat->set("server", "faststart", value);
    p.send("sync-inmem->db", 4, {4});
    if (value == "no") {
      // The wait seam brings up no server, so the path uses all 14 rounds, each a wait of count 10
      // for run 4 and a pause of 0 to 4 whole seconds, before the command runs here.
      const std::vector<std::pair<int, int>> expected(14, {4, 10});
      EXPECT_EQ(p.waits, expected);
      const auto sleeps = p.clock.sleeps();
      ASSERT_EQ(sleeps.size(), 14u);
      for (double s : sleeps) {
        EXPECT_GE(s, 0.0);
        EXPECT_LE(s, 4.0);
        EXPECT_EQ(s, static_cast<int>(s));
      }
      EXPECT_TRUE(p.kind_runs.empty());
    } else {
      EXPECT_TRUE(p.waits.empty()) << value;
      EXPECT_EQ(p.kind_runs, std::vector<int>{4}) << value;
    }
    // Both branches end in a local write, so the record exists for each value.
    EXPECT_TRUE(p.local_sync(4)) << value;
  }
}

TEST(CallPath, FailingServerIsRetriedThenTheCommandRunsHere) {
  CallPath p;
  Listener l(p.a, "status503");
  ASSERT_GT(l.port(), 0);
  p.running = true;
  // Made before the send because the client_setup seam hands out this same connection each time it
  // is asked.
  p.handed = http_transport::client_connect("127.0.0.1", l.port(), p.a.area);
  testing::internal::CaptureStderr();
  const Value keys = p.send("get-keys", 6, {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(keys, Value::list({"release", "platform"}));
  // Each of the 14 failed sends gives one warning, one wait of count 15 and one request at the
  // listener. The command then runs here, which is why the right keys still come back.
  EXPECT_EQ(count_of(err, "WARNING: Communication failed, trying call to rmt:send-receive again."),
            14u);
  const std::vector<std::pair<int, int>> expected(14, {6, 15});
  EXPECT_EQ(p.waits, expected);
  // The failed connection must not stay registered, or a later call for run 6 would pick it up
  // again.
  EXPECT_FALSE(common::get_remote(nullptr, 6));
  EXPECT_TRUE(l.wait_requests(14));
}

TEST(CallPath, WorkingServerAnswers) {
  CallPath p;
  Listener l(p.a, "serve");
  p.running = true;
  p.handed = http_transport::client_connect("127.0.0.1", l.port(), p.a.area);
  EXPECT_EQ(p.send("general-call", 2, {Value::symbol("register-test"), 2, 2, "t", ""}),
            Value(true));
  EXPECT_EQ(p.setups, 1);
  EXPECT_EQ(p.send("get-keys", 2, {}), Value::list({"release", "platform"}));
  EXPECT_EQ(p.setups, 1);  // the registered connection is reused
  // The write went over the connection, so there is no local record and no server request for it.
  EXPECT_FALSE(p.local_sync(2));
  EXPECT_TRUE(p.kind_runs.empty());
  // The listener is stopped first, so 2.db is read after the server has finished with it.
  l.stop();
  EXPECT_EQ(dbtest::sqlite3_cmd(p.a.file("2.db"), "SELECT count(*) FROM tests WHERE testname='t';"),
            "1");
}

TEST(CallPath, RpcConnectionRunsHereAndUnknownTransportIsFatal) {
  CallPath p;
  p.running = true;
  p.handed = http_transport::make_server_dat();
  p.handed->kind = http_transport::transport_kind::rpc;
  // The idle discard goes by last_access, so the current time keeps this hand-made connection from
  // counting as idle.
  p.handed->last_access = zv::clock::now_seconds();
  p.a.area.transport = "rpc";
  EXPECT_EQ(p.send("get-keys", 1, {}), Value::list({"release", "platform"}));
  p.send("sync-inmem->db", 1, {1});
  // Having an rpc connection does not spare the write its server request: the command runs here
  // and takes the local write path.
  EXPECT_EQ(p.kind_runs, std::vector<int>{1});

  // The area's transport name is what gets judged: the connection handed out is still of kind rpc,
  // yet the call ends the process with status 1.
  p.a.area.transport = "bogus";
  testing::internal::CaptureStderr();
  try {
    p.send("get-keys", 1, {});
    ADD_FAILURE() << "no zv::Fatal";
  } catch (const zv::Fatal& f) {
    EXPECT_EQ(f.status(), 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Unrecognised transport bogus\n");
}

TEST(CallPath, LocalFailuresAreRetriedFiveTimes) {
  CallPath p;
  testing::internal::CaptureStderr();
  const Value r = p.send("update-fail-pass-counts", 0, {"t", "t", "t"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, Value(false));
  // Five failures are each reported and followed by a pause under 5 s, then a single message gives
  // up and the caller gets false, not an exception.
  EXPECT_EQ(count_of(err,
                     "ERROR: local query failed; cmd=update-fail-pass-counts, run-id=0, "
                     "params=(t t t). Trying again.\n"),
            5u)
      << err;
  EXPECT_EQ(count_of(err, "ERROR: too many retries in rmt:open-qry-close-locally, giving up\n"),
            1u);
  const auto sleeps = p.clock.sleeps();
  ASSERT_EQ(sleeps.size(), 5u);
  for (double s : sleeps) EXPECT_LT(s, 5.0);

  // Checked, the same false is a failure with its reason, not "not found".
  testing::internal::CaptureStderr();
  const rmt::Checked checked =
      rmt::send_checked("update-fail-pass-counts", 0, Value::list({"t", "t", "t"}), p.a.area);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(checked.failed());
  EXPECT_NE(checked.reason.find("update-fail-pass-counts"), std::string::npos) << checked.reason;
  // A command that works comes back as found, so the failed result above is not simply what every
  // checked call gives.
  EXPECT_EQ(rmt::send_checked("get-keys", 0, Value::nil(), p.a.area).kind,
            rmt::Checked::Kind::found);
}

TEST(CallPath, IdleConnectionsAreDiscarded) {
  CallPath p;
  auto old_conn = http_transport::client_connect("127.0.0.1", 1, p.a.area);
  auto recent = http_transport::client_connect("127.0.0.1", 2, p.a.area);
  // The two ages straddle the limit: 71 s without access is discarded, while exactly 70 s is kept.
  old_conn->last_access = zv::clock::now_seconds() - 71;
  recent->last_access = zv::clock::now_seconds() - 70;
  common::set_remote(nullptr, 3, old_conn);
  common::set_remote(nullptr, 4, recent);
  testing::internal::CaptureStderr();
  rmt::discard_old_connections(p.a.area);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Discarding connection to server for run-id 3, too long between accesses"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("run-id 4"), std::string::npos);
  EXPECT_FALSE(common::get_remote(nullptr, 3));
  EXPECT_TRUE(common::get_remote(nullptr, 4));
}

// The setting is read in hours and returned in seconds: "2" gives 2 * 3600 = 7200 and "0.5" gives
// 1800. "0" is kept as a real zero, while text that is no number falls back to 60, the same as no
// setting.
TEST(CallPath, ServerTimeout) {
  ScratchArea a;
  EXPECT_EQ(server::get_timeout(a.area), 60);
  for (const auto& [text, seconds] : std::vector<std::pair<std::string, double>>{
           {"2", 7200}, {"0.5", 1800}, {"0", 0}, {"abc", 60}}) {
    a.area.configdat->set("server", "timeout", text);
    EXPECT_EQ(server::get_timeout(a.area), seconds) << text;
  }
}
