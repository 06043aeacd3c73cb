/*
 * Follows server records from the claim of a run, through the race between competing processes, to
 * retirement, purge, lookup and start. The records live in the servers table, where state, age,
 * run id and process decide what happens to a row. Ages are planted against SQLite's clock, and
 * checks at an exact limit run inside within_one_second, while pauses of the code under test go to
 * a fake clock that records them. Hooks and command arguments are global to the program, so tests
 * that set them clear them again.
 */
#include "stores/servers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "common/args.hpp"
#include "common/tests/debug_lines.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/machine.hpp"
#include "platform/seam.hpp"
#include "stores/identity.hpp"
#include "stores/synchash.hpp"

using storetest::MonitorArea;
using zv::sqlite::to_text;

namespace {

// A row of another process (unless pid and host are given), `age` seconds
// old; a row of this host names this machine unless another is given.
std::int64_t add_row(db::Connection& c, int run_id, const std::string& state, int age,
                     std::int64_t port = -1, std::int64_t pid = 1,
                     const std::string& host = "elsewhere",
                     std::optional<std::string> machine = std::nullopt) {
  // A row of this host gets this machine's id so that its pid can be checked against live
  // processes; a row of another host gets an empty one.
  if (!machine) machine = host == stores::host_name() ? zv::machine_id() : "";
  c.run(
      "INSERT INTO servers (pid,interface,hostname,port,pubport,start_time,priority,state,"
      "zv_version,heartbeat,transport,run_id,machine) VALUES (?,'-1',?,?,-1,"
      "CAST(strftime('%s','now') AS INTEGER) - ?,0,?,'v',-1,'http',?,?);",
      {pid, host, port, std::int64_t(age), state, std::int64_t(run_id), *machine});
  return c.last_insert_rowid();
}

std::string states(db::Connection& c) {
  std::string out;
  for (const auto& r : c.query("SELECT id,state FROM servers ORDER BY id;"))
    out += to_text(r[0]) + ":" + to_text(r[1]) + " ";
  return out;
}

std::int64_t me() { return ::getpid(); }

}  // namespace

TEST(ServerRace, FourFreshAvailableRowsRefuseANewcomer) {
  MonitorArea a;
  auto& c = a.mdb();
  zv::clock::ScopedFake clock;
  auto seen = storetest::within_one_second(c, [&] {
    c.run("DELETE FROM servers;");
    for (int age : {0, 5, 10, 29}) add_row(c, 7, "available", age);
    auto won = tasks::server_lock_slot(c, 7, a.area);
    return std::pair(won.has_value(), c.query("SELECT count(*) FROM servers;")[0][0]);
  });
  EXPECT_FALSE(seen.first);
  EXPECT_EQ(seen.second, zv::sqlite::Cell(std::int64_t(4)));

  // 30 is already too old to count: 0, 5 and 10 remain, giving 3. The clock must not tick in
  // between, or the 29 of the first half would become 30 and leave room for the newcomer.
  auto counted = storetest::within_one_second(c, [&] {
    c.run("DELETE FROM servers;");
    for (int age : {0, 5, 10, 30}) add_row(c, 7, "available", age);
    return tasks::num_in_available_state(c, 7);
  });
  EXPECT_EQ(counted, 3);
}

TEST(ServerRace, CleanOutRetiresAvailableRowsOlderThanFiftySeconds) {
  MonitorArea a;
  auto& c = a.mdb();
  auto seen = storetest::within_one_second(c, [&] {
    c.run("DELETE FROM servers;");
    add_row(c, 7, "available", 50);
    add_row(c, 7, "available", 51);
    add_row(c, 7, "running", 500);
    add_row(c, 8, "dbprep", 500);
    // The text is appended to defunct as the reason. Row 1 at 50 seconds stays and row 2 at 51 is
    // retired; the running row and the row of run 8 are not touched, though 500 seconds old.
    tasks::server_clean_out_old_records_for_run_id(c, 7, " tasks:server-lock-slot");
    return states(c);
  });
  EXPECT_EQ(seen, "1:available 2:defunct tasks:server-lock-slot 3:running 4:dbprep ");
}

TEST(ServerRace, AnOlderRunningRowMakesTheNewcomerLose) {
  MonitorArea a;
  auto& c = a.mdb();
  zv::clock::ScopedFake clock;
  add_row(c, 7, "running", 20);
  // The newcomer registers its own row, pauses once and then compares, so the loser leaves an
  // available row with port -1 behind.
  EXPECT_FALSE(tasks::server_lock_slot(c, 7, a.area));
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_LT(clock.sleeps()[0], 1.5);
  auto mine =
      c.query("SELECT state,port,interface,transport,zv_version FROM servers WHERE pid=?;", {me()});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(to_text(mine[0][0]), "available");
  EXPECT_EQ(to_text(mine[0][1]), "-1");
  EXPECT_EQ(to_text(mine[0][2]), "-1");
  EXPECT_EQ(to_text(mine[0][3]), "http");
  EXPECT_EQ(to_text(mine[0][4]), common::version_signature());
  EXPECT_FALSE(tasks::server_am_i_the_server(c, 99));
}

TEST(ServerRace, OfFiveProcessesStartedTogetherExactlyOneWins) {
  MonitorArea a;
  a.mdb();
  const std::string path = a.monitor_db();
  // A writer holds the file while the five start, so that all of them have
  // counted the competitors before any registers, as processes started at
  // the same moment do. It is a process of its own: SQLite's lock records do
  // not survive a fork of a process that holds a lock.
  int ready[2];
  // The pipe reports that the lock is held: the holder writes its byte after BEGIN IMMEDIATE, and
  // the parent starts the five once it has read it.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  // The child leaves through _exit, which skips the destructors and exit handlers it inherited, so
  // it does not tear down the fixture the parent still uses.
  if (holder == 0) {
    ::close(ready[0]);
    auto c = db::Connection::open(path);
    // BEGIN IMMEDIATE takes the write lock at once and still lets others read, which is what
    // allows the count but holds back the registration.
    c->exec("BEGIN IMMEDIATE;");
    ssize_t n = ::write(ready[1], "x", 1);
    (void)n;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    c->exec("ROLLBACK;");
    ::_exit(0);
  }
  ::close(ready[1]);
  char ch;
  ASSERT_EQ(::read(ready[0], &ch, 1), 1);
  ::close(ready[0]);
  // 10 stands for won and 20 for lost, so a child that crashes fits neither count and breaks the
  // total of 1 + 4.
  auto statuses = zvtest::run_together(5, [&](int) {
    zv::clock::ScopedFake clock;
    auto c = db::Connection::open(path);
    c->busy_timeout(tasks::monitor_busy_timeout_ms);
    return tasks::server_lock_slot(*c, 3, a.area) ? 10 : 20;
  });
  int st = 0;
  ::waitpid(holder, &st, 0);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 10), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 20), 4);
  // Winning changes no state: winner and losers alike keep an available row, so the winner is told
  // by comparing rows, not by a mark.
  EXPECT_EQ(
      dbtest::sqlite3_cmd(path, "select state,count(*) from servers where run_id=3 group by state"),
      "available|5");
}

// What counts as a server of the run running or starting: the claim by
// its age alone, the rows of this host only while their process lives.
TEST(ServerClaim, PresenceOfTheRunsServer) {
  MonitorArea a;
  auto& c = a.mdb();
  const std::string here = stores::host_name();
  // A pid that is surely gone: a child reaped at once.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    const char* state;
    int age;
    std::int64_t pid;
    std::string host;
    tasks::server_presence want;
    std::optional<std::string> machine = std::nullopt;
  };
  using P = tasks::server_presence;
  // Launching and available rows no longer count at 30 seconds, nor dbprep at 60, though it does
  // at 59. A running row still counts at 900 seconds, but needs a live pid when both host and
  // machine are this one's.
  const Case cases[] = {
      {"launching", 0, gone, here, P::starting},  // the claimer may have ended
      {"launching", 30, me(), here, P::none},     // aged out
      {"available", 5, me(), here, P::starting},
      {"available", 5, gone, here, P::none},
      {"available", 30, me(), here, P::none},
      {"dbprep", 59, me(), here, P::starting},
      {"dbprep", 60, me(), here, P::none},
      {"running", 900, me(), here, P::running},
      {"running", 900, gone, here, P::none},
      {"running", 900, gone, "elsewhere", P::running},  // another host's: not checked
      // This host's name on another boot or PID namespace, or a row of an
      // older writer without its machine: the pid is not checked either.
      {"running", 900, gone, here, P::running, "another-boot:1"},
      {"running", 900, gone, here, P::running, ""},
      {"shutting-down", 0, me(), here, P::none},
      {"defunct x", 0, me(), here, P::none},
  };
  for (const auto& k : cases) {
    auto seen = storetest::within_one_second(c, [&] {
      c.run("DELETE FROM servers;");
      add_row(c, 7, k.state, k.age, -1, k.pid, k.host, k.machine);
      return tasks::server_presence_of(c, 7);
    });
    EXPECT_EQ(seen, k.want) << k.state << " " << k.age << " " << k.pid << " " << k.host;
  }
}

// One claim while the run has none; the server this process then plays
// takes the claim over at once, so that the run keeps one row.
TEST(ServerClaim, OneClaimAndTheServerTakesItOver) {
  MonitorArea a;
  auto& c = a.mdb();
  zv::clock::ScopedFake clock;
  const auto claim = tasks::server_claim_start(c, 7, a.area);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(tasks::server_claim_start(c, 7, a.area));
  EXPECT_TRUE(tasks::server_claim_start(c, 8, a.area)) << "another run claims its own";
  // A rival server registered after the claim defers to it.
  const std::int64_t rival = add_row(c, 7, "available", 0, -1, 1, "elsewhere");
  // The id returned is that of the claim, so its row was turned into the server's row and no
  // second one was added; the rival's later row does not win.
  EXPECT_EQ(tasks::server_lock_slot(c, 7, a.area), claim);
  EXPECT_TRUE(clock.sleeps().empty()) << "decided without the race's pause";
  const auto mine = c.query("SELECT id,state,pid FROM servers WHERE run_id=7 AND id<>?;", {rival});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(to_text(mine[0][1]), "available");
  EXPECT_EQ(mine[0][2], zv::sqlite::Cell(me()));
}

TEST(ServerRace, AmongRowsOfOneSecondTheLowestIdWins) {
  MonitorArea a;
  auto& c = a.mdb();
  const std::string host = stores::host_name();
  // One fixed start_time makes the rows tie, leaving the id to decide; giving the ids by hand lets
  // both outcomes be played from this process.
  auto add = [&](std::int64_t id, std::int64_t pid) {
    c.run(
        "INSERT INTO servers (id,pid,hostname,start_time,state,run_id,machine) "
        "VALUES (?,?,?,1000,'available',5,?);",
        {id, pid, host, zv::machine_id()});
  };
  add(8, me());
  add(9, 1);
  EXPECT_EQ(tasks::server_am_i_the_server(c, 5), 8);
  c.run("DELETE FROM servers;");
  add(8, 1);
  add(9, me());
  EXPECT_FALSE(tasks::server_am_i_the_server(c, 5));
  // Every process answers alike: the other process, pid 1, sees itself win.
  auto vying = tasks::server_get_servers_vying_for_run_id(c, 5);
  ASSERT_EQ(vying.rows.size(), 2u);
  EXPECT_EQ(vying.rows[0][0], zv::Value(8));
  EXPECT_EQ(vying.header.front(), "id");
  EXPECT_EQ(vying.header.back(), "start_time");
}

TEST(ServerRetire, PurgesRemoveOnlyOldDeadRowsAfterADeletedRecord) {
  MonitorArea a;
  auto& c = a.mdb();
  auto seen = storetest::within_one_second(c, [&] {
    c.run("DELETE FROM servers;");
    add_row(c, 1, "collision", 2628001);      // 1: purged, not live
    add_row(c, 1, "collision", 2627999, 80);  // 2: stays
    add_row(c, 1, "running", 2700000);        // 3: live, stays
    add_row(c, 1, "defunct x", 601);          // 4: purged, port -1
    add_row(c, 1, "defunct x", 599);          // 5: stays
    add_row(c, 1, "defunct x", 700, 81);      // 6: has a port, stays
    auto target = add_row(c, 1, "running", 5);
    // Marks row 7 as defunct and purges old rows in the same call. The limits lie between 2627999
    // and 2628001 seconds for dead rows in general and between 599 and 601 for defunct ones
    // without a port; row 7 stays because it is 5 seconds old.
    tasks::server_delete_record(c, target, " done");
    return states(c);
  });
  EXPECT_EQ(seen, "2:collision 3:running 5:defunct x 6:defunct x 7:defunct done ");
}

TEST(ServerRetire, RetiringProceduresTouchOnlyTheirRows) {
  MonitorArea a;
  auto& c = a.mdb();
  add_row(c, 4, "running", 1, 900);
  add_row(c, 4, "running", 1, 901);
  add_row(c, 4, "available", 1, 902, me(), stores::host_name());
  add_row(c, 5, "running", 1, 903);
  // Rows 1 and 2 differ in the port alone, so 901 picks the second; the interface matches because
  // add_row writes '-1'.
  tasks::server_force_clean_run_record(c, 4, "-1", 901, " client");
  EXPECT_EQ(states(c), "1:running 2:defunct client 3:available 4:running ");
  // Row 3 is the one carrying this process's pid and host. The next call then finds row 1 as the
  // last running row of run 4, and the reasons written earlier stay.
  tasks::server_delete_records_for_this_pid(c, " mine");
  tasks::server_force_clean_running_records_for_run_id(c, 4, " all");
  EXPECT_EQ(states(c), "1:defunct all 2:defunct client 3:defunct mine 4:running ");
}

TEST(ServerList, AllServersListsEveryStateButDefunct) {
  MonitorArea a;
  auto& c = a.mdb();
  for (const char* s : {"collision", "killed", "defunct gone", "running"}) add_row(c, 2, s, 10);
  auto seen = storetest::within_one_second(c, [&] {
    auto now =
        std::get<std::int64_t>(c.query("SELECT CAST(strftime('%s','now') AS INTEGER);")[0][0]);
    return std::pair(tasks::get_all_servers(c), now);
  });
  ASSERT_EQ(seen.first.size(), 3u);
  EXPECT_EQ(seen.first[0].state, "collision");
  EXPECT_EQ(seen.first[1].state, "killed");
  EXPECT_EQ(seen.first[2].state, "running");
  // The rows carry heartbeat -1, and last_update is now minus heartbeat: with now at 1000 that is
  // 1000 - (-1) = 1001.
  EXPECT_EQ(seen.first[0].last_update, seen.second + 1);
  EXPECT_EQ(tasks::get_server_records(c, 2).front().state, "running");
  EXPECT_EQ(tasks::num_servers_non_zero_running(c), 1);
  EXPECT_EQ(seen.first[0].to_value().size(), 13u);
}

TEST(ServerPort, PortOptionWinsElseADrawNoRowHolds) {
  MonitorArea a;
  auto& c = a.mdb();
  add_row(c, 1, "running", 1, 5000);
  args::set_arg("-port", "5000");
  // A numeric option is taken as it stands, even though a row already holds 5000; abc is no number
  // and leads to a draw.
  EXPECT_EQ(tasks::server_get_next_port(c), 5000);
  args::set_arg("-port", "abc");
  std::set<std::int64_t> held;
  // Half of the 34000 ports from 30000 to 63999 are held, by defunct rows too. A draw that ignored
  // the table would pass all 20 rounds about once in a million, 0.5 to the power of 20.
  for (int p = 30000; p < 63999; p += 2) held.insert(p);  // every even port
  {
    zv::sqlite::Transaction tx(c);
    for (auto p : held) add_row(c, 1, "defunct", 1, p);
    tx.commit();
  }
  for (int i = 0; i < 20; ++i) {
    int p = tasks::server_get_next_port(c);
    EXPECT_GE(p, 30000);
    EXPECT_LE(p, 63999);
    EXPECT_FALSE(held.count(p)) << p;
  }
  args::clear_arg_hash();
}

TEST(ServerLookup, FailingDatabaseRetriesEveryTenSecondsThenGivesUp) {
  MonitorArea a;
  auto& c = a.mdb();
  c.run("DROP TABLE servers;");
  zv::clock::ScopedFake clock;
  {
    DebugLines log(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tasks::get_server(c, 3, 0));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(clock.slept(), 0);
    ASSERT_EQ(log.lines.size(), 4u) << log.all();
    EXPECT_EQ(log.lines[0], "WARNING: tasks:get-server db access error.");
    EXPECT_EQ(log.lines[2], " for run 3");
    EXPECT_EQ(log.lines[3],
              "10 tries of tasks:get-server all crashed and burned. Giving up and returning "
              "\"no server found\"");
  }
  DebugLines quiet(1);
  testing::internal::CaptureStderr();
  // The last argument is the number of retries: 0 tried once without a pause, 2 adds two pauses of
  // 10 seconds.
  EXPECT_FALSE(tasks::get_server(c, 3, 2));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 10}));
}

TEST(ServerLookup, GetServerGivesTheNewestRunningRow) {
  MonitorArea a;
  auto& c = a.mdb();
  add_row(c, 3, "running", 100, 7001);
  auto newest = add_row(c, 3, "running", 10, 7002);
  add_row(c, 3, "dbprep", 1, 7003);
  tasks::server_set_interface_port(c, newest, "127.0.0.1", 7777);
  auto h = tasks::get_server(c, 3);
  ASSERT_TRUE(h);
  EXPECT_EQ(tasks::hostinfo_get_id(*h), newest);
  EXPECT_EQ(tasks::hostinfo_get_interface(*h), "127.0.0.1");
  EXPECT_EQ(tasks::hostinfo_get_port(*h), 7777);
  EXPECT_EQ(tasks::hostinfo::from_value(h->to_value()), *h);
  EXPECT_EQ(tasks::server_running(c, 3), newest);
  // The dbprep row was inserted right after newest, hence newest + 1. It is the youngest, but
  // get_server and server_running pass it over because it is not running yet.
  EXPECT_EQ(tasks::server_running_or_starting(c, 3), newest + 1);
  EXPECT_FALSE(tasks::get_server(c, 4));
}

TEST(ServerStart, StartsOnlyWhileNoServerRunsAndStopsOnceOneIsFound) {
  MonitorArea a;
  a.mdb();
  zv::clock::ScopedFake clock;
  int starts = 0;
  tasks::set_kind_run([&](int, const zelvar::area&) { ++starts; });
  tasks::start_and_wait_for_server(a.conn, 3, 0, a.area);
  EXPECT_EQ(starts, 0);

  auto id = add_row(*a.conn.db, 3, "running", 1);
  tasks::start_and_wait_for_server(a.conn, 3, 5, a.area);
  EXPECT_EQ(starts, 0);
  a.conn.db->run("DELETE FROM servers WHERE id=?;", {id});

  // The second start brings up the running row, so the wait ends after 2 of its 10 tries.
  tasks::set_kind_run([&](int run_id, const zelvar::area&) {
    if (++starts == 2) add_row(*a.conn.db, run_id, "running", 0);
  });
  DebugLines log(1);
  tasks::start_and_wait_for_server(a.conn, 3, 10, a.area);
  EXPECT_EQ(starts, 2);
  // The hook holds references to locals of this test and must not outlive it.
  tasks::set_kind_run(nullptr);
  EXPECT_EQ(starts, 2);
}

// Seams without a default, used before a program's wiring installed them,
// end the program with an error that names them, not with a wait for a
// server nothing starts or a reply nothing sends.
TEST(Seams, UsedBeforeTheWiringTheyEndNamingThemselves) {
  MonitorArea a;
  a.mdb();
  zv::clock::ScopedFake clock;
  tasks::set_kind_run(nullptr);
  synchash::set_synchash_get_fn(nullptr);
  synchash::ClientTable client;
  const std::vector<std::pair<std::string, std::function<void()>>> uses{
      {"tasks::set_kind_run", [&] { tasks::start_and_wait_for_server(a.conn, 9, 3, a.area); }},
      {"synchash::set_synchash_get_fn",
       [&] {
         synchash::client_get(a.area, zv::Value::symbol("db:get-runs"), zv::Value(1), zv::Value(0),
                              client, zv::Value(1), {});
       }},
  };
  for (const auto& [seam, use] : uses) {
    testing::internal::CaptureStderr();
    // Stays empty if nothing is thrown, so a use that merely returns fails the comparison.
    std::string message;
    try {
      use();
    } catch (const zv::Fatal& f) {
      message = f.what();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, zv::seam_missing_message(seam)) << seam;
    EXPECT_NE(printed.find("ERROR: " + seam + " is used before it is installed"), std::string::npos)
        << printed;
  }
}

TEST(ServerStart, NeedServerOnlyForYes) {
  MonitorArea a;
  EXPECT_FALSE(tasks::need_server(1, a.area));
  // Each pass overwrites the same key. The comparison is exact: neither a capital nor a trailing
  // space is forgiven, and the unset key above counts as no.
  for (auto [v, want] : {std::pair("yes", true), {"no", false}, {"Yes", false}, {"yes ", false}}) {
    a.area.configdat->set("server", "required", std::string(v));
    EXPECT_EQ(tasks::need_server(1, a.area), want) << v;
  }
}
