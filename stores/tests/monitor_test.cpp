/*
 * Covers where the monitor database lies, how it is opened and how long a journal beside it is
 * waited for. Opening picks a directory from the settings, creates or completes the tables and
 * keeps the pair per area in db::task_db, so later opens return the same connection until close_db
 * drops it. Tests that need the set-up to run again must therefore close first or start from an
 * area not yet opened. The failure tests provoke real file system errors, while the clock is
 * replaced so that pauses can be counted without being spent.
 */
#include "stores/monitor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/tests/debug_lines.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"

namespace fs = std::filesystem;
using storetest::MonitorArea;

namespace {

std::string columns(db::Connection& c, const std::string& table) {
  std::string out;
  for (const auto& r : c.query("PRAGMA table_info(" + table + ");"))
    out += zv::sqlite::to_text(r[1]) + ":" + zv::sqlite::to_text(r[2]) + " ";
  return out;
}

}  // namespace

TEST(MonitorPath, MonitordirWinsOverDbdirWhichWinsOverLinktree) {
  MonitorArea a;
  struct Case {
    bool monitordir, dbdir;
    // Relative to the area's directory. Linktree is set in all three rounds, so the first two
    // prove precedence, and the last shows that .db is appended to it.
    std::string expect;
  } cases[] = {{true, true, "mon/a/b"}, {false, true, "dbd"}, {false, false, "lt/.db"}};
  for (const auto& c : cases) {
    // A new table each round, so that a monitordir or dbdir from the round before cannot decide
    // this one.
    a.area.configdat = std::make_shared<configf::ConfigTable>();
    a.area.configdat->set("setup", "linktree", (a.dir / "lt").string());
    if (c.monitordir) a.area.configdat->set("setup", "monitordir", (a.dir / "mon/a/b").string());
    if (c.dbdir) a.area.configdat->set("setup", "dbdir", (a.dir / "dbd").string());
    EXPECT_EQ(tasks::get_task_db_path(a.area), (a.dir / c.expect).string());
    // Nothing created these directories beforehand: looking up the path makes them, nested levels
    // such as mon/a/b included.
    EXPECT_TRUE(fs::is_directory(a.dir / c.expect)) << c.expect;
  }
}

TEST(MonitorPath, UncreatableOrMissingDirectoryEndsTheProcess) {
  MonitorArea a;
  // A plain file as parent makes creating the directory fail even for root, whom permission bits
  // would not stop.
  zvtest::write_file(a.dir / "plain", "x");
  a.area.configdat->set("setup", "monitordir", (a.dir / "plain/sub").string());
  zv::clock::ScopedFake clock;
  // Catches the end of the process and hands back its status and error text, so the test can go
  // on.
  auto r = zvtest::catch_fatal([&] { tasks::open_db(a.area); });
  EXPECT_TRUE(r.thrown);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: Couldn't create path to " + (a.dir / "plain/sub").string()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(clock.slept(), 0);  // not retried

  // An empty configuration has none of the three settings, so the path lookup itself must end the
  // process.
  a.area.configdat = std::make_shared<configf::ConfigTable>();
  auto none = zvtest::catch_fatal([&] { tasks::get_task_db_path(a.area); });
  EXPECT_TRUE(none.thrown);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("ERROR: Couldn't create path to the monitor database: none of [setup] "
                          "monitordir, dbdir and linktree is set"),
            std::string::npos)
      << none.err;
  EXPECT_FALSE(fs::exists(a.dir / "#f"));
  EXPECT_TRUE(db::task_db.get().empty());
}

// A registry made by an older version gets the machine column; its rows
// stay as they were.
TEST(MonitorOpen, AnOlderRegistryGetsTheMachineColumn) {
  MonitorArea a;
  fs::create_directories(a.dbdir());
  {
    // This connection ends with the block, so the old registry is complete on disk before the area
    // opens it.
    auto old = db::Connection::open(a.monitor_db());
    old->exec(
        "CREATE TABLE servers (id INTEGER PRIMARY KEY, pid INTEGER, interface TEXT, hostname "
        "TEXT, port INTEGER, pubport INTEGER, start_time TIMESTAMP, priority INTEGER, state TEXT, "
        "zv_version TEXT, heartbeat TIMESTAMP, transport TEXT, run_id INTEGER);"
        "INSERT INTO servers (id,pid,hostname,state,run_id) VALUES (3,42,'h','running',1);");
  }
  auto& c = a.mdb();
  // The new column stands last, after run_id, where SQLite puts a column added to an existing
  // table.
  EXPECT_NE(columns(c, "servers").find("run_id:INTEGER machine:TEXT "), std::string::npos);
  // The old row survives with its values, and its machine is NULL rather than an empty text.
  EXPECT_EQ(c.query("SELECT pid,state,machine IS NULL FROM servers WHERE id=3;"),
            (std::vector<zv::sqlite::Row>{{std::int64_t(42), std::string("running"), std::int64_t(1)}}));
}

// A registry that has its tables and the machine column but lacks an index
// (made before the indexes were) still gets them: the check that lets an
// opening skip the set-up asks for every piece.
TEST(MonitorOpen, ARegistryWithoutItsIndexesGetsThem) {
  // Each index is dropped alone: a check that asked for just one of them would pass in one round
  // and fail in the other.
  for (const std::string dropped : {"servers_run_state", "servers_start_time"}) {
    MonitorArea a;
    tasks::open_db(a.area);
    // Without this the pair would still be kept, and mdb() would return it without looking at the
    // file again.
    tasks::close_db(a.area);
    db::Connection::open(a.monitor_db())->exec("DROP INDEX " + dropped + ";");
    auto& c = a.mdb();
    const auto rows = c.query(
        "SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN "
        "('servers_run_state','servers_start_time');");
    // Two means that the dropped index is back and the other is still there.
    EXPECT_EQ(zv::sqlite::to_text(rows[0][0]), "2") << dropped;
  }
}

TEST(MonitorOpen, CreatesTheThreeTablesOnceAndCachesThePair) {
  MonitorArea a;
  db::dbdat d = tasks::open_db(a.area);
  ASSERT_TRUE(d);
  EXPECT_EQ(d.path, a.monitor_db());
  EXPECT_EQ(columns(*d.db, "monitors"),
            "id:INTEGER pid:INTEGER start_time:TIMESTAMP last_update:TIMESTAMP hostname:TEXT "
            "username:TEXT ");
  EXPECT_EQ(columns(*d.db, "servers"),
            "id:INTEGER pid:INTEGER interface:TEXT hostname:TEXT port:INTEGER pubport:INTEGER "
            "start_time:TIMESTAMP priority:INTEGER state:TEXT zv_version:TEXT "
            "heartbeat:TIMESTAMP transport:TEXT run_id:INTEGER machine:TEXT ");
  EXPECT_EQ(columns(*d.db, "clients"),
            "id:INTEGER server_id:INTEGER pid:INTEGER hostname:TEXT cmdline:TEXT "
            "login_time:TIMESTAMP logout_time:TIMESTAMP ");
  EXPECT_EQ(std::to_string(d.db->busy_timeout_ms()), "36000");

  // Kept per area: the same area gets the same pair, another area its own.
  EXPECT_EQ(tasks::open_db(a.area), d);
  // A second area in the same process has its own file and pair. Its entry in the shared store is
  // cleared by the destructor of a, which empties the whole store.
  dbtest::ScratchArea other;
  db::dbdat o = tasks::open_db(other.area);
  EXPECT_NE(o, d);
  EXPECT_EQ(o.path, other.file("monitor.db"));
  EXPECT_TRUE(fs::exists(other.file("monitor.db")));
}

TEST(MonitorOpen, ThreadsOpeningAtOnceShareOneConnection) {
  MonitorArea a;
  // Sized before the threads start, so each writes its own element and the vector is not
  // reallocated; the joins below make the results readable here.
  std::vector<db::dbdat> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = tasks::open_db(a.area); });
  for (auto& t : threads) t.join();
  // Equal pairs mean that one opening served all eight; had each thread opened its own, the
  // connections would differ.
  for (const auto& d : seen) EXPECT_EQ(d, seen[0]);
  EXPECT_TRUE(seen[0]);
}

TEST(MonitorOpen, NoAccessToTopOrMonitorDirGivesInMemoryTables) {
  MonitorArea a;
  // Mode 0111 below lets this directory be entered but neither listed nor written, and 0555
  // forbids creating entries in the top directory, so both access checks fail.
  const fs::path mon = a.dir / "mon";
  a.area.configdat->set("setup", "monitordir", mon.string());
  fs::create_directories(mon);
  ::chmod(a.dir.c_str(), 0555);
  ::chmod(mon.c_str(), 0111);
  // The child reports by its status: after dropping privileges it may not
  // write into the test's directories.
  auto r = zvtest::run_in_child([&]() -> int {
    // Must come first in the child, because root would pass the permission bits and open the real
    // file.
    storetest::drop_to_nobody();
    db::dbdat d = tasks::open_db(a.area);
    if (!d) return 10;
    if (d.db->path() != ":memory:") return 11;
    // The tables are monitors, servers and clients, so the in-memory database has the full set.
    if (d.db->query("SELECT name FROM sqlite_master WHERE type='table';").size() != 3) return 12;
    // Falling back also turns writing off for the area. That happens in the child, so the parent's
    // own state is untouched.
    if (common::db_write_allowed(&a.area)) return 13;
    // The in-memory pair is kept like an ordinary one; a second, separate memory database would
    // not share its rows.
    if (tasks::open_db(a.area) != d) return 14;
    return 0;
  });
  ::chmod(mon.c_str(), 0755);
  ::chmod(a.dir.c_str(), 0700);
  // Checked after the modes are restored, so that the directories can be searched here and removed
  // later. Codes 10 to 14 tell which of the child's checks failed.
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(mon / "monitor.db"));
}

TEST(MonitorOpen, EveryAttemptFailingGivesAnEmptyPairAfterFourPauses) {
  MonitorArea a;
  fs::create_directories(a.monitor_db());  // a directory where the file belongs
  zv::clock::ScopedFake clock;
  DebugLines log(1);
  testing::internal::CaptureStderr();
  db::dbdat d = tasks::open_db(a.area);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(d);
  // A failed opening is not kept, so a later call would try again instead of returning the empty
  // pair.
  EXPECT_TRUE(db::task_db.get().empty());
  // Five attempts with a one-second pause between them make four pauses; none follows the last.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1, 1, 1, 1}));
  int blocks = 0;
  // Adds one for each line that begins with " message: ", as rfind from position 0 can match only
  // there; five lines stand for five attempts.
  for (const auto& l : log.lines) blocks += l.rfind(" message: ", 0) == 0;
  EXPECT_EQ(blocks, 5) << log.all();
}

TEST(WaitOnJournal, NoJournalReturnsAtOnce) {
  zvtest::TempDir t;
  zv::clock::ScopedFake clock;
  EXPECT_TRUE(tasks::wait_on_journal(t / "x.db", 10, true, "waiting"));
  EXPECT_EQ(clock.slept(), 0);
}

TEST(WaitOnJournal, AJournalThatStaysGivesFalseAndIsRemovedOnRequest) {
  zvtest::TempDir t;
  const std::string db = t / "x.db";
  zvtest::write_file(db + "-journal", "j");
  {
    zv::clock::ScopedFake clock;
    // By default the journal is left alone: the call waits its ten seconds and reports false.
    EXPECT_FALSE(tasks::wait_on_journal(db, 10));
    EXPECT_NEAR(clock.slept(), 10, 1e-6);
    EXPECT_TRUE(fs::exists(db + "-journal"));
  }
  zv::clock::ScopedFake clock;
  // False although the journal is now removed: the result tells whether it went away by itself in
  // time, not whether it is gone.
  EXPECT_FALSE(tasks::wait_on_journal(db, 0, true));
  EXPECT_EQ(clock.slept(), 0);
  EXPECT_FALSE(fs::exists(db + "-journal"));
}

TEST(WaitOnJournal, AJournalThatGoesEndsTheWaitWithinHundredthsOfASecond) {
  zvtest::TempDir t;
  const std::string db = t / "x.db";
  zvtest::write_file(db + "-journal", "j");
  // The writer beside ends its commit during the third look's pause.
  double now = 1.7e9, slept = 0;
  int pauses = 0;
  // The hooks refer to local variables, so the clock is reset as soon as the call returns, before
  // they go out of scope.
  zv::clock::set_hooks({[&] { return now; },
                        [&](double s) {
                          now += s;
                          slept += s;
                          if (++pauses == 3) fs::remove(db + "-journal");
                        }});
  const bool gone = tasks::wait_on_journal(db, 10);
  zv::clock::reset();
  EXPECT_TRUE(gone);
  // Removal happens in the third pause and the next look ends the wait: three pauses of 0.01 s.
  EXPECT_NEAR(slept, 0.03, 1e-9);
}

TEST(WaitOnJournal, ALinkedJournalIsNeitherFollowedNorRemoved) {
  zvtest::TempDir t;
  const std::string db = t / "x.db";
  zvtest::write_file(t / "target", "keep");
  fs::create_directory(t / "dirtarget");
  zvtest::write_file(t / "dirtarget/inner", "keep");
  for (const char* target : {"target", "dirtarget"}) {
    // Takes away the link of the round before, not its target; in the first round there is nothing
    // to remove, which is no error.
    fs::remove(db + "-journal");
    fs::create_symlink(t / target, db + "-journal");
    zv::clock::ScopedFake clock;
    // A link counts as a journal that stays, so the wait ends in false, and the removal asked for
    // is not carried out on it.
    EXPECT_FALSE(tasks::wait_on_journal(db, 2, true));
    EXPECT_TRUE(fs::is_symlink(db + "-journal"));
  }
  EXPECT_EQ(zvtest::read_file(t / "target"), "keep");
  EXPECT_EQ(zvtest::read_file(t / "dirtarget/inner"), "keep");
}

TEST(WaitOnJournal, WaitingMessageEveryThirtyCounts) {
  zvtest::TempDir t;
  const std::string db = t / "x.db";
  zvtest::write_file(db + "-journal", "j");
  zv::clock::ScopedFake clock;
  DebugLines log(1);
  EXPECT_FALSE(tasks::wait_on_journal(db, 1200, false, "still waiting"));
  EXPECT_NEAR(clock.slept(), 1200, 1e-3);
  // From 1200 down to 30 in steps of 30 there are 40 counts, and 0 is the forty-first.
  EXPECT_EQ(log.lines.size(), 41u);  // counts 1200, 1170, ... 30, 0
  for (const auto& l : log.lines) EXPECT_EQ(l, "still waiting");
}

TEST(MonitorOpen, CloseDbClosesAndForgetsThePairAndTheNextOpenMakesANewOne) {
  MonitorArea a;
  db::dbdat d = tasks::open_db(a.area);
  ASSERT_TRUE(d);
  tasks::close_db(a.area);
  // d still shares ownership of the connection, so it can be asked after the store has let go of
  // it.
  EXPECT_FALSE(d.db->is_open());
  EXPECT_TRUE(db::task_db.get().empty());
  tasks::close_db(a.area);  // nothing kept: nothing happens
  db::dbdat again = tasks::open_db(a.area);
  ASSERT_TRUE(again);
  // As d keeps the old object alive, its address cannot be reused, and unequal pointers prove a
  // new connection.
  EXPECT_NE(again.db, d.db);
  EXPECT_TRUE(again.db->is_open());
  tasks::close_db(a.area);
}
