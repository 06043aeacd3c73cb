// Each test's own database on real testdat.db files in scratch work areas:
// opening and creating it, the in-memory fallback, busy time-outs, damaged
// files, reading data, run-time samples and loading CSV data through the
// request functions or in this process on a scratch run.
#include "stores/testdb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "common/args.hpp"
#include "common/tests/debug_lines.hpp"
#include "db/prev_tol.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "fixture.hpp"

namespace fs = std::filesystem;
using dbtest::sqlite3_cmd;
using zv::Value;

namespace {

std::string columns(db::Connection& c, const std::string& table) {
  std::string out;
  for (const auto& r : c.query("PRAGMA table_info(" + table + ");"))
    out += zv::sqlite::to_text(r[1]) + " " + zv::sqlite::to_text(r[2]) + " " +
           zv::sqlite::to_text(r[4]) + (zv::sqlite::to_text(r[5]) == "1" ? " pk" : "") + "|";
  return out;
}

// Names are sorted and each is followed by a space. A table with AUTOINCREMENT would add
// sqlite_sequence to this list, so the expected strings also show that the ids do without it.
std::string tables(db::Connection& c) {
  std::string out;
  for (const auto& r : c.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"))
    out += zv::sqlite::to_text(r[0]) + " ";
  return out;
}

int busy(db::Connection& c) { return c.busy_timeout_ms(); }

// The file name of the database's main schema ("" in memory).
std::string file_of(db::Connection& c) {
  // SQLite lists the main schema first, and field 2 is the file path, after the sequence number
  // and the schema name.
  return zv::sqlite::to_text(c.query("PRAGMA database_list;")[0][2]);
}

// The process's in-process handle set comes back as it was.
struct KeepInProcessSet {
  // Read while the guard is being built, so the guard must be declared before the code that may
  // replace the set.
  decltype(db::dbstruct_db.get()) saved = db::dbstruct_db.get();
  ~KeepInProcessSet() { db::dbstruct_db.set(saved); }
};

// The base class is constructed first, so dir exists when work is derived from it. The directory
// is created but testdat.db is not, which lets each test decide whether the file is there before
// the first open.
struct WorkArea : dbtest::ScratchArea {
  std::string work = (dir / "work").string();
  WorkArea() : ScratchArea(std::vector<std::string>{}) { fs::create_directories(work); }
  std::string testdat() const { return work + "/testdat.db"; }
};

// A run-time area a user other than root can enter; its work area stays
// writable only by root (or made read-only for an ordinary user).
void make_read_only(const WorkArea& a) {
  ::chmod(a.dir.c_str(), 0755);
  ::chmod(a.work.c_str(), 0555);
}

// Turns a request into one line such as "csv 2 60001 c,v,1", so that the kind, the arguments and
// the order of calls can be compared as a list of strings.
std::string fmt_call(const std::string& what, int run_id, std::int64_t test_id,
                     const std::string& arg) {
  return what + " " + std::to_string(run_id) + " " + std::to_string(test_id) + " " + arg;
}

}  // namespace

TEST(OpenTestDb, WithoutWorkAreaGivesTheInMemoryFallbackWithItsTables) {
  WorkArea a;
  DebugLines lines(11);
  const std::string missing = (a.dir / "missing").string();
  // No work area and a work area that does not exist must behave alike. Only the log line tells
  // them apart: the first ends in #f, the second in the path.
  for (const auto& wa : {std::optional<std::string>(), std::optional<std::string>(missing)}) {
    tdb::handle t = tdb::open_test_db(wa, a.area);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t.fallback);
    EXPECT_EQ(file_of(*t.db), "");
    EXPECT_EQ(tables(*t.db), "test_data test_meta test_rundat test_steps ");
    EXPECT_TRUE(t.db->query("SELECT * FROM test_data;").empty());
  }
  EXPECT_TRUE(lines.has("INFO: (11) open-test-db END (unsucessful)#f"));
  EXPECT_TRUE(
      lines.has("INFO: (11) open-test-db END (unsucessful)" + (a.dir / "missing").string()));
}

TEST(OpenTestDb, ATestWithoutARunDirectoryIsToldOfOnceNotOnEveryReRead) {
  WorkArea a;
  DebugLines lines(0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tdb::open_test_db(std::string("/tmp/badname"), a.area));
  // Counts the matching lines, since a plain search could not tell one report from three. All
  // three opens must still return a usable handle.
  int told = 0;
  for (const auto& l : lines.lines)
    if (l.find("ERROR: the test has no run directory (/tmp/badname)") != std::string::npos) ++told;
  EXPECT_EQ(told, 1);
}

TEST(OpenTestDb, NewFileGetsTheFourTablesAndTheDefaultTimeOut) {
  WorkArea a;
  DebugLines lines(11);
  tdb::handle t = tdb::open_test_db(a.work, a.area);
  EXPECT_FALSE(t.fallback);
  EXPECT_TRUE(fs::exists(a.testdat()));
  EXPECT_EQ(file_of(*t.db), a.testdat());
  // The time-out is in milliseconds, so 136000 is 136 seconds of waiting on a locked file.
  EXPECT_EQ(busy(*t.db), 136000);
  EXPECT_TRUE(lines.has("INFO: (11) Initialized test database " + a.testdat())) << lines.all();
  EXPECT_TRUE(lines.has("INFO: (11) open-test-db END (sucessful)" + a.work));
  // The whole column list is compared in order, including types and defaults, so any change to the
  // schema shows here and has to be made on purpose.
  EXPECT_EQ(columns(*t.db, "test_rundat"),
            "id INTEGER  pk|update_time TIMESTAMP |cpuload INTEGER -1|diskfree INTEGER -1|"
            "diskusage INTEGER -1|run_duration INTEGER 0|");
  EXPECT_EQ(columns(*t.db, "test_data"),
            "id INTEGER  pk|test_id INTEGER |category TEXT ''|variable TEXT |value REAL |"
            "expected REAL |tol REAL |units TEXT |comment TEXT ''|status TEXT 'n/a'|type TEXT ''|");
  EXPECT_EQ(columns(*t.db, "test_steps"),
            "id INTEGER  pk|test_id INTEGER |stepname TEXT |state TEXT 'NOT_STARTED'|"
            "status TEXT 'n/a'|event_time TIMESTAMP |comment TEXT ''|logfile TEXT ''|");
  EXPECT_EQ(columns(*t.db, "test_meta"), "id INTEGER  pk|var TEXT |val TEXT |ackstate INTEGER 0|");
  // The unique constraints and nothing else besides the primary keys.
  EXPECT_EQ(sqlite3_cmd(a.testdat(),
                        "SELECT tbl_name FROM sqlite_master WHERE type='index' ORDER BY tbl_name;"),
            "test_data\ntest_meta\ntest_steps");
  // The two rows differ in val, so the second insert fails because var alone must be unique.
  t.db->run("INSERT INTO test_meta (var,val) VALUES ('a','1');");
  EXPECT_THROW(t.db->run("INSERT INTO test_meta (var,val) VALUES ('a','2');"), zv::sqlite::Error);
}

TEST(OpenTestDb, ExistingFileKeepsItsSchema) {
  WorkArea a;
  // A file made by another tool, with one table whose columns are not the usual ones. Since the
  // file exists, opening must neither add the missing tables nor alter this one.
  sqlite3_cmd(a.testdat(), "CREATE TABLE test_data (id INTEGER PRIMARY KEY, odd TEXT);");
  DebugLines lines(11);
  tdb::handle t = tdb::open_test_db(a.work, a.area);
  EXPECT_FALSE(t.fallback);
  EXPECT_EQ(tables(*t.db), "test_data ");
  EXPECT_EQ(columns(*t.db, "test_data"), "id INTEGER  pk|odd TEXT |");
  EXPECT_FALSE(lines.has("INFO: (11) Initialized test database"));
  EXPECT_FALSE(lines.has("ERROR"));
}

TEST(OpenTestDb, OverrideTimeoutReplacesTheDefault) {
  struct Case {
    const char* option;
    int expect;
    bool warning;
  } cases[] = {
      {nullptr, 136000, false}, {"5000", 5000, false}, {"abc", 136000, true}, {"-5", 136000, true}};
  // Every case gets its own directory and child process, because the arguments and the
  // write-access flag are process-wide and would otherwise carry over into later tests.
  for (const auto& c : cases) {
    WorkArea a;
    auto r = zvtest::run_in_child([&] {
      args::clear_arg_hash();
      // Without write access there is no time-out to install.
      common::db_write_access = false;
      // Exit code 2 marks a time-out installed without write access, and 1 marks a wrong time-out
      // afterwards, so the code tells which half failed.
      if (busy(*tdb::open_test_db(a.work, a.area).db) != 0) return 2;
      common::db_write_access = true;
      // Text that is not a number and a negative number both fall back to 136000 with a warning,
      // while "5000" is used as it is.
      if (c.option) args::set_arg("-override-timeout", c.option);
      tdb::handle t = tdb::open_test_db(a.work, a.area);
      return busy(*t.db) == c.expect ? 0 : 1;
    });
    const std::string label = c.option ? c.option : "(none)";
    EXPECT_EQ(r.code, 0) << label << "\n" << r.err;
    EXPECT_EQ(r.err.find("WARNING: -override-timeout") != std::string::npos, c.warning)
        << label << "\n"
        << r.err;
  }
}

TEST(OpenTestDb, ReadOnlyWorkArea) {
  WorkArea a;
  // The file has to be made before the directory becomes read-only. The second area stays without
  // one, so the child meets both situations.
  tdb::open_test_db(a.work, a.area);  // the file with its tables
  WorkArea empty;
  make_read_only(a);
  make_read_only(empty);
  // After dropping privileges the child may not write into the test's
  // directories: it reports on standard error and by its status.
  auto r = zvtest::run_in_child([&]() -> int {
    // Root ignores permission bits, so the read-only directories would not stop it from writing.
    // This comes first in the child, before any open.
    storetest::drop_to_nobody();
    // Prints the reason and gives exit code 1; the parent shows the captured text when its check
    // of the code fails.
    auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    };
    DebugLines lines(11);
    // An existing file opens without a busy time-out.
    tdb::handle t = tdb::open_test_db(a.work, a.area);
    if (t.fallback || file_of(*t.db) != a.testdat()) return fail("the file was not opened");
    if (busy(*t.db) != 0) return fail("busy time-out " + std::to_string(busy(*t.db)));
    // Without the file: memory, prepared as a new file, nothing on disk.
    tdb::handle m = tdb::open_test_db(empty.work, empty.area);
    if (!m.fallback || file_of(*m.db) != "") return fail("no in-memory fallback");
    if (!lines.has("INFO: (11) Initialized test database " + empty.testdat()))
      return fail("no initialise line:\n" + lines.all());
    if (tables(*m.db) != "test_data test_meta test_rundat test_steps ") return fail("tables");
    // A sample has nowhere to go.
    tdb::remote_update_testdat_meta_info(1, 7, empty.work, 0.5, 100, 3, empty.area);
    if (!lines.has("Can't update testdat.db for test 7 read-only or non-existant"))
      return fail("no read-only message:\n" + lines.all());
    // Placed last so that it covers both the fallback open and the sample: neither may have left a
    // file in the empty area.
    if (fs::exists(empty.testdat())) return fail("a file was made");
    return 0;
  });
  EXPECT_EQ(r.code, 0) << r.err;
  ::chmod(a.work.c_str(), 0755);
  ::chmod(empty.work.c_str(), 0755);
}

TEST(OpenTestDb, DamagedFileIsReportedAndStillReturned) {
  WorkArea a;
  // These bytes are not an SQLite header. SQLite opens a file without reading it, so the open
  // succeeds and the damage appears with the first statement; that is why the file's handle comes
  // back and not the in-memory fallback.
  zvtest::write_file(a.testdat(), std::string(4096, 'x'));
  DebugLines lines(0);
  tdb::handle t = tdb::open_test_db(a.work, a.area);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t.fallback);
  const std::string expect = "ERROR: problem accessing test db " + a.work +
                             ", you probably should clean and re-run this test or remove the "
                             "file " +
                             a.testdat() + ".\n  ";
  ASSERT_EQ(lines.lines.size(), 1u) << lines.all();
  EXPECT_EQ(lines.lines[0].substr(0, expect.size()), expect);
  // The report must go on after the fixed text, so a reason follows it.
  EXPECT_GT(lines.lines[0].size(), expect.size());
  // The damaged file must stay byte for byte as it was, leaving it to the user to remove or repair
  // it.
  EXPECT_EQ(zvtest::read_file(a.testdat()), std::string(4096, 'x'));
}

TEST(OpenTestDb, FileThatCannotBeOpenedGivesTheFallback) {
  WorkArea a;
  // SQLite cannot open a directory as a database, so unlike with a damaged file there is no handle
  // to return and the in-memory database takes its place.
  fs::create_directories(a.testdat());  // a directory where the file belongs
  DebugLines lines(2);
  tdb::handle t = tdb::open_test_db(a.work, a.area);
  EXPECT_TRUE(t.fallback);
  EXPECT_EQ(file_of(*t.db), "");
  EXPECT_EQ(tables(*t.db), "test_data test_meta test_rundat test_steps ");
  ASSERT_EQ(lines.lines.size(), 1u) << lines.all();
  const std::string expect = "ERROR: problem accessing test db " + a.work +
                             ", you probably should clean and re-run this test";
  EXPECT_EQ(lines.lines[0].substr(0, expect.size()), expect);
  EXPECT_TRUE(fs::is_directory(a.testdat()));
}

TEST(TestData, ReadByCategoryPatternInOrderAndTheHandleIsClosed) {
  WorkArea a;
  {
    tdb::handle t = tdb::open_test_db(a.work, a.area);
    // Rows are inserted as y, z, x and so get ids 1, 2, 3, which differs from the category and
    // variable order expected below. The fourth belongs to test 6 and must not appear.
    t.db->exec(
        "INSERT INTO test_data (test_id,category,variable,value,expected,tol,units,status) VALUES "
        "(5,'b','y',2.5,2,1,'s','pass'),(5,'a','z',1,NULL,NULL,'s','n/a'),"
        "(5,'b','x','text',1,'>','','fail'),(6,'a','a',9,9,0,'s','pass');");
  }
  tdb::handle t = tdb::open_test_db(a.work, a.area);
  auto rows = tdb::read_test_data(t, 5, "%");
  ASSERT_EQ(rows.size(), 3u);
  // The REAL columns turn whole numbers into 1.0 but keep text such as "text" and ">" as it is,
  // and NULL becomes #f. The order is a/z, b/x, b/y, so the ids read 2, 3, 1.
  EXPECT_EQ(rows[0].to_value().write(), R"(#(2 5 "a" "z" 1.0 #f #f "s" "" "n/a" ""))");
  EXPECT_EQ(rows[1].to_value().write(), R"(#(3 5 "b" "x" "text" 1.0 ">" "" "" "fail" ""))");
  EXPECT_EQ(rows[2].to_value().write(), R"(#(1 5 "b" "y" 2.5 2.0 1.0 "s" "" "pass" ""))");
  // Reading closes the handle, so using it again is an error. This is why each read after this one
  // opens the database anew.
  EXPECT_THROW(tdb::read_test_data(t, 5, "%"), zv::sqlite::Error);

  EXPECT_EQ(tdb::read_test_data(tdb::open_test_db(a.work, a.area), 5, "b%").size(), 2u);
  EXPECT_TRUE(tdb::read_test_data(tdb::open_test_db(a.work, a.area), 99, "%").empty());
  // A pattern is a value, never SQL.
  EXPECT_TRUE(tdb::read_test_data(tdb::open_test_db(a.work, a.area), 5, "' OR 1=1 --").empty());
}

TEST(TestData, SampleAppendedToTheWorkAreasFile) {
  WorkArea a;
  tdb::open_test_db(a.work, a.area);
  std::optional<std::string> asked;
  // Replaces only the opening request and leaves the other two empty. The recorded text proves
  // that the sample went through it with the run, test and work area unchanged.
  tdb::ScopedRemote remote({[&](int run_id, std::int64_t test_id, const zelvar::area& area,
                                const std::optional<std::string>& work_area) {
                              asked = std::to_string(run_id) + "/" + std::to_string(test_id) + " " +
                                      work_area.value_or("#f");
                              return tdb::open_test_db(work_area, area);
                            },
                            {},
                            {}});
  tdb::remote_update_testdat_meta_info(1, 30001, a.work, 1.5, 2000, 12, a.area);
  EXPECT_EQ(asked, "1/30001 " + a.work);
  // The call passes no disk usage, so that column keeps its default of -1. The load stays 1.5
  // although the column is declared INTEGER, since SQLite converts only when no fraction is lost.
  // The update time is checked to within a minute.
  EXPECT_EQ(sqlite3_cmd(a.testdat(),
                        "SELECT cpuload,diskfree,diskusage,run_duration,"
                        "abs(update_time-strftime('%s','now'))<60 FROM test_rundat;"),
            "1.5|2000|-1|12|1");
}

TEST(TestData, LoadSendsEachLineThenOneRollUp) {
  WorkArea a;
  // Empty input is tried as well: it sends no CSV line but still asks for the roll-up.
  for (const std::string input : {"", "c,v,1\nc,w,2\nd,x,3\n"}) {
    std::vector<std::string> calls;
    tdb::ScopedRemote remote(
        {{},
         [&](int run_id, std::int64_t test_id, const std::string& csv, const zelvar::area&) {
           calls.push_back(fmt_call("csv", run_id, test_id, csv));
           return Value(true);
         },
         [&](int run_id, std::int64_t test_id, const Value& status, const zelvar::area&) {
           calls.push_back(fmt_call("rollup", run_id, test_id, status.write()));
           return Value("rolled");
         }});
    std::istringstream in(input);
    // The result is what the roll-up returned, not the value of the CSV requests.
    EXPECT_EQ(tdb::load_test_data(2, 60001, a.area, in), Value("rolled"));
    std::vector<std::string> expect;
    if (!input.empty()) expect = {"csv 2 60001 c,v,1", "csv 2 60001 c,w,2", "csv 2 60001 d,x,3"};
    // The roll-up comes after the last line, so that it sees all the data, and carries #f as its
    // status.
    expect.push_back("rollup 2 60001 #f");
    EXPECT_EQ(calls, expect);
  }
}

namespace {

// Run 1 of a scratch area with tests 30001 and 30002; test 30001's run
// directory is a work area with its testdat.db.
struct ScratchRun {
  // Declared first so that it is built before anything touches the in-process set and destroyed
  // last, after the scratch area.
  KeepInProcessSet keep;
  dbtest::KeyArea a;
  std::string work = (a.dir / "t1").string();
  ScratchRun() {
    auto h = a.local();
    db::dbdat d = db::open_rundb(*h, a.area, 1);
    for (const char* t : {"t1", "t2"}) db::general_call(d, "register-test", {1, t, ""}, a.area);
    // Only test 30001 gets a run directory. Test 30002 keeps what registration gave it, which is
    // enough for requests that work on the run database alone.
    d.db->run("UPDATE tests SET rundir=? WHERE id=30001;", {zv::sqlite::Cell(work)});
    fs::create_directories(work);
  }
  std::string run_file() const { return a.file("1.db"); }
};

}  // namespace

TEST(TestIdOpeners, WorkAreaGivenOrLookedUpInTheRunDatabase) {
  {
    // With the work area no run database is read (none is even made).
    KeepInProcessSet keep;
    dbtest::KeyArea a;
    fs::create_directories(a.dir / "w");
    auto h = a.local();
    // The opener puts the handle in front of the arguments that follow the function, so this
    // amounts to read_test_data(handle, 30001, "%").
    auto rows = tdb::open_run_close_db_by_test_id_local(
        *h, a.area, 1, 30001, (a.dir / "w").string(), tdb::read_test_data, 30001, "%");
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(fs::exists(a.dir / "w/testdat.db"));
    EXPECT_FALSE(fs::exists(a.file("1.db")));
  }
  ScratchRun r;
  {
    // The inner block closes this handle before the row is read back through another one.
    tdb::handle t = tdb::open_test_db(r.work, r.a.area);
    t.db->exec("INSERT INTO test_data (test_id,category,variable,value) VALUES (30001,'c','v',4);");
  }
  auto h = r.a.local();
  // With no work area given, the directory comes from the test's rundir in run 1's database, and
  // the row found shows that it led to the right file.
  auto rows = tdb::open_run_close_db_by_test_id_local(*h, r.a.area, 1, 30001, std::nullopt,
                                                      tdb::read_test_data, 30001, "%");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].variable, "v");

  DebugLines lines(3);
  tdb::handle t = tdb::open_test_db_by_test_id_local(*h, r.a.area, 1, 30001);
  EXPECT_EQ(file_of(*t.db), r.work + "/testdat.db");
  // A test the run does not have has no work area.
  EXPECT_TRUE(tdb::open_test_db_by_test_id_local(*h, r.a.area, 1, 39999).fallback);
  // Exactly two lines: the path found for 30001, and #f for 39999, where the lookup found no test.
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"TEST PATH: " + r.work, "TEST PATH: #f"}));
}

TEST(TestIdOpeners, ByTestIdNeedsTheWorkArea) {
  WorkArea a;
  DebugLines lines(3);
  tdb::handle t = tdb::open_test_db_by_test_id(30001, a.area, a.work);
  EXPECT_FALSE(t.fallback);
  EXPECT_EQ(file_of(*t.db), a.testdat());
  // This opener is given no run id, so it cannot look up the directory. Without a work area it
  // returns the fallback and logs an error that names the test.
  tdb::handle m = tdb::open_test_db_by_test_id(30001, a.area);
  EXPECT_TRUE(m.fallback);
  ASSERT_EQ(lines.lines.size(), 2u);
  EXPECT_EQ(lines.lines[0], "TEST PATH: " + a.work);
  EXPECT_EQ(lines.lines[1].rfind("ERROR: ", 0), 0u) << lines.lines[1];
  EXPECT_NE(lines.lines[1].find("test 30001"), std::string::npos) << lines.lines[1];
}

// No ScopedRemote is set up here, so the requests run in this process and reach the scratch files
// themselves, unlike in the tests above that replace them.
TEST(TestData, InProcessRequestsReachTheRunDatabase) {
  ScratchRun r;
  DebugLines lines(3);
  // The sample goes into the file of the test's run directory.
  tdb::remote_update_testdat_meta_info(1, 30001, std::nullopt, 0.25, 10, 2, r.a.area);
  EXPECT_TRUE(lines.has("TEST PATH: " + r.work)) << lines.all();
  EXPECT_EQ(sqlite3_cmd(r.work + "/testdat.db",
                        "SELECT cpuload,diskfree,run_duration FROM "
                        "test_rundat;"),
            "0.25|10|2");
  // CSV lines become the test's data in the run database, then roll up.
  std::istringstream in("c,v,10,10,1\nc,w,5,1,1\n");
  EXPECT_EQ(tdb::load_test_data(1, 30002, r.a.area, in), Value(true));
  EXPECT_EQ(sqlite3_cmd(r.run_file(),
                        "SELECT variable,status FROM test_data WHERE test_id=30002 ORDER BY "
                        "variable;"),
            "v|pass\nw|fail");
  // The roll-up must have written the counts into the tests row: one pass and one fail.
  EXPECT_EQ(sqlite3_cmd(r.run_file(), "SELECT pass_count,fail_count FROM tests WHERE id=30002;"),
            "1|1");
}

TEST(TestData, NoPreviousTolerance) {
  WorkArea a;
  tdb::handle t = tdb::open_test_db(a.work, a.area);
  // The new database holds no earlier values, so each of the three fields must be false and not
  // zero or empty text, which could be mistaken for a stored value.
  auto p = tdb::get_prev_tol_for_test(db::dbdat(t.db), 1, "c", "v");
  EXPECT_EQ(p.expected, Value(false));
  EXPECT_EQ(p.tol, Value(false));
  EXPECT_EQ(p.units, Value(false));
}
