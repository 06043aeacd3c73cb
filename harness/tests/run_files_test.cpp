// Runs whose database files cannot be used as they are: a file that is no
// database, an empty file, a read-only area, a full disk. Each ends at once
// with one line that names the file and what to do, or mends what can be
// mended; nothing stored is changed. Real runs of zelvar with their servers,
// each bounded by timeout(1) so that a retry storm is a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.hpp"

using zvtest::CommandResult;
using zvtest::shell_quote;

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> error_lines(const std::string& out) {
  std::vector<std::string> errors;
  for (const auto& l : zvtest::split_lines(out))
    if (has(l, "ERROR")) errors.push_back(l);
  return errors;
}

// A run area with two tests at top (a temporary directory, or a mount).
struct RunArea {
  std::string top;
  explicit RunArea(std::string at) : top(std::move(at)) {
    zvtest::write_file(top + "/zelvar.config",
                       "[fields]\nSYSTEM\nRELEASE\n\n[setup]\nlinktree " + top +
                           "/links\nlaunchwait no\nrun-wait yes\nminspace 0\n\n[server]\n"
                           "required no\n\n[jobtools]\nlauncher nohup\n\n[disks]\ndisk0 " +
                           top + "/runs\n");
    zvtest::write_file(top + "/runconfigs.config", "[a/b]\nGREETING hi\n");
    std::filesystem::create_directories(top + "/runs");
    test("t1", "[ezsteps]\ns1 echo one\n");
    test("t2", "[ezsteps]\ns1 echo two\n");
  }
  void test(const std::string& name, const std::string& testconfig) {
    zvtest::write_file(top + "/tests/" + name + "/testconfig", testconfig);
  }
  // Variables added to the harness's environment ("NAME=VALUE ").
  std::string extra_env;
  // Words put before the harness's command (another user's, say).
  std::string as_user;
  std::string db(const std::string& name) const { return top + "/links/.db/" + name; }
  CommandResult zelvar(const std::string& args, int limit = 60) const {
    return zvtest::run_command("cd " + shell_quote(top) + " && " + as_user +
                               "env -u ZV_RUN_AREA_HOME -u ZV_TARGET " + extra_env +
                               "timeout -k 5 " + std::to_string(limit) + " " +
                               shell_quote(ZV_ZELVAR_EXE) + " " + args + " < /dev/null");
  }
  CommandResult run(const std::string& more = "", int limit = 60) const {
    return zelvar("-runtests % -target a/b -runname r1 " + more, limit);
  }
  std::string sql(const std::string& name, const std::string& query) const {
    return zvtest::sqlite3(db(name), query).out;
  }
};

// The words that run a command as an ordinary user, for whom modes hold:
// none when this is one already; nothing when root cannot drop to one.
std::optional<std::string> as_ordinary_user() {
  if (::geteuid() != 0) return std::string();
  const std::string words = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  if (zvtest::run_command(words + "true").code != 0) return std::nullopt;
  return words;
}

// A mount of a small tmpfs at dir, unmounted again at the end; `ok` false
// (with the reason) where this test cannot mount one.
struct Tmpfs {
  std::string dir;
  bool ok = false;
  std::string why;
  Tmpfs(std::string at, const std::string& size) : dir(std::move(at)) {
    std::filesystem::create_directories(dir);
    const CommandResult m =
        zvtest::run_command("mount -t tmpfs -o size=" + size + " tmpfs " + shell_quote(dir));
    ok = m.code == 0;
    why = m.out;
  }
  bool remount_read_only() {
    const CommandResult m = zvtest::run_command("mount -o remount,ro " + shell_quote(dir));
    why = m.out;
    return m.code == 0;
  }
  ~Tmpfs() {
    if (!ok) return;
    if (zvtest::run_command("umount " + shell_quote(dir)).code != 0)
      zvtest::run_command("umount -l " + shell_quote(dir));
  }
};

}  // namespace

// A run file or the area's server registry (monitor.db) that is no
// database: the run, and -print-run on the run, end at once with status 1
// and one ERROR line naming the file and what to do; the file stays as it
// was.
TEST(RunFiles, ARunFileThatIsNoDatabaseIsOneError) {
  zvtest::TempDir dir;
  RunArea a(dir / "area");
  const CommandResult first = a.run();
  ASSERT_EQ(first.code, 0) << first.out;
  const std::string saved = zvtest::read_file(a.db("1.db"));
  for (const std::string file : {"1.db", "monitor.db"}) {
    SCOPED_TRACE(file);
    zvtest::write_file(a.db("1.db"), saved);
    const std::string junk = "garbage\n";
    zvtest::write_file(a.db(file), junk);
    const std::string line =
        "this file cannot be used: " + a.db(file) + ": not a database: move it away or restore it";
    for (const std::string& args : {std::string("-runtests % -target a/b -runname r1"),
                                    std::string("-print-run -target a/b -runname r1")}) {
      const CommandResult r = a.zelvar(args);
      EXPECT_EQ(r.code, 1) << args << "\n" << r.out;
      const auto errors = error_lines(r.out);
      ASSERT_EQ(errors.size(), 1u) << args << "\n" << r.out;
      EXPECT_EQ(errors[0], "ERROR: " + line) << args;
    }
    EXPECT_EQ(zvtest::read_file(a.db(file)), junk);
  }
}

// A run file whose tests cannot be listed (its table gone) is no run without
// tests: the commands that list them end with an ERROR naming the file and
// status 1, where they reported the run complete (or changed nothing) and
// ended 0.
TEST(RunFiles, ARunFileWhoseTestsCannotBeListedIsAnError) {
  zvtest::TempDir dir;
  RunArea a(dir / "area");
  // No servers: the commands read the file itself.
  a.extra_env = "ZV_PROGRAM_OPRELAY=/nonexistent ";
  const CommandResult first = a.run();
  ASSERT_EQ(first.code, 0) << first.out;
  ASSERT_EQ(zvtest::sqlite3(a.db("1.db"), "ALTER TABLE tests RENAME TO tests_gone;").code, 0);
  for (const std::string args : {"-run-wait -target a/b -runname r1",
                                 "-set-state-status COMPLETED,PASS -target a/b -runname r1 "
                                 "-testpatt %"}) {
    SCOPED_TRACE(args);
    const CommandResult r = a.zelvar(args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "could not read run 1 in " + a.db("1.db"))) << r.out;
    EXPECT_FALSE(has(r.out, "Run completed")) << r.out;
  }
}

// A run file of 0 bytes (made by a reader before the run's first write) gets
// its tables, and the run passes.
TEST(RunFiles, AnEmptyRunFileGetsItsTables) {
  zvtest::TempDir dir;
  RunArea a(dir / "area");
  zvtest::write_file(a.db("1.db"), "");
  const CommandResult r = a.run();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("1.db",
                  "SELECT testname, state, status FROM tests WHERE testname <> 'bogustest' "
                  "ORDER BY testname;"),
            "t1|COMPLETED|PASS\nt2|COMPLETED|PASS\n")
      << r.out;
}

// An area on a read-only mount: one line naming the database directory,
// status 1, no retries; reading it still works.
TEST(RunFiles, AReadOnlyAreaIsOneLine) {
  zvtest::TempDir dir;
  Tmpfs disk(dir / "disk", "8m");
  if (!disk.ok) GTEST_SKIP() << "SKIPPED: cannot mount a tmpfs here: " << disk.why;
  RunArea a(disk.dir + "/area");
  const CommandResult first = a.run();
  ASSERT_EQ(first.code, 0) << first.out;
  // Emptied as a reader with create would leave it.
  zvtest::write_file(a.db("1.db"), "");
  if (!disk.remount_read_only())
    GTEST_SKIP() << "SKIPPED: cannot make the mount read-only: " << disk.why;
  const CommandResult r = a.run();
  EXPECT_EQ(r.code, 1) << r.out;
  const auto errors = error_lines(r.out);
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0],
            "ERROR: the run area's database directory " + a.top + "/links/.db is read-only")
      << r.out;
  // A reader that cannot write shows the empty run file as a run without
  // tests.
  const CommandResult print = a.zelvar("-print-run -target a/b -runname r1");
  EXPECT_EQ(print.code, 0) << print.out;
  EXPECT_TRUE(error_lines(print.out).empty()) << print.out;
}

// After kill -9 of a run, the next run of the same target and run name marks
// the task the dead run left running killed; a task of another machine
// stays as it is.
TEST(RunFiles, TheNextRunEndsTheTaskOfADeadRun) {
  zvtest::TempDir dir;
  RunArea a(dir / "area");
  a.test("long", "[ezsteps]\ns1 sleep 120\n");
  const std::string work = a.top + "/runs/a/b/r1/long";
  // The run in the background, killed with its test once the test runs.
  const CommandResult crash = zvtest::run_command(
      "cd " + shell_quote(a.top) + " && (env -u ZV_RUN_AREA_HOME " + shell_quote(ZV_ZELVAR_EXE) +
      " -runtests long -target a/b -runname r1 > first.out 2>&1 < /dev/null & echo $! > run.pid);"
      " for i in $(seq 1 300); do e=$(cut -s -d' ' -f2 " +
      shell_quote(work + "/zelvar.process") +
      " 2>/dev/null); [ -n \"$e\" ] && s=$(pgrep -P $e) && ls links/a/b/r1/.zelvar.run.* "
      ">/dev/null 2>&1 && break; sleep 0.1; done; kill -9 $(cat run.pid) $e $s");
  ASSERT_EQ(crash.code, 0) << crash.out << zvtest::read_file(a.top + "/first.out");
  ASSERT_EQ(a.sql("main.db", "SELECT state FROM tasks_queue;"), "running\n");
  // A run of the same name on another machine, with its record.
  a.sql("main.db",
        "INSERT INTO tasks_queue (action,owner,state,target,name,testpatt,params) VALUES "
        "('run-tests','ann','running','a/b','r1','%','() elsewhere 4242');");
  zvtest::write_file(a.top + "/links/a/b/r1/.zelvar.run.elsewhere.4242", "elsewhere 4242 1\n");
  const CommandResult r = a.run();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(a.sql("main.db",
                  "SELECT state, params LIKE '%elsewhere 4242' FROM tasks_queue "
                  "WHERE id <= 2 ORDER BY id;"),
            "killed|0\nrunning|1\n")
      << r.out;
  // The new run's own tasks (one per pass) have ended.
  EXPECT_EQ(a.sql("main.db", "SELECT DISTINCT state FROM tasks_queue WHERE id > 2;"), "done\n");
}

// A full disk under a run whose server holds the run's copy: the server's
// end cannot write the copy back, and the run says so with the path and
// ends non-zero instead of ending as a success; no test passes, and the
// files stay intact (a state the server wrote back before the disk filled,
// RUNNING, stays: the next run finds that test's process gone).
TEST(RunFiles, AFullDiskUnderARunServerEndsTheRunWithTheReason) {
  zvtest::TempDir dir;
  Tmpfs disk(dir / "disk", "8m");
  if (!disk.ok) GTEST_SKIP() << "SKIPPED: cannot mount a tmpfs here: " << disk.why;
  RunArea a(disk.dir + "/area");
  std::filesystem::remove_all(a.top + "/tests");
  a.test("big", "[ezsteps]\ns1 head -c 12000000 /dev/zero > big.bin\n");
  const CommandResult r = a.run("", 120);
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.code, 124) << "the run did not end by itself";
  EXPECT_TRUE(has(r.out, "ERROR: disk full: no space left in " + a.top + "/links/.db")) << r.out;
  EXPECT_EQ(a.sql("1.db", "SELECT count(*) FROM tests WHERE status='PASS';"), "0\n") << r.out;
  for (const char* db : {"main.db", "1.db"})
    EXPECT_EQ(a.sql(db, "PRAGMA integrity_check;"), "ok\n") << db;
}

// The database directory made read-only while the run's server holds the
// run: the server's writes back fail, and the run ends soon after its test
// with one ERROR naming the directory and status 1. The server's answer
// that the directory is read-only was taken for a failed exchange and
// tried again, until the run gave up a minute later on a server "alive but
// did not answer". Run as an ordinary user, for whom modes hold.
TEST(RunFiles, ADatabaseDirectoryMadeReadOnlyDuringARunIsOneError) {
  const auto user = as_ordinary_user();
  if (!user) GTEST_SKIP() << "SKIPPED: cannot run the harness as an ordinary user (setpriv)";
  zvtest::TempDir dir;
  RunArea a(dir / "area");
  const std::string go = dir / "go";
  a.test("held", "[ezsteps]\ns1 timeout 60 sh -c 'until [ -e " + go + " ]; do sleep 0.05; done'\n");
  a.as_user = *user;
  a.extra_env = "HOME=" + shell_quote(dir.str()) + " ";
  ASSERT_EQ(zvtest::run_command("chown -R nobody:nogroup " + shell_quote(dir.str())).code, 0);
  auto run = std::async(std::launch::async,
                        [&] { return a.zelvar("-runtests held -target a/b -runname r1", 90); });
  // The test runs, its state written back by the run's server (the file
  // is looked at once the run has made it: this reader would make it root's).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!std::filesystem::exists(a.db("1.db")) ||
          a.sql("1.db", "SELECT state FROM tests WHERE testname='held';") != "RUNNING\n") &&
         std::chrono::steady_clock::now() < until &&
         run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  ASSERT_EQ(a.sql("1.db", "SELECT state FROM tests WHERE testname='held';"), "RUNNING\n");
  const std::string dbdir = a.top + "/links/.db";
  ASSERT_EQ(::chmod(dbdir.c_str(), 0555), 0);
  zvtest::write_file(go, "");
  const CommandResult r = run.get();
  ::chmod(dbdir.c_str(), 0755);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: the run area's database directory " + dbdir + " is read-only"))
      << r.out;
  EXPECT_FALSE(has(r.out, "did not answer")) << r.out;
  EXPECT_EQ(a.sql("1.db", "SELECT count(*) FROM tests WHERE status='PASS';"), "0\n") << r.out;
  for (const char* db : {"main.db", "1.db"})
    EXPECT_EQ(a.sql(db, "PRAGMA integrity_check;"), "ok\n") << db;
}
