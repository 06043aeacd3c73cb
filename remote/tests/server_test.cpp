// The ping and its probe, the login check, signatures, the reply encoder,
// and the remote procedures through a real listener process.
#include "remote/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/tests/debug_lines.hpp"
#include "db/encoding.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "remote/rmt_db.hpp"
#include "stores/monitor.hpp"

using rtest::Listener;
using rtest::ScratchArea;
using zv::Value;

namespace {

// The status stays -1 when the ping returns without a fatal exit, so such a return cannot be
// mistaken for success.
struct PingResult {
  int status = -1;
  std::string out, err;
};

// Both captures are ended after the catch, so they are closed whether the ping throws or returns.
// A capture left open would break the next one.
PingResult ping(std::optional<int> run_id, const std::string& hp, zelvar::area& area) {
  PingResult r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    server::ping(run_id, hp, area);
  } catch (const zv::Fatal& f) {
    r.status = f.status();
  }
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

void register_running(const zelvar::area& area, int run_id, int port) {
  auto mdb = tasks::open_db(area);
  // A fatal assertion leaves just this helper, not the calling test, and GoogleTest allows it here
  // because the function returns void.
  ASSERT_TRUE(mdb);
  mdb.db->run(
      "INSERT INTO servers (pid,interface,hostname,port,pubport,start_time,priority,state,"
      "zv_version,heartbeat,transport,run_id) VALUES (1,'127.0.0.1','elsewhere',?,-1,"
      "CAST(strftime('%s','now') AS INTEGER),0,'running','v',-1,'http',?);",
      {std::int64_t(port), std::int64_t(run_id)});
}

}  // namespace

TEST(Ping, LogsInWithTheAreasKey) {
  ScratchArea a, other;
  rtest::RemoteState state;
  // Both listeners serve run 3, so the area is the difference between them when the same ping is
  // sent to each.
  Listener mine(a, "serve", {"--run", "3"});
  Listener theirs(other, "serve", {"--run", "3"});
  const std::string hp = "127.0.0.1:" + std::to_string(mine.port());

  auto ok = ping(3, hp, a.area);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "LOGIN_OK\n");

  auto refused = ping(3, "127.0.0.1:" + std::to_string(theirs.port()), a.area);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "LOGIN_FAILED\n");

  // Another run than the one served is refused by the login itself.
  EXPECT_EQ(ping(4, hp, a.area).out, "LOGIN_FAILED\n");

  // The listener logs a request after answering it: let the count settle.
  std::size_t before = mine.requests().size();
  // Two equal counts 100 ms apart are taken as settled. The loop gives up after 20 rounds, about 2
  // s.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = mine.requests().size();
    if (now == before) break;
    before = now;
  }
  auto no_run = ping(std::nullopt, hp, a.area);
  EXPECT_EQ(no_run.status, 1);
  EXPECT_EQ(no_run.out, "ERROR: No run-id\n");
  EXPECT_NE(no_run.err.find("ERROR: must specify run-id when doing ping, -run-id n\n"),
            std::string::npos);
  // The count is the same as before, so the ping without a run id ended before it contacted the
  // listener.
  EXPECT_EQ(mine.requests().size(), before);
}

// An address that is no host and port: the run's registered server is
// pinged in its place, and the note names it; without one, the ping ends
// with "bad host:port".
TEST(Ping, WithoutAHostAndPortTheRegisteredServerIsPinged) {
  ScratchArea a;
  rtest::RemoteState state;
  Listener l(a, "serve", {"--run", "3"});
  // Each is unusable in its own way: no port at all, too many parts, a port above 65535, or a
  // character that a host name cannot have.
  const std::vector<std::string> unusable = {"myhost", "a:b:c", "127.0.0.1:99999", "x;y:80",
                                             "garbage"};
  // In this first round no server is registered, so there is nothing to fall back on and no note
  // is written.
  for (const std::string& hp : unusable) {
    auto r = ping(3, hp, a.area);
    EXPECT_EQ(r.status, 1) << hp;
    EXPECT_EQ(r.out, "ERROR: bad host:port\n") << hp;
    EXPECT_EQ(r.err, "") << hp;
  }
  // From here on the same addresses succeed, which shows that the registry decides the outcome.
  register_running(a.area, 3, l.port());
  const std::string at = "127.0.0.1:" + std::to_string(l.port());
  for (const std::string& hp : unusable) {
    auto r = ping(3, hp, a.area);
    EXPECT_EQ(r.status, 0) << hp;
    EXPECT_EQ(r.out, "LOGIN_OK\n") << hp;
    // The note goes to stderr, so stdout still holds just the verdict for a caller that reads it.
    EXPECT_EQ(r.err, "NOTE: " + hp + " is not HOST:PORT; pinging the run's server at " + at + "\n")
        << hp;
  }
  // The run id is asked for first.
  auto no_run = ping(std::nullopt, "myhost", a.area);
  // The address is unusable as well, yet the message is about the run id, so that check comes
  // before the address is looked at.
  EXPECT_EQ(no_run.out, "ERROR: No run-id\n");
  EXPECT_EQ(no_run.status, 1);
  // Colons are fine in a host given by itself, and so is a dash inside a name. A leading dash or a
  // semicolon is not.
  EXPECT_TRUE(server::usable_host("::1"));
  EXPECT_TRUE(server::usable_host("host-1.example"));
  EXPECT_FALSE(server::usable_host("-x"));
  EXPECT_FALSE(server::usable_host("x;touch y"));
  // Port 0 is refused and 65535 is the highest accepted; a usable port comes back as a number.
  EXPECT_FALSE(server::usable_port("0"));
  EXPECT_EQ(server::usable_port("65535"), 65535);
}

// The probe runs the zelvar program as a child and judges it by its output. A script takes the
// program's place, so the test controls the output and sees the arguments.
TEST(Probe, OnlyALastLoginOkCounts) {
  zvtest::TempDir dir;
  zvtest::ScopedEnv env;
  const std::string args = dir / "args";
  const std::string script = dir / "stand-in";
  env.set("ZV_ZELVAR", script);
  struct Case {
    std::string output;
    bool expect;
  };
  // The verdict must be the last line and match in case. Output after it, no output at all, or
  // lower case all count as no server.
  for (const auto& c : std::vector<Case>{
           {"x\nLOGIN_OK\n", true}, {"LOGIN_OK\nx\n", false}, {"", false}, {"login_ok\n", false}}) {
    // Written anew for each case. The script stores its arguments one per line, replacing those of
    // the call before, and then prints the case's output.
    zvtest::write_file(script,
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + zvtest::shell_quote(args) +
                           "\nprintf '" + c.output + "'\n",
                       true);
    EXPECT_EQ(server::ping_server(3, "10.0.0.5", 5000), c.expect) << c.output;
    EXPECT_EQ(zvtest::read_file(args), "-run-id\n3\n-ping\n10.0.0.5:5000\n");
  }
  // The file left by the last case is removed, so its absence below shows that the script was not
  // run again.
  std::filesystem::remove(args);
  const std::string sentinel = dir / "SENTINEL";
  // A bad host and a zero port are both turned down before the program is started: neither the
  // argument file nor the sentinel may appear.
  EXPECT_FALSE(server::ping_server(3, "x;touch " + sentinel, 5000));
  EXPECT_FALSE(server::ping_server(3, "10.0.0.5", 0));
  EXPECT_FALSE(std::filesystem::exists(sentinel));
  EXPECT_FALSE(std::filesystem::exists(args));
}

// The two paths name the same directory and differ by a trailing slash. They are compared as text,
// so the form without it is refused.
TEST(ServerLogin, PathsCompareExactly) {
  zelvar::area area;
  area.path = "/a/b/";
  zv::clock::ScopedFake clock(1.8e9);
  DebugLines lines(2);
  EXPECT_FALSE(server::login("/a/b", area));
  EXPECT_NE(lines.all().find("login failed"), std::string::npos) << lines.all();
  // The refused login still moved the time of the last access, to the fake clock's time in whole
  // seconds.
  EXPECT_EQ(common::last_db_access.load(), 1800000000);
  EXPECT_TRUE(server::login("/a/b/", area));
  EXPECT_NE(lines.all().find("login successful"), std::string::npos);
}

TEST(Signature, DigestOfDirectoryAndCommandLine) {
  const std::string first = server::mk_signature();
  // 32 lower-case hex digits, which is 128 bits. The same directory and command line must give the
  // same digest at each call.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(server::mk_signature(), first);
  {
    zvtest::TempDir dir;
    // The command line is unchanged here, so the directory alone makes the difference. Leaving the
    // block restores it, which the comparisons with the first digest further down need.
    zvtest::ScopedCwd cwd(dir.path);
    EXPECT_NE(server::mk_signature(), first);
  }
  // The digested text is a nested list: the directory, then the command line as a list of its own.
  // Quotes and backslashes within a word are escaped, so words cannot run into each other.
  EXPECT_EQ(server::signature_text("/d", {"prog", "a\"b\\c"}), R"(("/d" ("prog" "a\"b\\c")))");

  // The client signature is process-wide, so it is saved here and put back at the end.
  const auto saved = common::my_client_signature.get();
  // A signature that is already set is returned as it is, without being computed.
  common::my_client_signature.set("host 42");
  EXPECT_EQ(server::get_client_signature(), "host 42");
  // Once it is unset, the next call computes it from the directory and command line and keeps it
  // for later calls.
  common::my_client_signature.set(std::nullopt);
  EXPECT_EQ(server::get_client_signature(), first);
  EXPECT_EQ(common::my_client_signature.get(), first);
  common::my_client_signature.set(saved);
}

TEST(ServerReply, ByTransport) {
  zelvar::area area;
  const Value result = Value::list({1, "x"});
  area.transport = "fs";
  // For this transport the result is passed through as it is, without success flag or signature.
  EXPECT_EQ(server::reply("addr", "sig", true, result, area), result);
  area.transport = "http";
  const Value enc = server::reply("addr", "sig", true, result, area);
  ASSERT_TRUE(enc.is_text());
  // Decoding gives a vector of the success flag, the signature and the result. The address passed
  // in is not part of the reply.
  EXPECT_EQ(db::decode_text(enc.as_text()), Value::vector({true, "sig", result}));
  // An unknown transport writes an error to stderr but still returns the plain result, so the
  // caller does not lose its value.
  for (const std::string t : {"zmq", "carrier-pigeon"}) {
    area.transport = t;
    testing::internal::CaptureStderr();
    EXPECT_EQ(server::reply("addr", "sig", true, result, area), result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: unrecognised transport type: " + t + "\n");
  }
}

TEST(RemoteProcedures, ThroughARealProcessAsLocally) {
  ScratchArea served, local;
  rtest::RemoteState state;
  auto seams = rmt::seams();
  // Answers that no server is running or starting, so the calls do not depend on finding one in
  // the registry. The other seams are copied unchanged.
  seams.server_running_or_starting = [](int, const zelvar::area&) { return false; };
  rmt::set_seams(seams);
  Listener l(served, "serve");
  auto conn = http_transport::client_connect("127.0.0.1", l.port(), served.area);
  // Runs 0 and 1 share one connection, since the listener serves both. It is set by hand, without
  // any client set-up.
  common::set_remote(nullptr, 0, conn);
  common::set_remote(nullptr, 1, conn);

  const Value keyvals =
      Value::list({Value::list({"release", "1.0"}), Value::list({"platform", "x"})});
  const Value remote_id = rmt::register_run(keyvals, "r1", "new", "n/a", "me", served.area);
  EXPECT_TRUE(common::get_remote(nullptr, 0));  // it went to the listener
  const Value remote_runs = rmt::get_runs("%", false, false, Value::nil(), served.area);
  // With no connection left, the same calls below run in this process on the second area, giving
  // the local results to compare with.
  for (int id : common::get_remote_all(nullptr)) common::del_remote(nullptr, id);
  const Value local_id = rmt::register_run(keyvals, "r1", "new", "n/a", "me", local.area);
  const Value local_runs = rmt::get_runs("%", false, false, Value::nil(), local.area);
  EXPECT_EQ(remote_id, Value(1));
  EXPECT_EQ(remote_id, local_id);
  ASSERT_TRUE(remote_runs.is_vector() && local_runs.is_vector()) << remote_runs.write();
  // The first element must be equal in both; of the rows just the number is compared.
  EXPECT_EQ(remote_runs[0], local_runs[0]);
  ASSERT_EQ(remote_runs[1].size(), 1u);
  EXPECT_EQ(remote_runs[1].size(), local_runs[1].size());

  // Dropping the entry above did not end the connection object, which this test still holds, so it
  // can be registered again for run 1.
  common::set_remote(nullptr, 1, conn);
  EXPECT_EQ(rmt::general_call(Value::symbol("register-test"), 1, served.area, {1, "t1", ""}),
            Value(true));
  // The status comes before the state in this call, while in the record read back the state is at
  // 3 and the status at 4. The test registered above is found under id 30001.
  rmt::test_set_status_state(1, 30001, "PASS", "COMPLETED", false, served.area);
  const Value t = rmt::get_test_info_by_id(1, 30001, served.area);
  ASSERT_TRUE(t.is_vector()) << t.write();
  EXPECT_EQ(t[3], Value("COMPLETED"));
  EXPECT_EQ(t[4], Value("PASS"));
  EXPECT_TRUE(common::get_remote(nullptr, 1));
  {
    // The map of local syncs is shared between threads and is read under its mutex. No entry for
    // run 1 means that its calls all went to the listener.
    std::lock_guard lock(common::db_multi_sync_mutex);
    EXPECT_EQ(common::db_local_sync.count(1), 0u);  // nothing ran here
  }
  // The listener is stopped before its database file is read from outside, and the login below
  // needs it gone.
  l.stop();
  EXPECT_EQ(
      dbtest::sqlite3_cmd(served.file("1.db"), "SELECT state, status FROM tests WHERE id=30001;"),
      "COMPLETED|PASS");

  // The connection now points at a listener that has ended. The login must answer false within 2
  // s, without throwing and without long retries; the steady clock measures real time.
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(rmt::login_no_auto_client_setup(conn, 1, served.area), Value(false));
  testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
}
