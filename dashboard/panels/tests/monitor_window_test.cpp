// The run-control and task-monitor window on the recording backend and the
// fake clock, over a scratch area with keys arch and os (a run r1 on
// linux/x86), its monitor database, and a stand-in harness program that
// records its arguments and working directory.
#include "dashboard/panels/monitor_window.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/monitor_handlers.hpp"
#include "dashboard/panels/tests/testwin_fixture.hpp"
#include "common/state.hpp"
#include "db/state.hpp"
#include "platform/clock.hpp"
#include "stores/identity.hpp"
#include "stores/monitor.hpp"

namespace {

namespace fs = std::filesystem;
using gui::testing::press;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct MonitorArea {
  zvtest::ScopedEnv env;
  zv::clock::ScopedFake clock;
  twtest::WindowArea w;
  // The user's home (its task secret) lies in the test's directory.
  std::optional<std::string> saved_home = common::home.get();
  // The handle is shared with the window under test, so a test can see what Quit did to it.
  std::shared_ptr<db::dbstruct> h;
  fs::path starts;
  // Everything printed during build() and ticks() is added here, so a check may look for a message
  // from an earlier step.
  std::string out, err;
  // The owner name the monitor accepts tasks from; tests compare it with what the queue holds.
  const std::string me = stores::login_name();

  // With the default keys a target reads arch/os, as in linux/x86.
  explicit MonitorArea(const db::keyval_list& keys = {{"arch", "linux"}, {"os", "x86"}}) : w(keys) {
    starts = w.dir / "starts";
    fs::create_directories(starts);
    // One file per start: the working directory, then one argument a line.
    const fs::path stand_in = w.dir / "zelvar-stand-in";
    // The shell's process id names the record, so starts do not overwrite each other. The record
    // is written under a .tmp name and then moved, which lets wait_starts skip the half-written
    // ones.
    zvtest::write_file(stand_in,
                       "#!/bin/sh\nf=" + zvtest::shell_quote(starts.string()) +
                           "/$$\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } "
                           ">\"$f.tmp\" && mv \"$f.tmp\" \"$f\"\n",
                       true);
    // Names the program the monitor starts for a task; a test may set it again before build().
    env.set("ZV_ZELVAR", stand_in.string());
    fs::create_directories(w.dir / "home");
    common::home.set(w.dir / "home");
    dashboard::tim = gui::timer();
    gui::set(dashboard::tim, "TIME", "300");
    gui::set(dashboard::tim, "RUN", "YES");
    h = db::make_dbstruct(db::dbfile_path(std::nullopt, w.area), true);
    tasks::open_db(w.area);
  }
  ~MonitorArea() {
    // The window's state and the task handlers are dropped before the databases they work on are
    // closed. The home setting is global to the process and must be put back for the tests that
    // follow.
    monitor::reset();
    tasks::clear_monitor_handlers();
    db::close_all(*h, w.area);
    tasks::close_db(w.area);
    dashboard::tim = {};
    common::home.set(saved_home);
  }

  void build() {
    // googletest allows one capture per stream at a time, so a test that captures output itself
    // must have ended its capture before it calls build() or ticks().
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    monitor::gui_monitor(*h, w.area);
    collect();
  }
  // Output since the last collect.
  void collect() {
    // Getting the captured text also ends the capture, so this must follow a pair of Capture
    // calls.
    out += testing::internal::GetCapturedStdout();
    err += testing::internal::GetCapturedStderr();
  }
  // A tick is 300 ms, the period of the timer set in the constructor, so n ticks stand for n times
  // 0.3 s.
  void ticks(int n = 1) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) gui::testing::advance(300);
    collect();
  }
  // Number 0 selects main.db, while nullopt, used elsewhere here, gives the directory that holds
  // it.
  std::string main_db() const { return db::dbfile_path(0, w.area); }
  std::string monitor_db() const { return tasks::get_task_db_path(w.area) + "/monitor.db"; }
  std::string q(const std::string& sql) const { return dbtest::sqlite3_cmd(main_db(), sql); }
  // A task queued as this user's own paths queue it, with its proof.
  std::string insert(const std::string& action, const std::string& target, const std::string& name,
                     const std::string& testpatt = "%", const std::string& params = "") {
    EXPECT_TRUE(tasks::add_own(*h, w.area, action, target, name, testpatt, params));
    // The new task is the one with the highest id, which holds as long as nothing else adds to the
    // queue in between.
    return q("SELECT max(id) FROM tasks_queue;");
  }
  // A row written straight into the queue, as anybody who can write main.db
  // can write one: no proof.
  std::string forge(const std::string& action, const std::string& owner,
                    const std::string& target, const std::string& name,
                    const std::string& params = "") {
    // The id is read in the same command as the insert, because last_insert_rowid() belongs to the
    // connection that inserted.
    return q(
        "INSERT INTO tasks_queue (action,owner,state,target,name,testpatt,keylock,params,"
        "creation_time,execution_time) VALUES ('" +
        action + "','" + owner + "','new','" + target + "','" + name + "','%','k','" + params +
        "',strftime('%s','now'),0); SELECT last_insert_rowid();");
  }
  std::string state(const std::string& id) {
    return q("SELECT state FROM tasks_queue WHERE id=" + id + ";");
  }
  // The records of the stand-in's starts, waited for at most 10 s.
  std::vector<std::vector<std::string>> wait_starts(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::vector<std::vector<std::string>> found;
      for (const auto& e : fs::directory_iterator(starts))
        if (e.path().extension() != ".tmp")
          found.push_back(zvtest::split_lines(zvtest::read_file(e.path())));
      // After the time limit it returns what there is, so callers must check the count before they
      // index. The order follows the directory listing and says nothing about which start came
      // first.
      if (found.size() >= n || std::chrono::steady_clock::now() > end) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string value(gui::Handle h) { return gui::get(h, "VALUE").value_or(""); }
  // A field is found through its label: the label's parent must have exactly two children, the
  // label and the input. Other labels with the same text are passed over, and when none fits the
  // test fails and gets an empty handle.
  gui::Handle field(const std::string& name) {
    for (auto row : gui::testing::find("label", name)) {
      auto kids = twtest::children(gui::detail::lookup(row)->parent->handle());
      if (kids.size() == 2) return kids[1];
    }
    ADD_FAILURE() << "no field " << name;
    return {};
  }
};

void set_time(const std::string& path, double t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  // The fraction of the second becomes nanoseconds: a time ending in .5 gives about 500000000.
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - static_cast<double>(ts[0].tv_sec)) * 1e9);
  // A -wal file may not exist, and then there is nothing to set.
  if (::access(path.c_str(), F_OK) == 0) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
}

}  // namespace

TEST(MonitorWindow, BuildsRegistersAndFillsBothViewsOnTheFirstTick) {
  MonitorArea a;
  a.build();
  EXPECT_TRUE(
      has(a.out + a.err, "Register monitor, pid: " + std::to_string(::getpid()) + ", hostname: "))
      << a.out << a.err;
  // Registration happens while the window is built, before the first tick.
  EXPECT_EQ(dbtest::sqlite3_cmd(a.monitor_db(), "SELECT count(*) FROM monitors WHERE pid=" +
                                                    std::to_string(::getpid()) + ";"),
            "1");
  const auto p = monitor::parts();
  EXPECT_EQ(gui::get(p.dialog, "TITLE"), "Run Controls");
  // The placeholder both views hold until the first tick fills them: 4 letters and 47 dots, 51
  // characters in all.
  const std::string none = "None" + std::string(47, '.');
  EXPECT_EQ(a.value(p.tasks_view), none);
  EXPECT_EQ(a.value(p.monitors_view), none);
  for (const char* title : {"Keys", "Run Vars", "Controls", "Runs", "Misc"})
    EXPECT_EQ(gui::testing::find("frame", title).size(), 1u) << title;
  EXPECT_EQ(twtest::child_titles(p.keys_box).size(), 2u);
  for (const char* key : {"arch", "os", "runname", "testpatts", "params"}) {
    const auto label = twtest::only("label", key);
    EXPECT_EQ(gui::get(label, "SIZE"), "60x15") << key;
  }
  // The view sits in a box inside the tabs, so the tabs element is its grandparent.
  const std::vector<gui::Handle> tabs{gui::detail::lookup(p.tasks_view)->parent->parent->handle()};
  ASSERT_EQ(gui::kind(tabs[0]), "tabs");
  EXPECT_EQ(gui::get(tabs[0], "TABTITLE0"), "Actions");
  EXPECT_EQ(gui::get(tabs[0], "TABTITLE1"), "Monitors");

  a.ticks();
  // With an empty queue the listing is its heading alone, so the placeholder must be gone.
  EXPECT_EQ(a.value(p.tasks_view), tasks::tasks_to_text({}));
  EXPECT_TRUE(has(a.value(p.tasks_view), "id        action    owner     state       "))
      << a.value(p.tasks_view);
  EXPECT_TRUE(has(a.value(p.monitors_view), "id  pid     start time")) << a.value(p.monitors_view);
  EXPECT_TRUE(has(a.value(p.monitors_view), std::to_string(::getpid())));
}

TEST(MonitorWindow, AnAreaWithoutKeysHasAnEmptyKeysFrame) {
  MonitorArea a(db::keyval_list{});
  a.build();
  EXPECT_TRUE(twtest::children(monitor::parts().keys_box).empty());
  // Without keys there is no value to demand, so a run name alone is enough to queue, and the
  // target stays empty.
  gui::testing::edit(a.field("runname"), "r9");
  testing::internal::CaptureStdout();
  press(twtest::only("button", "Start"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Launch Run\n");
  EXPECT_EQ(a.q("SELECT target||'|'||name FROM tasks_queue;"), "|r9");
}

TEST(MonitorWindow, TheRunButtonsQueueOneTaskOrSayWhatIsMissing) {
  MonitorArea a;
  a.build();
  // Nothing typed yet: the first key is named, nothing queued, the word printed.
  testing::internal::CaptureStdout();
  // The fields are checked in the order arch, os, run name, and the first empty one is reported.
  // The three presses here each leave a different one empty, which gives the three messages below
  // in that order.
  press(twtest::only("button", "Start"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Launch Run\n");
  gui::testing::edit(a.field("arch"), "linux");
  gui::testing::edit(a.field("runname"), "r1");
  press(twtest::only("button", "Start"));  // os still missing
  gui::testing::edit(a.field("os"), "x86");
  gui::testing::edit(a.field("runname"), "");
  press(twtest::only("button", "Start"));
  EXPECT_EQ(a.w.messages.get(),
            (std::vector<std::string>{"Give a value for key arch before queueing a run task",
                                      "Give a value for key os before queueing a run task",
                                      "Give a run name before queueing a run task"}));
  EXPECT_EQ(a.q("SELECT count(*) FROM tasks_queue;"), "0");

  gui::testing::edit(a.field("runname"), "r1");
  press(twtest::only("button", "Start"));
  // An empty testpatts field is queued as %, which matches everything.
  EXPECT_EQ(a.q("SELECT action||'|'||state||'|'||target||'|'||name||'|'||testpatt||'|'||owner"
                " FROM tasks_queue;"),
            "run|new|linux/x86|r1|%|" + a.me);

  // Params that would pick another configuration are refused at once.
  gui::testing::edit(a.field("params"), "-config ../evil/zelvar.config");
  press(twtest::only("button", "Start"));
  EXPECT_EQ(a.w.messages.get().back(), "A task's params may not carry -config; no run task queued");
  // The count is still 1 from the task before, so the refused one left no row behind.
  EXPECT_EQ(a.q("SELECT count(*) FROM tasks_queue;"), "1");
  gui::testing::edit(a.field("params"), "");

  gui::testing::edit(a.field("testpatts"), "t1%");
  testing::internal::CaptureStdout();
  press(twtest::only("button", "Remove"));
  press(twtest::only("button", "Rollup"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Remove Run\nRollup Run\n");
  // The earlier run task is left out, so this shows just the two new rows, with the pattern typed
  // above.
  EXPECT_EQ(a.q("SELECT group_concat(action||'|'||testpatt, ' ') FROM tasks_queue "
                "WHERE action<>'run';"),
            "remove|t1% rollup|t1%");
}

TEST(MonitorWindow, TheIdsFieldDeletesOnlyAListOfWholeNumbers) {
  MonitorArea a;
  a.build();
  // Six rows in a fresh queue get the ids 1 to 6, which the table below counts on.
  for (int i = 0; i < 6; ++i) a.insert("run", "linux/x86", "r" + std::to_string(i));
  const auto ids = monitor::parts().ids_field;
  struct Case {
    std::string text, left;
    bool message;
  };
  // The cases share one queue, so what is left carries over from case to case. A list with one bad
  // entry is refused as a whole: "3,x" leaves 3 in place. Blanks around numbers and empty entries
  // are ignored, so " 1 ,, 6" removes 1 and 6.
  for (const Case& c : std::vector<Case>{{"1; DROP TABLE tasks_queue", "1,2,3,4,5,6", true},
                                         {"3,x", "1,2,3,4,5,6", true},
                                         {"3, 5", "1,2,4,6", false},
                                         {" 1 ,, 6", "2,4", false}}) {
    SCOPED_TRACE(c.text);
    const std::size_t before = a.w.messages.get().size();
    gui::testing::edit(ids, c.text);
    press(twtest::only("button", "Remove tasks by id"));
    EXPECT_EQ(a.q("SELECT group_concat(id) FROM (SELECT id FROM tasks_queue ORDER BY id);"),
              c.left);
    const auto m = a.w.messages.get();
    // Exactly one more message for a refused list and none for an accepted one.
    ASSERT_EQ(m.size(), before + (c.message ? 1 : 0));
    if (c.message) {
      EXPECT_EQ(m.back(), "Task ids must be whole numbers separated by commas: " + c.text);
    }
  }
}

TEST(MonitorWindow, ATickAfterAQueueWriteHandsOutTheTaskToTheHarness) {
  MonitorArea a;
  a.build();
  a.ticks();
  const std::string id = a.insert("run", "linux/x86", "r1");
  a.ticks();
  EXPECT_TRUE(has(a.out, "tasks:process-queue task: #(" + id)) << a.out;
  const auto starts = a.wait_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  // The first entry is the directory the program ran in. It is compared in resolved form, since
  // the scratch path may lead through a symbolic link.
  EXPECT_EQ(starts[0], (std::vector<std::string>{fs::canonical(a.w.area.path).string(), "-runtests",
                                                 "%", "-target", "linux/x86", "-runname", "r1"}));
  EXPECT_EQ(a.state(id), "done");
  // The listing shows it on the pass after.
  a.ticks();
  EXPECT_TRUE(has(a.value(monitor::parts().tasks_view), "linux/x86"))
      << a.value(monitor::parts().tasks_view);

  // A removal task, with params split into words; no shell reads the target.
  const std::string rid = a.insert("remove", "a$(touch pwned)/x", "r1", "t%", "-v  -keepgoing");
  a.ticks();
  const auto both = a.wait_starts(2);
  ASSERT_EQ(both.size(), 2u);
  const std::vector<std::string> expect{fs::canonical(a.w.area.path).string(),
                                        "-remove-runs",
                                        "-target",
                                        "a$(touch pwned)/x",
                                        "-runname",
                                        "r1",
                                        "-testpatt",
                                        "t%",
                                        "-v",
                                        "-keepgoing"};
  // The record of the earlier run task is still there and the listing has no fixed order, so the
  // new one may be either of the two.
  EXPECT_TRUE(both[0] == expect || both[1] == expect);
  // An expanded target would have left the file in the area or in this process's working
  // directory, so both are checked.
  EXPECT_FALSE(fs::exists(a.w.area.path + "/pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_EQ(a.state(rid), "done");
}

TEST(MonitorWindow, ATaskWrittenInTheSameSecondAsTheReadBackIsStillSeen) {
  MonitorArea a;
  a.build();
  a.ticks();
  // Every watched file a whole second ahead, then a pass reads them back.
  const double base = static_cast<double>(::time(nullptr)) + 100.2;
  for (const auto& p : {a.main_db(), a.main_db() + "-wal", a.monitor_db(), a.monitor_db() + "-wal"})
    set_time(p, base);
  a.ticks();
  const std::string id = a.insert("run", "linux/x86", "r1");
  // The insert stamps the file with the present, which is earlier than base, so the time is moved
  // on by hand.
  set_time(a.main_db(), base + 0.3);
  a.ticks();
  EXPECT_TRUE(has(a.out, "tasks:process-queue task: #(" + id)) << a.out;
  EXPECT_EQ(a.wait_starts(1).size(), 1u);
  EXPECT_EQ(a.state(id), "done");
}

// Rows anybody could have written are left alone: another user's, and this
// user's without the proof (a forged one); each stays "new", untouched, and
// is reported once in the monitor's life.
TEST(MonitorWindow, TasksOfAnotherUserOrWithoutProofOrTargetAreNotRun) {
  MonitorArea a;
  a.build();
  a.ticks();
  // This row fails on its owner; the next one names the right owner but lacks the proof.
  const std::string other = a.forge("run", "someone-else", "linux/x86", "r1");
  const std::string forged = a.forge("remove", a.me, "linux/x86", "r1", "-config ../evil.config");
  a.ticks();
  EXPECT_TRUE(
      has(a.err, "WARNING: task " + other + " was queued by someone-else, not run by " + a.me))
      << a.err;
  EXPECT_TRUE(has(a.err, "WARNING: task " + forged + " carries no proof that " + a.me +
                             " queued it, not run"))
      << a.err;
  // Later passes (a write to the queue wakes each) say nothing more.
  const std::size_t said = a.err.size();
  // The write makes main.db newer, so that the following passes really look at the queue; without
  // it their silence would prove nothing.
  a.q("UPDATE runs SET comment='x';");
  a.ticks(3);
  EXPECT_EQ(a.err.substr(said).find("WARNING: task " + other), std::string::npos) << a.err;
  EXPECT_EQ(a.err.substr(said).find("WARNING: task " + forged), std::string::npos) << a.err;
  for (const auto& id : {other, forged}) {
    // These are the values forge() wrote, so the monitor neither claimed the rows nor changed
    // their state.
    EXPECT_EQ(a.q("SELECT state||'|'||keylock||'|'||execution_time FROM tasks_queue WHERE id=" +
                  id + ";"),
              "new|k|0");
  }
  // This task does carry the proof, so it gets past that check and is then killed for its empty
  // target, unlike the two left as new.
  const std::string empty = a.insert("run", "", "r1");
  a.ticks();
  EXPECT_TRUE(has(a.err, "WARNING: task " + empty + " has no target")) << a.err;
  EXPECT_EQ(a.state(empty), "killed");
  // Nothing was started for either.
  a.ticks(3);
  // The three extra ticks give a late start the chance to show up.
  EXPECT_TRUE(fs::is_empty(a.starts));
}

TEST(MonitorWindow, ARollupTaskMakesTheRunInThisProcess) {
  MonitorArea a;
  a.build();
  a.ticks();
  const std::string id = a.insert("rollup", "linux/x86", "rolled");
  a.ticks();
  // Unlike run and remove, a rollup starts no program, so the result can be read straight after
  // the tick without waiting.
  EXPECT_EQ(a.state(id), "done") << a.out << a.err;
  // The target is split along the keys: linux goes to arch and x86 to os.
  EXPECT_EQ(a.q("SELECT count(*) FROM runs WHERE runname='rolled' AND arch='linux' AND os='x86';"),
            "1");
  // A target without a value for os is refused.
  const std::string bad = a.insert("rollup", "linux", "rolled2");
  a.ticks();
  EXPECT_EQ(a.state(bad), "killed");
  EXPECT_TRUE(has(a.err, "gives no value for key os")) << a.err;
  EXPECT_EQ(a.q("SELECT count(*) FROM runs WHERE runname='rolled2';"), "0");
}

TEST(MonitorWindow, QuietTicksWriteNothingAndTheUpkeepRunsEveryTenSeconds) {
  MonitorArea a;
  a.build();
  a.ticks();
  // The last update lies 800 s back by SQLite's own clock, long enough for the upkeep to treat the
  // monitor as gone.
  const std::string stale =
      dbtest::sqlite3_cmd(a.monitor_db(),
                          "INSERT INTO monitors (pid,start_time,last_update,hostname,username) "
                          "VALUES (1,0,strftime('%s','now')-800,'elsewhere','x');"
                          "SELECT last_insert_rowid();");
  a.ticks();  // the write to monitor.db redraws once
  // From here on the recording holds just the writes of the quiet ticks.
  gui::testing::clear_writes();
  a.ticks(10);  // 3 s
  const auto p = monitor::parts();
  // Recorded writes name their element as text, so the view handles are turned into text for the
  // comparison.
  for (const auto& wr : gui::testing::writes())
    EXPECT_FALSE(wr.handle == gui::to_text(p.tasks_view) ||
                 wr.handle == gui::to_text(p.monitors_view))
        << wr.handle << " " << wr.name;
  // Only 3 s have passed and the stale row is still there, so the upkeep does not run on each
  // tick.
  EXPECT_EQ(
      dbtest::sqlite3_cmd(a.monitor_db(), "SELECT count(*) FROM monitors WHERE id=" + stale + ";"),
      "1");
  // With the 10 ticks before, 35 ticks make 10.5 s, which passes the upkeep's 10 s.
  a.ticks(25);  // past 10 s since the first upkeep
  EXPECT_EQ(
      dbtest::sqlite3_cmd(a.monitor_db(), "SELECT count(*) FROM monitors WHERE id=" + stale + ";"),
      "0");
  EXPECT_TRUE(has(a.out + a.err, "Going to delete stale record for monitor with pid 1"));
}

TEST(MonitorWindow, MissingWatchedFilesKeepTheTimerGoing) {
  MonitorArea a;
  a.build();
  a.ticks();
  // Every watched file gone: ticks do nothing, and the timer runs on.
  EXPECT_FALSE(fs::exists(a.w.area.path + "/monitor.db"));
  const std::string top = a.w.area.path + "/zelvar.db", top_hidden = a.w.dir / "zelvar.db";
  // Moved within the scratch area instead of deleted, so that the same files can be put back and
  // connections already open still refer to them.
  fs::rename(top, top_hidden);
  const std::string dbdir = db::dbfile_path(std::nullopt, a.w.area);
  const std::string hidden = a.w.dir / "hidden";
  fs::rename(dbdir, hidden);
  a.ticks(3);
  // A pass that finds no files must not stop the timer, or the window would not notice their
  // return.
  EXPECT_EQ(gui::get(dashboard::tim, "RUN"), "YES");
  // The directory has to be back before insert(), which writes to main.db.
  fs::rename(hidden, dbdir);
  // With the area-top files still missing, a write to main.db is seen.
  const std::string id = a.insert("run", "linux/x86", "r1");
  a.ticks();
  EXPECT_TRUE(has(a.out, "tasks:process-queue task: #(" + id)) << a.out;
  fs::rename(top_hidden, top);
}

TEST(MonitorWindow, QuitClosesTheDatabasesAndCloseEndsTheLoop) {
  {
    MonitorArea a;
    a.build();
    a.ticks();
    // Posted so that the press happens inside the loop it is meant to end.
    gui::post([] { press(twtest::only("button", "Quit")); });
    EXPECT_EQ(gui::main_loop(), 0);
    // Quit closes what the fixture opened: the main database, the per-run ones and the task
    // database of this area.
    EXPECT_FALSE(a.h->main());
    EXPECT_TRUE(a.h->fields.lock()->localdb.empty());
    const std::string key = common::area_key(a.w.area);
    EXPECT_EQ(db::task_db.get().count(key), 0u);
  }
  {
    MonitorArea a;
    a.build();
    gui::post([] { gui::testing::close(monitor::parts().dialog); });
    EXPECT_EQ(gui::main_loop(), 0);
    // Closing the dialog ends the loop with the same result but leaves the task database open, and
    // the fixture closes it afterwards.
    EXPECT_EQ(db::task_db.get().count(common::area_key(a.w.area)), 1u);
  }
}

TEST(MonitorWindow, AHarnessThatCannotStartKillsTheTask) {
  MonitorArea a;
  const std::string missing = a.w.dir / "no-such-zelvar";
  a.env.set("ZV_ZELVAR", missing);
  a.build();
  a.ticks();
  const std::string id = a.insert("run", "linux/x86", "r1");
  a.ticks();
  // The failed start is known within the same tick, so the task ends as killed, not done, and the
  // message names the program that was tried.
  EXPECT_EQ(a.state(id), "killed");
  EXPECT_TRUE(has(a.err, "ERROR: task " + id + ": could not start " + missing)) << a.err;
}
