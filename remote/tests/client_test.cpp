// Client set-up against the server registry and a real listener.
#include "remote/client.hpp"

#include <gtest/gtest.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "db/encoding.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "platform/nn_socket.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/server_select.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"
#include "testing/support.hpp"

using rtest::Listener;
using rtest::ScratchArea;

namespace {

// Registers an http server on the loopback interface under this host's name, so the pid refers to
// a process of this machine. Tests choose the pid, state and port to decide what set-up finds
// there.
void add_row(const zelvar::area& area, int run_id, const std::string& state, int port,
             std::int64_t pid) {
  auto mdb = tasks::open_db(area);
  mdb.db->run(
      "INSERT INTO servers (pid,interface,hostname,port,pubport,start_time,priority,state,"
      "zv_version,heartbeat,transport,run_id) VALUES (?,'127.0.0.1',?,?,-1,"
      "CAST(strftime('%s','now') AS INTEGER),0,?,'v',-1,'http',?);",
      {pid, stores::host_name(), std::int64_t(port), state, std::int64_t(run_id)});
}

// Takes the interface from the caller, so a test can register one that cannot be reached while the
// host name beside it is good.
void add_nmsg_row(const zelvar::area& area, int run_id, const std::string& iface, int port) {
  auto mdb = tasks::open_db(area);
  mdb.db->run(
      "INSERT INTO servers (pid,interface,hostname,port,pubport,start_time,priority,state,"
      "zv_version,heartbeat,transport,run_id) VALUES (1,?,?,?,-1,"
      "CAST(strftime('%s','now') AS INTEGER),0,'running','v',-1,'nmsg',?);",
      {iface, stores::host_name(), std::int64_t(port), std::int64_t(run_id)});
}

// A nanomsg REP socket on every interface that answers the ping and the
// login (accepting it or not), and records the logins it saw.
class NmsgLoginRep {
 public:
  explicit NmsgLoginRep(bool accept) {
    // The short timeout makes the thread look at stop_ about every 100 ms. Without it the
    // destructor's join would wait for a message that may not come.
    socket_.set_receive_timeout(std::chrono::milliseconds(100));
    // A candidate port can be taken by someone else before the bind. Attempts 0 to 19 then move on
    // to another port and attempt 20 throws; any other bind error is thrown at once.
    for (int attempt = 0;; ++attempt) {
      port_ = std::stoi(zvtest::candidate_port());
      try {
        socket_.bind("tcp://*:" + std::to_string(port_));
        break;
      } catch (const zv::nn::SocketError& e) {
        if (e.code != EADDRINUSE || attempt >= 20) throw;
      }
    }
    // Started last, when the port is bound and port_ is set, so nothing in the constructor can
    // throw while the thread is running.
    thread_ = std::thread([this, accept] {
      while (!stop_) {
        std::optional<std::string> got;
        try {
          got = socket_.receive();
        } catch (...) {
          // An exception leaving the thread's function would end the whole test program, so a
          // broken socket just ends the loop.
          return;
        }
        if (!got) continue;
        const auto r = db::decode_text(*got, "nmsg");
        // The reply unless the message is a three-element vector naming ping or login. The
        // requesting side waits for an answer, so even an unreadable message gets one.
        zv::Value reply = zv::Value::vector({false, false, "cannot decode request"});
        if (r && r->is_vector() && r->size() == 3 && (*r)[0].is_text()) {
          const std::string cmd = (*r)[0].as_text();
          if (cmd == "ping") reply = zv::Value::vector({true, 1});
          if (cmd == "login") {
            ++logins_;
            // The outer true says the command was carried out; the inner list holds the verdict. A
            // refused login is thus a good reply with false inside, unlike the false first element
            // of the default reply.
            reply = zv::Value::vector(
                {true, accept ? zv::Value::list({true, "successful login"})
                              : zv::Value::list({false, "wrong area"})});
          }
        }
        try {
          socket_.send(db::encode_text(reply, "nmsg"));
        } catch (...) {
        }
      }
    });
  }
  // The flag has to be set before the join, and the join has to finish before the members go,
  // because the thread uses socket_ until it ends.
  ~NmsgLoginRep() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  int logins() const { return logins_; }

 private:
  int port_ = 0;
  zv::nn::Socket socket_{NN_REP};
  // Atomic, like logins_, because the test's thread and the answering thread both touch it.
  std::atomic<bool> stop_{false};
  std::atomic<int> logins_{0};
  std::thread thread_;
};

}  // namespace

TEST(ClientSetup, TriesUsedUpEndTheProcess) {
  ScratchArea a;
  rtest::RemoteState state;
  // The last argument is the number of tries left. With 0 the process ends with status 1 instead
  // of trying a server; catch_fatal turns that end into fields to check.
  const auto end = zvtest::catch_fatal([&] { client::setup_http(5, a.area, 0); });
  EXPECT_TRUE(end.thrown);
  EXPECT_EQ(end.status, 1);
  EXPECT_NE(end.err.find("ERROR: failed to start or connect to server for run-id 5"),
            std::string::npos)
      << end.err;
}

TEST(ClientSetup, NoServerWithTwoStartingAsksForNone) {
  ScratchArea a;
  rtest::RemoteState state;
  // Two servers still on their way up, with no usable port yet. They are the num-available=2 of
  // the message below.
  add_row(a.area, 0, "available", -1, 1);
  add_row(a.area, 0, "available", -1, 2);
  zvtest::TempDir bin;
  const std::string calls = bin / "calls";
  // Leaves a line in the calls file whenever it is run, so the file's absence later proves that no
  // start was requested.
  zvtest::write_file(bin.path / "oprelay", "#!/bin/sh\necho x >> " + calls + "\n", true);
  zvtest::ScopedEnv env;
  env.set("ZV_PROGRAM_OPRELAY", bin / "oprelay");
  zv::clock::ScopedFake clock;
  const auto end = zvtest::catch_fatal([&] { client::setup_http(0, a.area, 1); });
  EXPECT_TRUE(end.thrown);
  EXPECT_NE(end.err.find("client:setup, no server registered, remaining-tries=1 num-available=2"),
            std::string::npos)
      << end.err;
  EXPECT_FALSE(std::filesystem::exists(calls)) << "a start was asked for";
  const auto sleeps = clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  // The pause before the next try is 5 s plus up to 18 s more, so it has to lie between 5 and 23;
  // the fake clock makes it free.
  EXPECT_GE(sleeps.back(), 5);
  EXPECT_LE(sleeps.back(), 5 + 18);
}

TEST(ClientSetup, LoginSucceedsAndTheConnectionIsStored) {
  ScratchArea a;
  rtest::RemoteState state;
  Listener l(a, "serve", {"--run", "3"});
  ASSERT_GT(l.port(), 0);
  // The row holds the listener's real port and pid, so set-up finds it through the registry as it
  // would any server.
  add_row(a.area, 3, "running", l.port(), l.pid());
  DebugLines lines(2);
  auto conn = client::setup(3, a.area);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(lines.has("INFO: (2) connected to http://127.0.0.1:" + std::to_string(l.port())))
      << lines.all();
  // The table stores connections as void pointers, hence the cast. The check is for the same
  // object, not an equal copy.
  EXPECT_EQ(common::get_remote(nullptr, 3), std::static_pointer_cast<void>(conn));
}

TEST(ClientSetup, RefusedLoginKillsOnlyAServerOfTheRun) {
  ScratchArea a;
  rtest::RemoteState state;
  // The listener is given a key of its own, and that is what makes it refuse the login.
  Listener l(a, "serve", {"--run", "6", "--key", std::string(64, 'e')});
  ASSERT_GT(l.port(), 0);
  // The kill goes through oprelay: a stand-in that runs its words.
  zvtest::TempDir bin;
  zvtest::write_file(bin.path / "oprelay", "#!/bin/sh\nexec \"$@\"\n", true);
  zvtest::ScopedEnv env;
  env.set("ZV_PROGRAM_OPRELAY", bin / "oprelay");
  // A dedicated child whose command line is a server's of run 6, and one
  // whose is not.
  // Each in a session of its own with no output, so that the whole group
  // goes at the end and nothing holds the test's output open.
  common::SpawnRequest looks_like;
  // The words after the script are arguments that sh does not run; they are there so that the
  // process's command line reads like a server's.
  looks_like.argv = {"sh", "-c", "sleep 30", "zelvar", "-server", "-", "-run-id", "6"};
  looks_like.new_session = true;
  looks_like.out = looks_like.err = common::Stream::null;
  const pid_t server_like = common::spawn(looks_like).pid;
  common::SpawnRequest other;
  other.argv = {"sleep", "30"};
  other.new_session = true;
  other.out = other.err = common::Stream::null;
  const pid_t plain = common::spawn(other).pid;
  // Known by their leaders' starts: a process the code under test collects
  // frees its group's id for another's group.
  const auto groups = std::pair{process::group_of(plain), process::group_of(server_like)};
  for (const auto& [pid, killed] : {std::pair{server_like, true}, std::pair{plain, false}}) {
    // Both rows lead to the same listener and the same refusal. They differ in the pid, so the
    // command line behind it decides whether a kill follows.
    add_row(a.area, 6, "running", l.port(), pid);
    zv::clock::ScopedFake clock;
    testing::internal::CaptureStderr();
    try {
      client::setup_http(6, a.area, 10);
    } catch (const zv::Fatal&) {
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // A real pause, not one on the fake clock: the signalled child needs actual time to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int st = 0;
    // With WNOHANG the call does not block: it gives the pid for a child that has ended and 0 for
    // one still running.
    const bool gone = ::waitpid(pid, &st, WNOHANG) == pid;
    EXPECT_EQ(gone, killed) << err;
    // A server of the run that lives here is first waited for, in half
    // seconds, for a bounded time; then the pauses of the start path.
    auto sleeps = clock.sleeps();
    if (killed) {
      std::size_t waits = 0;
      while (waits < sleeps.size() && sleeps[waits] == 0.5) ++waits;
      // At the 30 s named in the message, half-second pauses make 30 / 0.5 = 60.
      EXPECT_EQ(waits, static_cast<std::size_t>(rmt::live_server_wait / 0.5)) << err;
      EXPECT_NE(err.find("is alive but does not answer; waiting up to 30 s for it"),
                std::string::npos)
          << err;
      // Dropping these leading waits puts the first pause of the start path at index 0 for both
      // children, so the checks below serve either case.
      sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<std::ptrdiff_t>(waits));
      // Its end after the stop, looked for every 0.2 s.
      while (!sleeps.empty() && sleeps[0] == 0.2) sleeps.erase(sleeps.begin());
    }
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_GE(sleeps[0], 1);
    EXPECT_LE(sleeps[0], 5);
    EXPECT_EQ(sleeps[1], 5);
    auto rows = tasks::open_db(a.area).db->query(
        "SELECT state FROM servers WHERE run_id=6 AND pid=?;", {std::int64_t(pid)});
    ASSERT_FALSE(rows.empty());
    // The rfind from position 0 tests for a prefix. The row is marked defunct for both children,
    // even the one whose process is left alone.
    EXPECT_EQ(zv::sqlite::to_text(rows[0][0]).rfind("defunct", 0), 0u);
  }
  for (const auto& [pid, group] :
       {std::pair{plain, groups.first}, std::pair{server_like, groups.second}}) {
    // Each child leads its own session, so its pid is also its group's id and the negative pid
    // signals the whole group, including a sleep started by sh. The member check avoids signalling
    // a group that is already gone.
    if (group && !process::group_members(*group).empty()) ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(ClientSetup, SignatureIsHostAndPidOnce) {
  // The signature is kept for the whole process, so it is cleared to force a new one and put back
  // for the tests that follow.
  const auto saved = common::my_client_signature.get();
  common::my_client_signature.set(std::nullopt);
  const std::string s = client::get_signature();
  EXPECT_EQ(s, stores::host_name() + " " + std::to_string(::getpid()));
  EXPECT_EQ(client::get_signature(), s);
  common::my_client_signature.set(saved);
}

// A nanomsg server is reached by the registered host name, never by the
// interface column; a refused login closes the connection's socket.
TEST(ClientSetup, NanomsgServerIsReachedByItsHostName) {
  ScratchArea a;
  rtest::RemoteState state;
  a.area.transport = "nmsg";
  {
    NmsgLoginRep rep(true);
    // A name under .invalid does not resolve, so a connection can only succeed through the host
    // name column.
    add_nmsg_row(a.area, 3, "no-such-interface.invalid", rep.port());
    DebugLines lines(2);
    auto conn = client::setup(3, a.area);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->kind, http_transport::transport_kind::nmsg);
    EXPECT_GE(conn->socket, 0);
    EXPECT_EQ(rep.logins(), 1);
    EXPECT_TRUE(lines.has("INFO: (2) connected to http://" + stores::host_name() + ":" +
                          std::to_string(rep.port())))
        << lines.all();
    EXPECT_EQ(common::get_remote(nullptr, 3), std::static_pointer_cast<void>(conn));
    // Dropping the table entry is not relied on to close the nanomsg socket, so it is closed here
    // first.
    nmsg_transport::close_socket(conn);
    common::del_remote(nullptr, 3);
  }
  {
    NmsgLoginRep rep(false);
    add_nmsg_row(a.area, 4, "no-such-interface.invalid", rep.port());
    zvtest::TempDir bin;
    // Succeeds without doing anything, so requests to start or kill a server have no effect and
    // the single try runs out.
    zvtest::write_file(bin.path / "oprelay", "#!/bin/sh\nexit 0\n", true);
    zvtest::ScopedEnv env;
    env.set("ZV_PROGRAM_OPRELAY", bin / "oprelay");
    zv::clock::ScopedFake clock;
    const auto end = zvtest::catch_fatal([&] { client::setup_http(4, a.area, 1); });
    const std::string err = end.err;
    EXPECT_TRUE(end.thrown);
    EXPECT_EQ(rep.logins(), 1);
    EXPECT_NE(err.find("client:setup, login failed, will attempt to start server"),
              std::string::npos)
        << err;
    EXPECT_FALSE(common::get_remote(nullptr, 4));
    auto rows = tasks::open_db(a.area).db->query("SELECT state FROM servers WHERE run_id=4;");
    ASSERT_EQ(rows.size(), 1u);
    // The refused server's row is kept and its state rewritten, not deleted, so the reason stays
    // readable in the registry.
    EXPECT_EQ(zv::sqlite::to_text(rows[0][0]), "defunct client:setup (server-dat = #t)");
  }
}

// rpc, and any transport name but http and nmsg, goes to the RPC set-up
// (here it finds the run connected already and gives nothing).
TEST(ClientSetup, RpcAndOtherTransportsGoToTheRpcSetUp) {
  ScratchArea a;
  rtest::RemoteState state;
  for (const std::string t : {"rpc", "other"}) {
    a.area.transport = t;
    auto held = http_transport::make_server_dat();
    // The connection already held for run 8 makes the RPC set-up stop with its own message, which
    // shows which path was taken without any server.
    common::set_remote(nullptr, 8, held);
    DebugLines lines(0);
    // With 0 tries left the http set-up would end the process, as TriesUsedUpEndTheProcess shows;
    // an empty result is a further sign of the other path.
    EXPECT_FALSE(client::setup(8, a.area, 0)) << t;
    EXPECT_TRUE(lines.has("ERROR: Attempt to connect to server but already connected"))
        << t << lines.all();
    common::del_remote(nullptr, 8);
  }
}
