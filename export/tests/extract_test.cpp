// The spreadsheet extract over a scratch area made through the run
// database layer, its spreadsheets read back by python3 (and LibreOffice
// where installed).
#include "export/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/runlist.hpp"
#include "db/runs.hpp"
#include "db/testmeta.hpp"
#include "db/tests/fixture.hpp"
#include "ods_support.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;
using zv::sqlite::Cell;

namespace {

// Builds a small area of three registered runs with known tests and data rows, runs the extract on
// it, and compares the spreadsheet and the messages with expected ones. Expected sheets are put
// together by small builders as one flat list of table, column, row and cell lines, the form
// odstest::tables returns. The builders repeat constants that the ExtractArea constructor inserts,
// so the two must change together. Several tests also look at what stays on disk: run database
// files, the temporary parent directory and the output. Verbosity, environment and home directory
// are process-wide, so changes to them are confined to a scope.
struct ScopedVerbosity {
  // Initialised before the constructor body runs, so it holds the level that was in force before
  // set_verbosity changes it.
  debug::Level saved = debug::verbosity();
  explicit ScopedVerbosity(int v) { debug::set_verbosity(v); }
  ~ScopedVerbosity() { debug::set_verbosity(saved); }
  // Copying is ruled out because a copy's destructor would put the saved level back a second time,
  // perhaps in the middle of another scope.
  ScopedVerbosity(const ScopedVerbosity&) = delete;
  ScopedVerbosity& operator=(const ScopedVerbosity&) = delete;
};

// A text cell as the reader prints it, with "-" in the place of a numeric value. The text must
// already carry the reader's own escapes, such as a doubled backslash.
std::string str(const std::string& s) { return "cell string - \"" + s + "\""; }
// A numeric cell shows its stored value and its displayed text, which are expected to be the same:
// num("7") is the line: cell float 7 "7".
std::string num(const std::string& s) { return "cell float " + s + " \"" + s + "\""; }

// These 19 columns follow the run id, the run name and the key columns. The order is shared with
// the list in runs_row and with the cell number that final_logs counts to, so moving a name here
// means changing those as well.
const std::vector<std::string> fixed_headers{
    "Testname", "Item Path", "Description", "State",   "Status",  "Final Log",  "Run Duration",
    "When Run", "Tags",      "Run Owner",   "Comment", "Author",  "Test Owner", "Reviewed",
    "Diskfree", "Uname",     "Rundir",      "Host",    "Cpu Load"};

// The header row of "Runs" as read back, with these key names.
std::vector<std::string> runs_header(const std::vector<std::string>& keys) {
  // The reader gives a row as the line "row" followed by one line for each cell, hence the bare
  // marker in front.
  std::vector<std::string> h{"row", str("Run Id"), str("Runname")};
  for (const auto& k : keys) h.push_back(str(k));
  for (const auto& f : fixed_headers) h.push_back(str(f));
  return h;
}

// Runs r1, r2 (linux/1.0) and r3 (sun/2.0); tests a (items i1, i2) and b
// with metadata, c without; data rows for a in all three runs.
struct ExtractArea {
  // Declared ahead of h and work: members are initialised in order of declaration, and the
  // initialiser of work reads a.dir.
  dbtest::KeyArea a;
  std::shared_ptr<db::dbstruct> h;
  zvtest::TempDir tmp;  // TMPDIR, the home directory and the outputs
  zvtest::TempDir lo;   // LibreOffice's work, outside TMPDIR
  zvtest::ScopedEnv env;
  std::string work = (a.dir / "work").string();
  // Run ids in the order of registration, so index 0 is r1 and index 2 is r3. The helpers below
  // take this index, not the run id.
  std::vector<std::int64_t> runs;

  ExtractArea() {
    a.area.configdat->set("setup", "sychronous", "0");
    h = a.local();
    env.set("TMPDIR", tmp.str());
    // The "When Run" cells are compared with fixed texts, so the zone must not depend on the
    // machine: in UTC an event time of 0 reads 01/01/1970 00:00:00.
    env.set("TZ", "UTC");
    const char* names[] = {"r1", "r2", "r3"};
    for (int i = 0; i < 3; ++i) {
      // The keys split the runs two to one: SYSTEM "linux" selects r1 and r2, while "sun" selects
      // r3 alone.
      const db::keyval_list kv{{"SYSTEM", i < 2 ? "linux" : "sun"},
                               {"RELEASE", i < 2 ? "1.0" : "2.0"}};
      runs.push_back(*db::register_run(*h, a.area, kv, names[i], "new", "n/a",
                                       "owner" + std::to_string(i + 1)));
    }
    // Test c gets no record here although the first two runs contain it. The expected "Runs" rows
    // leave c out, so this gap is what shows that tests without metadata are not listed.
    for (const char* t : {"a", "b"}) {
      db::testmeta_add_record(*h, a.area, t);
      db::testmeta_update_field(*h, a.area, t, "description", std::string("about ") + t);
      db::testmeta_update_field(*h, a.area, t, "tags", std::string("tag-") + t);
      db::testmeta_update_field(*h, a.area, t, "author", std::string("auth-") + t);
      db::testmeta_update_field(*h, a.area, t, "owner", std::string("towner-") + t);
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const std::int64_t run = runs[r];
      auto d = db::get_run_db(*h, a.area, static_cast<int>(run));
      struct T {
        const char* name;
        const char* item;
      };
      const std::vector<T> tests =
          r < 2 ? std::vector<T>{{"a", "i1"}, {"a", "i2"}, {"b", ""}, {"c", ""}}
                : std::vector<T>{{"a", "i1"}};
      // Test ids start from a hundred times the run id, which keeps them distinct between runs:
      // run 2 has 201 to 204. The row in test_data refers to its test by this id.
      std::int64_t id = run * 100;
      for (const auto& t : tests) {
        ++id;
        // Name and item are joined without a separator, so test a with item i1 lies in "ai1". The
        // callers of rundir() and the expected "Rundir" cell rely on that spelling.
        const std::string rundir = work + "/" + std::to_string(run) + "/" + t.name + t.item;
        // The first test of the first run has event time 0 and the others 86400, one day later,
        // which reads 01/02/1970 00:00:00 in UTC. The zero checks that the epoch is shown as a
        // date and not taken for a missing time. The comment is NULL and is expected back as an
        // empty text cell.
        d.db->run(
            "INSERT INTO tests (id,run_id,testname,item_path,state,status,event_time,host,cpuload,"
            "diskfree,uname,rundir,final_logf,run_duration,comment) "
            "VALUES (?,?,?,?,'COMPLETED','PASS',?,'host1',0.5,1000,'Linux',?,'log.html',7,NULL);",
            {Cell(id), Cell(run), Cell(std::string(t.name)), Cell(std::string(t.item)),
             Cell(std::int64_t(r == 0 && id == run * 100 + 1 ? 0 : 86400)), Cell(rundir)});
        // Only a has data rows, so the workbook gets a sheet for a and none for b. The value
        // carries the run id, so run 2 stores 2.25 and a row taken from the wrong run would show.
        if (std::string(t.name) == "a")
          d.db->run(
              "INSERT INTO test_data (test_id,category,variable,value,expected,tol,units,status,"
              "comment) VALUES (?,'cat','v',?,2.0,0.5,NULL,'pass','ok');",
              {Cell(id), Cell(double(run) + 0.25)});
      }
    }
    // Only the first test's log exists.
    zvtest::write_file(work + "/" + std::to_string(runs[0]) + "/ai1/log.html", "log");
  }

  std::string out(const std::string& name) const { return tmp / name; }
  std::string rundir(int r, const std::string& t) const {
    return work + "/" + std::to_string(runs[r]) + "/" + t;
  }
  std::string id(int r) const { return std::to_string(runs[r]); }

  // The call, with what it printed on standard error.
  bool extract(const std::string& file, const std::vector<db::key_like>& keys,
               const std::string& runs_patt, const std::optional<std::string>& pathmod,
               std::string* err = nullptr) {
    // Output still pending is pushed out before the capture begins, so the captured text holds
    // just what the extract printed.
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    const bool ok = db::extract_ods_file(*h, a.area, file, keys, runs_patt, pathmod);
    // The capture has to be ended whether or not the caller wants the text; without an err pointer
    // the text is dropped.
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return ok;
  }

  // LibreOffice reads the file back too.
  void check_lo(const std::string& file) const {
    // Each spreadsheet gets a work directory named after it, so several files checked in one test
    // do not share LibreOffice's output.
    odstest::check_with_libreoffice(file, lo / fs::path(file).filename().string());
  }

  // Names in the database directory, for comparison before and after a call. SQLite's "-wal" and
  // "-shm" side files are left out because they come and go with open connections. The size test
  // comes first since size() - 4 would wrap round for a shorter name and make substr throw.
  std::set<std::string> run_files() const {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(a.dbdir())) {
      const std::string n = e.path().filename().string();
      if (n.size() > 4 && (n.substr(n.size() - 4) == "-wal" || n.substr(n.size() - 4) == "-shm"))
        continue;
      s.insert(n);
    }
    return s;
  }
  // A missing parent directory counts as empty, because a call may end before the directory is
  // made.
  bool tmp_parent_empty() const {
    const std::string p = db::extract_tmp_parent();
    return !fs::exists(p) || fs::is_empty(p);
  }
};

// The row of one test in the read-back "Runs" sheet (without "row").
std::vector<std::string> runs_row(const ExtractArea& x, int r, const std::string& name,
                                  const std::string& item, const std::string& final_log,
                                  const std::string& when, bool keys = true) {
  // The index r counts from 0 while run names and owners count from 1, so r = 1 gives "r2" and
  // "owner2". The remaining cells mirror the constructor's INSERT and metadata texts.
  std::vector<std::string> row{"row", num(x.id(r)), str("r" + std::to_string(r + 1))};
  if (keys) {
    row.push_back(str(r < 2 ? "linux" : "sun"));
    row.push_back(str(r < 2 ? "1.0" : "2.0"));
  }
  const std::vector<std::string> rest{str(name),
                                      str(item),
                                      str("about " + name),
                                      str("COMPLETED"),
                                      str("PASS"),
                                      str(final_log),
                                      num("7"),
                                      str(when),
                                      str("tag-" + name),
                                      str("owner" + std::to_string(r + 1)),
                                      str(""),
                                      str("auth-" + name),
                                      str("towner-" + name),
                                      str(""),
                                      num("1000"),
                                      str("Linux"),
                                      str(x.rundir(r, name + item)),
                                      str("host1"),
                                      num("0.5")};
  row.insert(row.end(), rest.begin(), rest.end());
  return row;
}

// Mirrors the test_data row of the constructor: the value is the run id plus a quarter, the
// expected 2.0 is shown as "2", and the NULL units come back as an empty text cell.
std::vector<std::string> data_row(const ExtractArea& x, int r, const std::string& item) {
  const std::string v = std::to_string(x.runs[r]) + ".25";
  return {"row",  num(x.id(r)), str("a"),   str(item), str("cat"),  str("v"),
          num(v), num("2"),     num("0.5"), str(""),   str("pass"), str("ok")};
}

std::vector<std::string> data_header_row() {
  std::vector<std::string> h{"row"};
  for (const char* n : {"Run Id", "Testname", "Item Path", "Category", "Variable", "Value",
                        "Expected", "Tol", "Units", "Status", "Comment"})
    h.push_back(str(n));
  return h;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The "%" lets any release through, so the SYSTEM key alone decides: r1 and r2 match, r3 does not.
const std::vector<db::key_like> linux_keys{{"SYSTEM", "linux"}, {"RELEASE", "%"}};

// A run pattern without a match is a success, not an error: the file is written with a "Runs"
// sheet that has its header row and no test sheets.
TEST(OdsExtract, NoMatchingRunGivesTheHeaderAlone) {
  ExtractArea x;
  ScopedVerbosity v(2);
  std::string err;
  ASSERT_TRUE(x.extract(x.out("none.ods"), linux_keys, "zz", std::nullopt, &err));
  EXPECT_NE(err.find("Found 0 records"), std::string::npos) << err;
  EXPECT_NE(err.find("Using " + db::extract_tmp_parent() + "/ods-"), std::string::npos) << err;
  // The key names stand in the query as quoted identifiers while their patterns are bound through
  // the "?" marks.
  EXPECT_NE(err.find("keyqry: \"SYSTEM\" LIKE ?  AND \"RELEASE\" LIKE ? "), std::string::npos)
      << err;
  EXPECT_NE(err.find("\n      mainqry: SELECT id,runname,\"SYSTEM\",\"RELEASE\",owner FROM runs"),
            std::string::npos)
      << err;
  // The sheet declares two columns however wide its rows are, so "column 2" stays the same with 23
  // cells in the header.
  std::vector<std::string> want{"table \"Runs\"", "column 2"};
  append(want, runs_header({"SYSTEM", "RELEASE"}));
  EXPECT_EQ(odstest::tables(odstest::read_ods(x.out("none.ods"))), want);
  x.check_lo(x.out("none.ods"));
}

TEST(OdsExtract, MatchingRunsGiveTheirTestsAndEveryRunsDataOfThoseTests) {
  ExtractArea x;
  // A matching run that has no database file yet: it is not read, and its
  // file is not made.
  ASSERT_TRUE(db::register_run(*x.h, x.a.area, {{"SYSTEM", "linux"}, {"RELEASE", "1.0"}}, "r4",
                               "new", "n/a", "owner4"));
  // Taken after r4 is registered, so the later comparison covers the extract alone.
  const auto before = x.run_files();
  ASSERT_TRUE(x.extract(x.out("r.ods"), linux_keys, "r%", std::nullopt));
  std::vector<std::string> want{"table \"Runs\"", "column 2"};
  append(want, runs_header({"SYSTEM", "RELEASE"}));
  for (int r = 0; r < 2; ++r) {
    const std::string when = r == 0 ? "01/01/1970 00:00:00" : "01/02/1970 00:00:00";
    // The final log is the stored name unchanged, since no path modifier is given. Rows go by run
    // and then by test, and c is absent for want of metadata.
    append(want, runs_row(x, r, "a", "i1", "log.html", when));
    append(want, runs_row(x, r, "a", "i2", "log.html", "01/02/1970 00:00:00"));
    append(want, runs_row(x, r, "b", "", "log.html", "01/02/1970 00:00:00"));
  }
  // Test a's data from all three runs: r3 too, though outside the pattern.
  append(want, {"table \"a\"", "column 2"});
  append(want, data_header_row());
  append(want, data_row(x, 0, "i1"));
  append(want, data_row(x, 0, "i2"));
  append(want, data_row(x, 1, "i1"));
  append(want, data_row(x, 1, "i2"));
  // The run filter limits the "Runs" sheet only; a test found there brings its data from the other
  // runs too, which is why the sun run appears here.
  append(want, data_row(x, 2, "i1"));
  EXPECT_EQ(odstest::tables(odstest::read_ods(x.out("r.ods"))), want);
  EXPECT_EQ(x.run_files(), before);
  EXPECT_TRUE(x.tmp_parent_empty());
  x.check_lo(x.out("r.ods"));
}

// The "Final Log" cells of the first run's tests.
std::vector<std::string> final_logs(const std::string& file) {
  std::vector<std::string> cells;
  const auto lines = odstest::tables(odstest::read_ods(file));
  // Each row of "Runs" after the header: its ninth cell (two keys).
  int row = -1;
  int cell = 0;
  for (const auto& l : lines) {
    // The "Runs" sheet comes first, so the next table line ends the search and data sheets cannot
    // add cells.
    if (l.rfind("table", 0) == 0 && l != "table \"Runs\"") break;
    if (l == "row") {
      ++row;
      cell = 0;
    } else if (l.rfind("cell", 0) == 0 && ++cell == 10 && row > 0) {
      // With two key columns "Final Log" is cell 10: run id, run name, two keys, then test name,
      // item path, description, state and status come before it. Another number of keys would
      // shift it.
      cells.push_back(l);
    }
  }
  return cells;
}

// With a modifier, a log that exists becomes prefix, run directory and file name, and a missing
// one becomes a "not-found" text. Only the first of r1's three tests has a log file, so one call
// shows both outcomes.
TEST(OdsExtract, PathmodRewritesTheFinalLogCells) {
  ExtractArea x;
  const std::vector<db::key_like> r1_keys{{"SYSTEM", "linux"}, {"RELEASE", "1.0"}};
  const std::string present = x.rundir(0, "ai1") + "/log.html";
  ASSERT_TRUE(x.extract(x.out("m.ods"), r1_keys, "r1", std::string("/mnt")));
  EXPECT_EQ(final_logs(x.out("m.ods")),
            (std::vector<std::string>{str("/mnt" + present), str("log.html not-found"),
                                      str("log.html not-found")}));
  // A prefix with a backslash turns the slashes of the whole path round: "C:\x" before
  // "/w/log.html" is expected as "C:\x\w\log.html".
  std::string backslashed = "C:\\x" + present;
  for (auto& ch : backslashed)
    if (ch == '/') ch = '\\';
  // The reader prints a backslash as two, so the expected text needs them doubled before the
  // comparison.
  std::string escaped;
  for (char ch : backslashed) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  ASSERT_TRUE(x.extract(x.out("w.ods"), r1_keys, "r1", std::string("C:\\x")));
  EXPECT_EQ(final_logs(x.out("w.ods")).at(0), str(escaped));
  {
    // At verbosity 0 the missing logs give empty cells in place of the "not-found" text, while the
    // log that exists is still rewritten.
    ScopedVerbosity quiet(0);
    ASSERT_TRUE(x.extract(x.out("q.ods"), r1_keys, "r1", std::string("/mnt")));
  }
  EXPECT_EQ(final_logs(x.out("q.ods")),
            (std::vector<std::string>{str("/mnt" + present), str(""), str("")}));
  for (const char* f : {"m.ods", "w.ods", "q.ods"}) x.check_lo(x.out(f));
}

TEST(OdsExtract, OutputPathsRelativeAndInTheHomeDirectory) {
  ExtractArea x;
  {
    // The relative name is resolved against this directory, which is also where out() points, so
    // the file can be looked for there afterwards.
    zvtest::ScopedCwd cwd(x.tmp.path);
    std::string err;
    ASSERT_TRUE(x.extract("results.ods", linux_keys, "r%", std::nullopt, &err));
    EXPECT_NE(err.find("WARNING: path given, results.ods is relative, prefixing with current "
                       "directory"),
              std::string::npos)
        << err;
  }
  EXPECT_TRUE(fs::exists(x.out("results.ods")));
  x.check_lo(x.out("results.ods"));

  zvtest::TempDir home;
  const auto saved = common::home.get();
  common::home.set(home.str());
  zvtest::write_file(home / "r.ods", "old");
  // The result is kept instead of asserted at once: a failed ASSERT returns from the test, and the
  // process-wide home directory would then stay changed. The target already holds "old", so the
  // call must also replace an existing file.
  const bool ok = x.extract("~/r.ods", {{"SYSTEM", "sun"}, {"RELEASE", "%"}}, "r3", std::nullopt);
  common::home.set(saved);
  ASSERT_TRUE(ok);
  auto tables = odstest::facts(odstest::read_ods(home / "r.ods"), {"table"});
  EXPECT_EQ(tables, (std::vector<std::string>{"table \"Runs\"", "table \"a\""}));
  x.check_lo(home / "r.ods");

  // "~name" is that user's home; an unknown user is reported, nothing written.
  std::string err;
  EXPECT_FALSE(x.extract("~no-such-user-zv67/r.ods", linux_keys, "r%", std::nullopt, &err));
  EXPECT_NE(err.find("ERROR: could not write spreadsheet ~no-such-user-zv67/r.ods: no user "
                     "no-such-user-zv67"),
            std::string::npos)
      << err;
  EXPECT_TRUE(x.tmp_parent_empty());
}

TEST(OdsExtract, TemporaryDirectoryIsPrivateAndRemoved) {
  ExtractArea x;
  // These patterns look like paths that climb out of a directory. They match no run, so the sheet
  // is empty, and they must leave no trace in the names of files or directories.
  for (const std::string patt : {"../x", "%/../../y"}) {
    SCOPED_TRACE(patt);
    ASSERT_TRUE(x.extract(x.out("p.ods"), linux_keys, patt, std::nullopt));
    EXPECT_EQ(odstest::facts(odstest::read_ods(x.out("p.ods")), {"table"}),
              std::vector<std::string>{"table \"Runs\""});
    x.check_lo(x.out("p.ods"));
    EXPECT_TRUE(x.tmp_parent_empty());
    // The whole tree under TMPDIR is walked, so a stray file at any depth fails the comparison;
    // just the output and the emptied parent directory may remain.
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(x.tmp.path))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{
                         "p.ods", fs::path(db::extract_tmp_parent()).filename().string()}));
    // Removed so that the next pattern has to produce its own file.
    fs::remove(x.out("p.ods"));
  }
  const std::string parent = db::extract_tmp_parent();
  struct Bad {
    const char* what;
    std::function<void()> make;
  };
  // The target of the symbolic link below. It must stay empty, which shows that nothing was
  // written through the link.
  zvtest::TempDir elsewhere;
  const std::vector<Bad> bad{
      {"a symbolic link", [&] { fs::create_directory_symlink(elsewhere.path, parent); }},
      {"open to others", [&] {
         // The mode is set in a separate step because the one given at creation would be cut down
         // by the umask.
         fs::create_directory(parent);
         ::chmod(parent.c_str(), 0755);
       }}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    // For a symbolic link this removes the link and not the directory it points to, so elsewhere
    // survives into the second case.
    fs::remove_all(parent);
    b.make();
    std::string err;
    EXPECT_FALSE(x.extract(x.out("bad.ods"), linux_keys, "r%", std::nullopt, &err));
    // A search limited to position 0 asks that the message open the output, so nothing may be
    // printed ahead of it.
    EXPECT_EQ(err.rfind("ERROR: unusable temporary directory " + parent + ": ", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(x.out("bad.ods")));
    EXPECT_TRUE(fs::is_empty(elsewhere.path));
    EXPECT_TRUE(fs::is_empty(parent));
  }
  fs::remove_all(parent);
}

TEST(OdsExtract, UnknownKeyNameIsRefusedBeforeAnythingIsDone) {
  ExtractArea x;
  // Connections are closed before both readings of the main database, so the two byte strings are
  // compared in the same settled state.
  db::close_all(*x.h, x.a.area);
  const std::string main_before = zvtest::read_file(x.a.main_db());
  std::string err;
  EXPECT_FALSE(
      x.extract(x.out("k.ods"), {{"RELEASE; DROP TABLE runs", "%"}}, "%", std::nullopt, &err));
  EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
  EXPECT_NE(err.find("RELEASE; DROP TABLE runs"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(x.out("k.ods")));
  // The parent directory does not even exist, so the key name was refused before any temporary
  // work started.
  EXPECT_FALSE(fs::exists(db::extract_tmp_parent()));
  db::close_all(*x.h, x.a.area);
  EXPECT_EQ(zvtest::read_file(x.a.main_db()), main_before);
}

// Without keys the "Runs" sheet goes straight from the run name to the fixed columns, and an empty
// key list with "%" selects the single run. The area is built by hand because ExtractArea has
// keys.
TEST(OdsExtract, AreaWithoutKeysAndAnEmptyKeyList) {
  dbtest::KeyArea a(std::vector<std::string>{});
  a.area.configdat->set("setup", "sychronous", "0");
  auto h = a.local();
  zvtest::TempDir tmp;
  zvtest::ScopedEnv env;
  env.set("TMPDIR", tmp.str());
  const auto run = *db::register_run(*h, a.area, {}, "solo", "new", "n/a", "me");
  db::testmeta_add_record(*h, a.area, "t");
  auto d = db::get_run_db(*h, a.area, static_cast<int>(run));
  d.db->run("INSERT INTO tests (run_id,testname,item_path,event_time) VALUES (?,'t','',NULL);",
            {Cell(run)});
  ASSERT_TRUE(db::extract_ods_file(*h, a.area, tmp / "n.ods", {}, "%", std::nullopt));
  const auto lines = odstest::tables(odstest::read_ods(tmp / "n.ods"));
  std::vector<std::string> want{"table \"Runs\"", "column 2"};
  append(want, runs_header({}));
  ASSERT_GE(lines.size(), want.size() + 4);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
  // Run id, run name, test name; a NULL event time is an empty cell.
  EXPECT_EQ(lines[want.size() + 1], num(std::to_string(run)));
  EXPECT_EQ(lines[want.size() + 2], str("solo"));
  EXPECT_EQ(lines[want.size() + 3], str("t"));
  // Nine cells after the run id comes "When Run": run name, test name, item path, description,
  // state, status, final log and run duration lie between them.
  EXPECT_EQ(lines[want.size() + 1 + 9], str(""));
  zvtest::TempDir lo;
  odstest::check_with_libreoffice(tmp / "n.ods", lo.str());
  db::close_all(*h, a.area);
}

TEST(OdsExtract, DamagedRunDatabaseIsReportedAndNothingWritten) {
  ExtractArea x;
  // The area is closed and opened again so that the extract has to open the damaged file itself
  // and cannot go on with a connection from the setup.
  db::close_all(*x.h, x.a.area);
  x.h = x.a.local();
  const std::string damaged = db::dbfile_path(static_cast<int>(x.runs[1]), x.a.area);
  // 4096 bytes of "x" lack the header that SQLite expects at the start of a database file, so
  // reading it fails. Only r2 is damaged; r1 stays readable, yet no partial spreadsheet may
  // appear.
  zvtest::write_file(damaged, std::string(4096, 'x'));
  const auto before = x.run_files();
  std::string err;
  EXPECT_FALSE(x.extract(x.out("d.ods"), linux_keys, "r%", std::nullopt, &err));
  const auto lines = zvtest::split_lines(err);
  // One line with "ERROR" is allowed, so a failure reported again by an outer layer would fail the
  // test.
  int errors = 0;
  for (const auto& l : lines) errors += l.find("ERROR") != std::string::npos;
  EXPECT_EQ(errors, 1) << err;
  EXPECT_NE(err.find("ERROR: could not read the run database " + damaged + ": "), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(x.out("d.ods")));
  EXPECT_TRUE(x.tmp_parent_empty());
  EXPECT_EQ(x.run_files(), before);
}

}  // namespace
