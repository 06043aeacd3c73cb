// The server start through a stand-in oprelay that records what it is
// given, the home-host rule, the 30 s rule, the transport and the liveness
// check.
#include "remote/server_select.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;
using rtest::ScratchArea;

namespace {

// A directory with an oprelay that records each call in a directory of its
// own: its words, TARGETHOST, TARGETHOST_LOGF and its working directory.
struct StandIn {
  zvtest::TempDir bin;
  // Built from bin, so it must stay declared after it.
  fs::path calls = bin.path / "calls";
  zvtest::ScopedEnv env;
  // The script names each record by the number of records already there: the first call writes to
  // 0, the second to 1. The form without a colon in ${TARGETHOST-<unset>} prints the marker for an
  // unset variable but keeps an empty one empty. The test for the "fail" file comes last, so it
  // sets the exit status and a failing call is recorded as well.
  StandIn() {
    fs::create_directories(calls);
    zvtest::write_file(
        bin.path / "oprelay",
        "#!/bin/sh\n"
        "d=" +
            zvtest::shell_quote(calls.string()) + "/$(ls " + zvtest::shell_quote(calls.string()) +
            " | wc -l)\n"
            "mkdir \"$d\"\n"
            "for w in \"$@\"; do printf '%s\\n' \"$w\"; done > \"$d/args\"\n"
            "printf '%s\\n' \"${TARGETHOST-<unset>}\" \"${TARGETHOST_LOGF-<unset>}\" "
            "> \"$d/env\"\n"
            "pwd > \"$d/pwd\"\n"
            "[ ! -e " +
            zvtest::shell_quote((bin.path / "fail").string()) + " ]\n",
        true);
    // Makes the code under test run the script in place of the real oprelay. ScopedEnv holds the
    // change for as long as this object lives.
    env.set("ZV_PROGRAM_OPRELAY", bin / "oprelay");
  }
  // From now on the stand-in ends with status 1, as an oprelay that cannot
  // run its command does.
  void fail() const { zvtest::write_file(bin.path / "fail", ""); }
  int count() const {
    int n = 0;
    // The cast marks the entry as used, since just the number of entries matters.
    for (const auto& e : fs::directory_iterator(calls)) (void)e, ++n;
    return n;
  }
  // Calls are numbered from 0 in the order they were made, and what is "args", "env" or "pwd".
  std::vector<std::string> lines(int call, const char* what) const {
    return zvtest::split_lines(zvtest::read_file(calls / std::to_string(call) / what));
  }
};

// Gives the process a fixed name and address, so that the home-host rule does not depend on the
// machine running the test. The source is process-wide, so the destructor takes it out again.
struct Identity {
  Identity(std::string name, std::string address) {
    server::set_host_identity_source([=] { return server::HostIdentity{name, address}; });
  }
  ~Identity() { server::set_host_identity_source(nullptr); }
};

// The registry forgets every start claimed so far: the stand-in starts no
// server that would take a claim over.
void forget_starts(const zelvar::area& area) {
  tasks::open_db(area).db->run("DELETE FROM servers;");
}

// In order of insertion, so a test can compare the whole history of a run's claims.
std::vector<std::string> server_states(const zelvar::area& area, int run_id) {
  std::vector<std::string> out;
  for (const auto& r : tasks::open_db(area).db->query(
           "SELECT state FROM servers WHERE run_id=? ORDER BY id;", {std::int64_t(run_id)}))
    out.push_back(zv::sqlite::to_text(r[0]));
  return out;
}

// The table of start times is shared by the whole process. It is emptied before and after, so a
// start in one test cannot hold back the same run id in another.
struct KindRunTable {
  KindRunTable() {
    common::server_kind_run.with([](auto& t) { t.clear(); });
  }
  ~KindRunTable() {
    common::server_kind_run.with([](auto& t) { t.clear(); });
  }
};

}  // namespace

// One start is checked from both sides: what the child was given, and that the parent's own
// environment and directory are as before.
TEST(ServerStart, CommandWordsEnvironmentAndDirectoryAreTheChildsOnly) {
  ScratchArea a;
  StandIn oprelay;
  // A space and a quote in the path would split or break a command line that passed through a
  // shell without quoting. The log path and the working directory must both come through whole.
  const fs::path top = a.dir / "a b'c";
  fs::create_directories(top);
  a.area.path = top.string();
  a.area.configdat->set("server", "daemonize", "yes");
  a.area.configdat->set("setup", "testsuite", "t1");
  // Set in the parent so that its absence in the child is a result: no other home host is
  // configured, and the variable must not be inherited.
  oprelay.env.set("TARGETHOST", "elsewhere");
  // Gives the first word of the command the server is started with.
  oprelay.env.set("ZV_ZELVAR", "zelvar");
  const auto cwd = fs::current_path();

  testing::internal::CaptureStderr();
  server::run(3, a.area);
  const std::string err = testing::internal::GetCapturedStderr();

  // An assertion, because the lines below read the files of call 0 and have nothing to read
  // without it.
  ASSERT_EQ(oprelay.count(), 1);
  const std::string logf = top.string() + "/logs/3.log";
  // The third word is the home host, a dash when none is configured. The daemonize setting adds
  // its flag and the testsuite setting adds the last word.
  EXPECT_EQ(oprelay.lines(0, "args"),
            (std::vector<std::string>{"zelvar", "-server", "-", "-run-id", "3", "-daemonize",
                                      "-log", logf, "-debug", "4", "testsuite:t1"}));
  EXPECT_EQ(oprelay.lines(0, "env"), (std::vector<std::string>{"<unset>", logf}));
  EXPECT_EQ(oprelay.lines(0, "pwd"), std::vector<std::string>{top.string()});
  EXPECT_TRUE(fs::is_directory(top / "logs"));
  EXPECT_EQ(zvtest::env("TARGETHOST"), "elsewhere");
  EXPECT_FALSE(zvtest::env("TARGETHOST_LOGF"));
  EXPECT_EQ(fs::current_path(), cwd);
  EXPECT_NE(err.find("INFO: Starting server (zelvar -server - -run-id 3 -daemonize -log " + logf +
                     " -debug 4 testsuite:t1) as none running ..."),
            std::string::npos)
      << err;

  // The setting is matched exactly: "yes" gave the flag above, while another case or another word
  // for it gives none.
  for (const char* value : {"Yes", "true"}) {
    a.area.configdat->set("server", "daemonize", value);
    const auto words = server::server_command(3, a.area);
    EXPECT_EQ(std::find(words.begin(), words.end(), "-daemonize"), words.end()) << value;
  }
}

TEST(ServerStart, HomeHostIsComparedLiterally) {
  Identity id("a.b", "10.1.2.3");
  // A home host matches by being the name or the address, or by being the name followed by a dot
  // and more.
  for (const char* mine : {"a.b", "a.b.example", "10.1.2.3"})
    EXPECT_TRUE(server::is_this_machine(mine)) << mine;
  // "aXb" would match if the dot in the name were taken as a pattern. "a.bc" and the longer
  // address begin with the right text but do not continue with a dot. An empty name matches
  // nothing.
  for (const char* other : {"aXb", "otherbox", "a.bc", "10.1.2.30", ""})
    EXPECT_FALSE(server::is_this_machine(other)) << other;

  ScratchArea a;
  StandIn oprelay;
  oprelay.env.set("ZV_ZELVAR", "zelvar");
  const std::string logf = a.area.path + "/logs/0.log";
  // Each home host is paired with the TARGETHOST the child should see; the marker stands for a
  // start on this machine.
  const std::pair<const char*, const char*> cases[] = {{"a.b.example", "<unset>"},
                                                       {"10.1.2.3", "<unset>"},
                                                       {"aXb", "aXb"},
                                                       {"otherbox", "otherbox"}};
  int call = 0;
  for (const auto& [home, target] : cases) {
    // Each round starts run 0 again, which the claim of the round before would prevent.
    forget_starts(a.area);
    a.area.configdat->set("server", "homehost", home);
    testing::internal::CaptureStderr();
    server::run(0, a.area);
    const std::string err = testing::internal::GetCapturedStderr();
    // The home host is passed on in the command for local and remote starts alike; just TARGETHOST
    // tells them apart.
    EXPECT_EQ(oprelay.lines(call, "args").at(2), home);
    EXPECT_EQ(oprelay.lines(call, "env").at(0), target) << home;
    // The message naming the host must appear exactly when the start goes to another machine, so
    // its presence is compared with this flag.
    const bool elsewhere = std::string(target) != "<unset>";
    EXPECT_EQ(err.find(std::string("Starting server on ") + home + ", logfile is " + logf) !=
                  std::string::npos,
              elsewhere)
        << err;
    ++call;
  }
}

// The limit is strict: 10 s and exactly 30 s after the last start nothing happens, and 31 s after
// it a new start is made. The fake clock makes these edges exact.
TEST(ServerStart, OneStartPerRunEveryThirtySeconds) {
  ScratchArea a;
  StandIn oprelay;
  KindRunTable table;
  zv::clock::ScopedFake clock;
  // The claims are forgotten before each call: this is the process's own
  // rule.
  server::kind_run(1, a.area);  // t
  clock.advance(10);
  // With the claim gone, a call that starts nothing must have been held back by the elapsed time
  // and not by the registry.
  forget_starts(a.area);
  server::kind_run(1, a.area);  // t+10: nothing
  EXPECT_EQ(oprelay.count(), 1);
  clock.advance(20);
  server::kind_run(1, a.area);  // t+30 exactly: nothing
  EXPECT_EQ(oprelay.count(), 1);
  clock.advance(1);
  // No start was made since the claims were last forgotten, so the registry is still empty and
  // does not hinder this one.
  server::kind_run(1, a.area);  // t+31
  EXPECT_EQ(oprelay.count(), 2);
  // The waiting time is kept per run, so run 2 is started at once although run 1 has just been.
  server::kind_run(2, a.area);  // another run
  EXPECT_EQ(oprelay.count(), 3);

  forget_starts(a.area);
  std::vector<std::thread> two;
  // Both threads ask for the same run at the same fake time, and one of them must win: the count
  // goes from 3 to 4. They are joined before counting, so both calls have finished.
  for (int i = 0; i < 2; ++i) two.emplace_back([&] { server::kind_run(5, a.area); });
  for (auto& t : two) t.join();
  EXPECT_EQ(oprelay.count(), 4);
}

// Two calls for run 0 in a row both start a server once the claim between them is forgotten, so
// try_running is not held to the 30 s of kind_run.
TEST(ServerStart, RunZeroStartsHereOthersAskTheRunZeroServer) {
  ScratchArea a;
  rtest::RemoteState state;
  StandIn oprelay;
  KindRunTable table;
  server::try_running(0, a.area);
  forget_starts(a.area);
  server::try_running(0, a.area);
  EXPECT_EQ(oprelay.count(), 2);
  testing::internal::CaptureStderr();
  // For a run other than 0 this process starts nothing itself, so the count stays at 2. The
  // capture around it just keeps its messages out of the test output.
  server::try_running(7, a.area);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(oprelay.count(), 2);
}

TEST(ServerStart, AStartIsClaimedOnceAndAFailedStartGivesItsClaimUp) {
  ScratchArea a;
  StandIn oprelay;
  // Claimed and started; asked again meanwhile (other processes of the run,
  // or this one), nothing more is started.
  server::run(4, a.area);
  server::run(4, a.area);
  EXPECT_EQ(oprelay.count(), 1);
  // The second ask added no row: a single claim remains, still in the state given to it before the
  // start.
  EXPECT_EQ(server_states(a.area, 4), std::vector<std::string>{"launching"});
  // Another run claims its own start.
  server::run(5, a.area);
  EXPECT_EQ(oprelay.count(), 2);

  // oprelay fails: the claim is dropped at once, and the next ask starts.
  forget_starts(a.area);
  oprelay.fail();
  server::run(4, a.area);
  EXPECT_EQ(oprelay.count(), 3);
  // The row is kept and marked defunct, not deleted, so the registry still shows that a start was
  // tried.
  EXPECT_EQ(server_states(a.area, 4), std::vector<std::string>{"defunct server:run (not started)"});
  // A defunct row does not hold the claim, so this call goes to oprelay again without any wait.
  server::run(4, a.area);
  EXPECT_EQ(oprelay.count(), 4);
}

TEST(ServerStart, TransportOfTheArea) {
  zelvar::area a;
  // A bare area made by hand has no settings table, and get_transport looks the setting up in it
  // once the field is empty.
  a.configdat = std::make_shared<configf::ConfigTable>();
  a.transport = "nmsg";
  EXPECT_EQ(server::get_transport(a), "nmsg");
  a.transport.clear();
  EXPECT_EQ(server::get_transport(a), "rpc");
  // The default is also written back to the field, which is why the field is cleared again before
  // the configured value is tried.
  EXPECT_EQ(a.transport, "rpc");
  a.transport.clear();
  a.configdat->set("server", "transport", "http");
  EXPECT_EQ(server::get_transport(a), "http");

  // The -server entry reads the field as stored: no launcher for an unset
  // or unknown transport, and nothing is served.
  for (const auto& [field, shown] : {std::pair<std::string, std::string>{"", "#f"},
                                     std::pair<std::string, std::string>{"bogus", "bogus"}}) {
    // No get_transport call comes before the launch, so an empty field stays empty. It is reported
    // as #f, and the default is not filled in.
    a.transport = field;
    DebugLines lines(0);
    EXPECT_FALSE(server::launch(3, a).has_value());
    EXPECT_TRUE(lines.has("ERROR: unknown server type " + shown)) << lines.all();
  }
}

namespace {

// The row claims to be running with a current start time, so whether the server counts as alive is
// left to the check itself.
void register_row(const zelvar::area& area, int run_id, const std::string& iface, int port) {
  auto mdb = tasks::open_db(area);
  mdb.db->run(
      "INSERT INTO servers (pid,interface,hostname,port,pubport,start_time,priority,state,"
      "zv_version,heartbeat,transport,run_id) VALUES (1,?,'elsewhere',?,-1,"
      "CAST(strftime('%s','now') AS INTEGER),0,'running','v',-1,'http',?);",
      {iface, std::int64_t(port), std::int64_t(run_id)});
}

// The newest row of the run, or an empty string when it has none.
std::string state_of(const zelvar::area& area, int run_id) {
  auto rows = tasks::open_db(area).db->query(
      "SELECT state FROM servers WHERE run_id=? ORDER BY id DESC LIMIT 1;", {std::int64_t(run_id)});
  return rows.empty() ? "" : zv::sqlite::to_text(rows[0][0]);
}

}  // namespace

// Four rows of the same kind of question: no server, a dead one, one with an unusable interface,
// and one of an rpc area.
TEST(ServerLiveness, DeadServersAreRetiredAndNothingIsRunForBadValues) {
  ScratchArea a;
  rtest::RemoteState state;
  DebugLines lines(1);
  // Without a registered server there is nothing to ask, so the answer is no and nothing is
  // logged.
  EXPECT_FALSE(server::check_if_running(4, a.area));
  EXPECT_TRUE(lines.lines.empty());

  register_row(a.area, 4, "127.0.0.1", std::stoi(zvtest::candidate_port()));
  EXPECT_FALSE(server::check_if_running(4, a.area));
  EXPECT_TRUE(lines.all().find(" not responding, removing record") != std::string::npos)
      << lines.all();
  // The dead server's row stays in the registry under a state naming the check, so later lookups
  // do not take it for a running one.
  EXPECT_EQ(state_of(a.area, 4), "defunct server:check-if-running");

  const fs::path sentinel = a.dir / "SENTINEL";
  // The interface holds a second shell command. If it ever reached a shell, the sentinel file
  // would appear; the check must answer no without running it.
  register_row(a.area, 5, "127.0.0.1;touch " + sentinel.string(), 5000);
  EXPECT_FALSE(server::check_if_running(5, a.area));
  EXPECT_FALSE(fs::exists(sentinel));

  register_row(a.area, 6, "127.0.0.1", 1);
  // For an rpc area the registered row is enough. No server was started on port 1, yet the answer
  // is yes and the row stays running, unlike the row of run 4 above.
  a.area.transport = "rpc";
  EXPECT_TRUE(server::check_if_running(6, a.area));
  EXPECT_EQ(state_of(a.area, 6), "running");
}
