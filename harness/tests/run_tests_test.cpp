// zelvar -runtests, -lock and -unlock on small run areas: real runs through
// the local launcher, with the databases read back by the sqlite3 command.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sqlite.hpp"
#include "testing/support.hpp"

using zvtest::CommandResult;
using zvtest::shell_quote;

namespace {

// A run area in a temporary directory: keys SYSTEM and RELEASE, no server,
// launches that do not wait, and tests added one by one.
struct Area {
  zvtest::TempDir dir;
  std::string top = dir / "area";

  explicit Area(const std::string& setup = "", const std::string& more = "") {
    zvtest::write_file(top + "/zelvar.config", "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree " +
                                                   top + "/links\nlaunchwait no\n" + setup +
                                                   "\n[server]\nrequired no\n\n" +
                                                   "[jobtools]\nlauncher nohup\n\n[disks]\ndisk0 " +
                                                   top + "/runs\n\n" + more);
    zvtest::write_file(top + "/runconfigs.config", "[a/b]\nGREETING hi\n");
    std::filesystem::create_directories(top + "/runs");
  }
  void test(const std::string& name, const std::string& testconfig) {
    zvtest::write_file(top + "/tests/" + name + "/testconfig", testconfig);
  }
  // zelvar with the arguments (shell words), from the area's top directory.
  CommandResult zelvar(const std::string& args, const std::string& input = "") {
    // Without a server: the checks read and change the run's files directly.
    std::string cmd = "cd " + shell_quote(top) +
                      " && env -u ZV_RUN_AREA_HOME -u ZV_TARGET ZV_PROGRAM_OPRELAY=/nonexistent " +
                      shell_quote(ZV_ZELVAR_EXE) + " " + args;
    if (!input.empty())
      cmd = "printf " + shell_quote(input) + " | (" + cmd + ")";
    else
      cmd += " < /dev/null";
    return zvtest::run_command(cmd);
  }
  std::string sql(const std::string& db, const std::string& query) {
    return zvtest::sqlite3(top + "/links/.db/" + db, query).out;
  }
  std::string tasks() { return sql("main.db", "SELECT state FROM tasks_queue ORDER BY id;"); }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A step that writes the time it ran at into a file of the area.
std::string stamp(const Area& a, const std::string& file) {
  return "date +%s.%N >> " + a.top + "/" + file;
}

double first_number(const std::string& text) {
  try {
    return std::stod(text);
  } catch (...) {
    return -1;
  }
}

}  // namespace

TEST(RunTests, NothingSelected) {
  Area a;
  a.test("t1", "[ezsteps]\ns1 true\n");
  CommandResult r = a.zelvar("-runtests nosuch -target a/b -runname r1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "tests search path: " + a.top + "/tests\n")) << r.out;
  EXPECT_TRUE(has(r.out, "all tests:         t1\n")) << r.out;
  EXPECT_TRUE(has(r.out, "test names:        \n")) << r.out;
  EXPECT_TRUE(has(r.out, "required tests:    \n")) << r.out;
  EXPECT_TRUE(has(r.out, "No tests to run")) << r.out;
  EXPECT_EQ(a.tasks(), "done\n");
}

// Four passes, one run; the later passes force a pre-clean and a re-run of
// stuck tests unless the command line said otherwise.
TEST(RunTests, PassesAndTaskKeys) {
  Area a;
  a.test("t1", "[ezsteps]\ns1 " + stamp(a, "t1.ran") + "\n");
  CommandResult r = a.zelvar("-runtests t1 -target a/b -runname r1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("main.db", "SELECT count(*), count(DISTINCT id) FROM runs;"), "1|1\n");
  EXPECT_EQ(a.tasks(), "done\ndone\ndone\ndone\n") << r.out;
  const std::string keys = a.sql("main.db", "SELECT params FROM tasks_queue ORDER BY id;");
  auto lines = zvtest::split_lines(keys);
  ASSERT_EQ(lines.size(), 4u) << keys;
  EXPECT_FALSE(has(lines[0], "-preclean")) << lines[0];
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(has(lines[i], "(-preclean #t)")) << lines[i];
    EXPECT_TRUE(has(lines[i], "(-rerun STUCK/DEAD,n/a,ZERO_ITEMS)")) << lines[i];
  }
  EXPECT_EQ(a.sql("1.db", "SELECT state, status FROM tests WHERE testname='t1';"),
            "COMPLETED|PASS\n");

  CommandResult given = a.zelvar("-runtests t1 -target a/b -runname r2 -rerun FAIL");
  ASSERT_EQ(given.code, 0) << given.out;
  const std::string later = a.sql("main.db", "SELECT params FROM tasks_queue WHERE id > 5;");
  EXPECT_EQ(zvtest::split_lines(later).size(), 3u) << later;
  for (const auto& l : zvtest::split_lines(later)) {
    EXPECT_TRUE(has(l, "(-rerun FAIL)")) << l;
    EXPECT_TRUE(has(l, "(-preclean #t)")) << l;
  }
}

// A run's file made in the write-ahead log goes back to the rollback
// journal at the next run once [setup] journal wal is gone. While another
// process holds it in the log, the run says so and launches nothing
// through its launcher.
TEST(RunTests, RunFileLeavesTheLogWhenTheSettingGoes) {
  Area a("journal wal\n");
  a.test("t1", "[ezsteps]\ns1 true\n");
  a.test("t2", "[ezsteps]\ns1 true\n");
  a.test("t3", "[ezsteps]\ns1 true\n");
  const std::string mode = "PRAGMA journal_mode;";
  ASSERT_EQ(a.zelvar("-runtests t1 -target a/b -runname r1").code, 0);
  ASSERT_EQ(a.sql("1.db", mode), "wal\n");

  const std::string config = zvtest::read_file(a.top + "/zelvar.config");
  const auto at = config.find("journal wal\n");
  ASSERT_NE(at, std::string::npos);
  zvtest::write_file(a.top + "/zelvar.config",
                     config.substr(0, at) + config.substr(at + std::string("journal wal\n").size()));
  CommandResult r = a.zelvar("-runtests t2 -target a/b -runname r1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("1.db", mode), "delete\n") << r.out;
  EXPECT_EQ(a.sql("main.db", mode), "delete\n");
  EXPECT_EQ(a.sql("1.db", "SELECT state, status FROM tests WHERE testname='t2';"),
            "COMPLETED|PASS\n");

  // Back in the log, and held open by this process.
  const std::string file = a.top + "/links/.db/1.db";
  auto held = zv::sqlite::Connection::open(file, false);
  held->exec("PRAGMA journal_mode = WAL;");
  held->exec("BEGIN; SELECT count(*) FROM tests;");
  CommandResult w = a.zelvar("-runtests t3 -target a/b -runname r1");
  EXPECT_TRUE(has(w.out, "WARNING: the run file " + file + " stays in the write-ahead log"))
      << w.out;
  held->exec("COMMIT;");
  EXPECT_EQ(a.sql("1.db", "SELECT state, status, comment FROM tests WHERE testname='t3';"),
            "COMPLETED|FAIL|Launch failed: the run file " + file +
                " is still in the write-ahead log, which a launcher's hosts cannot share\n")
      << w.out;
}

// a waits on "b a c": c is no test and a itself is dropped; b, not
// selected, gets a record of its own and runs before a.
TEST(RunTests, WaitonsOutsideThePattern) {
  Area a;
  a.test("a", "[requirements]\nwaiton b a c\n\n[ezsteps]\ns1 " + stamp(a, "a.start") + "\n");
  a.test("b", "[ezsteps]\ns1 sleep 1\ns2 " + stamp(a, "b.end") + "\n");
  CommandResult r = a.zelvar("-runtests a -target a/b -runname r1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: test a has unrecognised waiton testname c")) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: test a has listed itself as a waiton, please correct this!"))
      << r.out;
  EXPECT_EQ(a.sql("1.db",
                  "SELECT testname, state, status FROM tests WHERE item_path='' AND "
                  "state <> 'DELETED' ORDER BY testname;"),
            "a|COMPLETED|PASS\nb|COMPLETED|PASS\n");
  const double b_end = first_number(zvtest::read_file(a.top + "/b.end"));
  const double a_start = first_number(zvtest::read_file(a.top + "/a.start"));
  EXPECT_GT(b_end, 0);
  EXPECT_GE(a_start, b_end);
}

TEST(RunTests, WaitonCycleEndsTheRunBeforeAnyLaunch) {
  Area a;
  a.test("a", "[requirements]\nwaiton b\n\n[ezsteps]\ns1 true\n");
  a.test("b", "[requirements]\nwaiton a\n\n[ezsteps]\ns1 true\n");
  CommandResult r = a.zelvar("-runtests a -target a/b -runname r1");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: waiton cycle a -> b -> a, please correct this!")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(a.top + "/links/.db/1.db") &&
               a.sql("1.db",
                     "SELECT count(*) FROM tests WHERE state <> 'NOT_STARTED' AND "
                     "state <> 'DELETED';") != "0\n")
      << r.out;
  EXPECT_EQ(a.tasks(), "killed\n");
}

TEST(RunTests, TheWrapperInsistsOnTargetAndRunName) {
  Area a;
  a.test("t1", "[ezsteps]\ns1 true\n");
  CommandResult no_target = a.zelvar("-runtests nosuch -runname r1");
  EXPECT_EQ(no_target.code, 3);
  EXPECT_TRUE(has(no_target.out,
                  "ERROR: Missing required parameter for -runtests, you must specify the target "
                  "with -target"))
      << no_target.out;
  CommandResult no_name = a.zelvar("-runtests nosuch -target a/b");
  EXPECT_EQ(no_name.code, 3);
  EXPECT_TRUE(has(no_name.out,
                  "ERROR: Missing required parameter for -runtests, you must specify the run "
                  "name with -runname runname"))
      << no_name.out;
  CommandResult colon = a.zelvar("-runtests nosuch -target a/b :runname r1");
  EXPECT_EQ(colon.code, 0) << colon.out;
  EXPECT_EQ(a.sql("main.db", "SELECT runname, SYSTEM, RELEASE FROM runs;"), "r1|a|b\n");

  CommandResult bad = a.zelvar("-runtests nosuch -reqtarg x/y -runname r2");
  EXPECT_EQ(bad.code, 1) << bad.out;
  EXPECT_TRUE(has(bad.out, "ERROR: [x/y] not found in " + a.top + "/runconfigs.config")) << bad.out;
  EXPECT_FALSE(std::filesystem::exists(a.top + "/links/x")) << "a run directory for a refused target";
  // -reqtarg wins over -target.
  CommandResult req = a.zelvar("-runtests nosuch -reqtarg a/b -target c/d -runname r3");
  EXPECT_EQ(req.code, 0) << req.out;
  EXPECT_EQ(a.sql("main.db", "SELECT SYSTEM, RELEASE FROM runs WHERE runname='r3';"), "a|b\n");
}

TEST(RunTests, LockAndUnlock) {
  Area a;
  a.test("t1", "[ezsteps]\ns1 true\n");
  ASSERT_EQ(a.zelvar("-runtests nosuch -target a/b -runname r1").code, 0);
  const std::string me = zvtest::run_command("id -un").out;
  CommandResult lock = a.zelvar("-lock -target a/b -runname r1");
  EXPECT_EQ(lock.code, 0) << lock.out;
  EXPECT_EQ(a.sql("main.db", "SELECT state FROM runs;"), "locked\n");
  EXPECT_EQ(a.sql("main.db", "SELECT user FROM access_log ORDER BY rowid DESC LIMIT 1;"), me);

  for (const char* answer : {"Y\n", "yes\n", "\n", ""}) {
    CommandResult no = a.zelvar("-unlock -target a/% -runname r%", answer);
    EXPECT_EQ(no.code, 0) << no.out;
    EXPECT_TRUE(has(no.out, "Do you really wish to unlock run 1?\n   y/n: \n")) << no.out;
    EXPECT_TRUE(has(no.out, "Skipping lock/unlock on 1")) << no.out;
    EXPECT_EQ(a.sql("main.db", "SELECT state FROM runs;"), "locked\n") << answer;
  }
  CommandResult yes = a.zelvar("-unlock -target a/b -runname r1", "y\n");
  EXPECT_FALSE(has(yes.out, "Skipping")) << yes.out;
  EXPECT_EQ(a.sql("main.db", "SELECT state FROM runs;"), "unlocked\n");

  CommandResult both = a.zelvar("-lock -unlock -target a/b -runname r1");
  EXPECT_FALSE(has(both.out, "Do you really")) << both.out;
  EXPECT_EQ(a.sql("main.db", "SELECT state FROM runs;"), "locked\n");

  CommandResult none = a.zelvar("-lock -target a/b -runname nosuch");
  EXPECT_EQ(none.code, 0);
  EXPECT_FALSE(has(none.out, "Skipping")) << none.out;
}

// Tests of a run in state KILLED or STUCK start again when the area allows
// it; those the pattern does not select are left alone.
TEST(RunTests, AllowAutoRerun) {
  Area a("allow-auto-rerun KILLED STUCK\n");
  a.test("k1", "[ezsteps]\ns1 true\n");
  a.test("k2", "[ezsteps]\ns1 true\n");
  ASSERT_EQ(a.zelvar("-runtests k% -target a/b -runname r1").code, 0);
  a.sql("1.db",
        "UPDATE tests SET state='KILLED', status='n/a' WHERE testname='k1';"
        "UPDATE tests SET state='KILLED', status='n/a' WHERE testname='k2';");
  CommandResult r = a.zelvar("-runtests k1 -target a/b -runname r1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("1.db",
                  "SELECT testname, state, status FROM tests WHERE testname LIKE 'k%' "
                  "ORDER BY testname;"),
            "k1|COMPLETED|PASS\nk2|KILLED|n/a\n")
      << r.out;
}

// A run whose only queued test waits on a prerequisite left RUNNING with no
// process behind it: it waits without using the processor, and INT or TERM
// ends it with its task killed.
TEST(RunTests, SignalsWhileWaiting) {
  Area a;
  a.test("pre", "[ezsteps]\ns1 true\n");
  a.test("a", "[requirements]\nwaiton pre\n\n[ezsteps]\ns1 true\n");
  ASSERT_EQ(a.zelvar("-runtests pre -target a/b -runname r1").code, 0);
  for (int sig : {2, 15}) {
    SCOPED_TRACE(sig);
    a.sql("1.db", "UPDATE tests SET state='RUNNING', status='n/a', event_time=strftime('%s','now') "
                  "WHERE testname='pre';");
    // Without the record of its (ended) process the test counts as running
    // until its heartbeat is old, so the run waits on it.
    zvtest::run_command("find " + shell_quote(a.top) + " -name zelvar.process -delete");
    a.sql("main.db", "DELETE FROM tasks_queue;");
    const std::string out = a.dir / "out";
    const std::string script =
        "cd " + shell_quote(a.top) +
        " || exit 9\nenv -u ZV_RUN_AREA_HOME -u ZV_TARGET ZV_PROGRAM_OPRELAY=/nonexistent " +
        shell_quote(ZV_ZELVAR_EXE) + " -runtests a -target a/b -runname r1 > " + shell_quote(out) +
        " 2>&1 < /dev/null &\npid=$!\n" + "for i in $(seq 300); do grep -q 'Adding' " +
        shell_quote(out) + " && break; sleep 0.1; done\nsleep 1\n" +
        "t0=$(awk '{print $14+$15}' /proc/$pid/stat)\nsleep 5\n" +
        "t1=$(awk '{print $14+$15}' /proc/$pid/stat)\necho cpu=$((t1-t0))\n" +
        "s0=$(date +%s.%N)\nkill -" + std::to_string(sig) + " $pid\nwait $pid\necho rc=$?\n" +
        "s1=$(date +%s.%N)\necho took=$(echo \"$s1 - $s0\" | bc)\n";
    CommandResult r = zvtest::run_command(script);
    const std::string printed = zvtest::read_file(out);
    EXPECT_TRUE(has(r.out, "rc=0\n")) << r.out << printed;
    // Clock ticks (1/100 s): well under a tenth of the 5 s.
    const auto cpu = r.out.find("cpu=");
    ASSERT_NE(cpu, std::string::npos) << r.out;
    EXPECT_LT(std::stoi(r.out.substr(cpu + 4)), 50) << r.out;
    const auto took = r.out.find("took=");
    ASSERT_NE(took, std::string::npos) << r.out;
    EXPECT_LT(std::stod(r.out.substr(took + 5)), 5.5) << r.out;
    EXPECT_TRUE(has(printed, "Received signal " + std::to_string(sig) +
                                 ", cleaning up before exit. Please wait..."))
        << printed;
    EXPECT_TRUE(has(printed, "Killed by signal " + std::to_string(sig) + ". Exiting")) << printed;
    EXPECT_EQ(a.tasks(), "killed\n") << printed;
  }
}

// Eight tests of job group db (limit 2) and four others, at most four at a
// time: the recorded start and end times never overlap more than that.
TEST(RunTests, LimitsHoldUnderConcurrency) {
  Area a("max_concurrent_jobs 4\n", "[jobgroups]\ndb 2\n");
  const std::string script = a.top + "/step.sh";
  zvtest::write_file(script, "echo $1 start $(date +%s.%N) >> " + a.top +
                                 "/times\nsleep 1.5\necho $1 "
                                 "end $(date +%s.%N) >> " +
                                 a.top + "/times\n");
  auto step = [&](const std::string& name) {
    return "[ezsteps]\ns1 sh " + script + " " + name + "\n";
  };
  for (int i = 0; i < 8; ++i)
    a.test("db" + std::to_string(i),
           step("db" + std::to_string(i)) + "\n[test_meta]\njobgroup db\n");
  for (int i = 0; i < 4; ++i)
    a.test("other" + std::to_string(i), step("other" + std::to_string(i)));
  CommandResult r = a.zelvar("-runtests % -target a/b -runname r1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("1.db",
                  "SELECT count(*) FROM tests WHERE item_path='' AND state='COMPLETED' "
                  "AND status='PASS';"),
            "12\n")
      << a.sql("1.db", "SELECT testname, state, status FROM tests;");
  struct Event {
    double t;
    int delta;
    bool db;
  };
  std::vector<Event> events;
  for (const auto& line : zvtest::split_lines(zvtest::read_file(a.top + "/times"))) {
    std::istringstream in(line);
    std::string name, what;
    double t = 0;
    in >> name >> what >> t;
    events.push_back({t, what == "start" ? 1 : -1, name.rfind("db", 0) == 0});
  }
  ASSERT_EQ(events.size(), 24u);
  std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
    return x.t < y.t || (x.t == y.t && x.delta < y.delta);
  });
  int all = 0, db = 0, most = 0, most_db = 0;
  for (const auto& e : events) {
    all += e.delta;
    if (e.db) db += e.delta;
    most = std::max(most, all);
    most_db = std::max(most_db, db);
  }
  EXPECT_LE(most, 4);
  EXPECT_LE(most_db, 2);
  EXPECT_GE(most, 2);
}

// -force starts a test whatever its state, once per -runtests: the later
// passes of the same command do not start it again.
TEST(RunTests, ForceLaunchesEachTestOnce) {
  Area a;
  a.test("t1", "[ezsteps]\ns1 " + stamp(a, "t1.ran") + "\n");
  a.test("t2", "[ezsteps]\ns1 " + stamp(a, "t2.ran") + "\n");
  for (const char* run : {"-runtests t1,t2", "-runtests t1,t2 -force"}) {
    CommandResult r = a.zelvar(std::string(run) + " -target a/b -runname r1 -run-wait");
    ASSERT_EQ(r.code, 0) << r.out;
  }
  for (const char* t : {"t1", "t2"})
    EXPECT_EQ(zvtest::split_lines(zvtest::read_file(a.top + "/" + t + ".ran")).size(), 2u) << t;
  EXPECT_EQ(a.sql("1.db", "SELECT count(*) FROM tests WHERE state='COMPLETED' AND status='PASS';"),
            "2\n");
}
