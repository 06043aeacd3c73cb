/*
 * Exercises the task queue against SQLite databases in scratch areas: queuing, claiming, resetting
 * stuck tasks, handing a task to its handler, refusing unproven ones, and the pattern lookups and
 * text output around them. Tests of the stored queue build a Queue, add rows through the tasks
 * functions or plain SQL, and read the results back. Ages are written into the rows instead of
 * being waited for, so limits can be checked at the exact second. Handlers are registered per
 * action outside the Queue, so a test that installs one removes it before the locals it captured
 * go away.
 */
#include "stores/tasks_queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "common/tests/debug_lines.hpp"
#include "db/files.hpp"
#include "fixture.hpp"
#include "stores/identity.hpp"
#include "stores/task_proof.hpp"

using zv::sqlite::to_text;

namespace {

struct Queue : storetest::MonitorArea {
  std::shared_ptr<db::dbstruct> h = db::make_dbstruct(std::nullopt, true);
  // Run id 0 selects the database that holds tasks_queue. The connection belongs to h, so the
  // reference is good only while this Queue lives.
  db::Connection& main() { return *db::get_db(*h, area, 0).db; }
  // Queues a task the normal way and then forces its state, because tasks::add itself stores
  // "new". The id is read back as the highest one, which holds as long as nobody else inserts
  // between the two statements.
  std::int64_t add(const std::string& action, const std::string& state = "new",
                   const std::string& params = "p") {
    tasks::add(*h, area, action, "ann", "t1/t2", "run1", "%", params);
    auto id = main().query("SELECT max(id) FROM tasks_queue;")[0][0];
    main().run("UPDATE tasks_queue SET state=? WHERE id=?;", {state, id});
    return std::get<std::int64_t>(id);
  }
  // Sets a column to "now minus ago" seconds.
  void age(std::int64_t id, const std::string& column, int ago) {
    // The column name is joined into the SQL because a bound parameter cannot stand for an
    // identifier; the seconds and the id are bound. With ago 11 the column becomes SQLite's
    // current second minus 11.
    main().run("UPDATE tasks_queue SET " + column +
                   "=CAST(strftime('%s','now') AS INTEGER) - ? WHERE id=?;",
               {std::int64_t(ago), id});
  }
  // Gives the whole queue as one comparable string in id order, for example "1:new 2:done ", with
  // a space after the last entry too.
  std::string states() {
    std::string out;
    for (const auto& r : main().query("SELECT id,state FROM tasks_queue ORDER BY id;"))
      out += to_text(r[0]) + ":" + to_text(r[1]) + " ";
    return out;
  }
};

}  // namespace

TEST(TaskQueue, AddStoresANewTaskWithEmptyParamsForNone) {
  Queue q;
  // The missing params must be stored as empty text, which shows below as the empty field between
  // "t%" and "0". The creation time depends on the clock, so only its storage type is compared.
  tasks::add(*q.h, q.area, "run", "ann", "a/b", "r1", "t%", std::nullopt);
  auto rows = q.main().query(
      "SELECT action,owner,state,target,name,testpatt,params,execution_time,"
      "typeof(creation_time) FROM tasks_queue;");
  ASSERT_EQ(rows.size(), 1u);
  std::string got;
  for (const auto& c : rows[0]) got += to_text(c) + "|";
  EXPECT_EQ(got, "run|ann|new|a/b|r1|t%||0|integer|");
}

TEST(TaskQueue, GetTasksRunsFromOldestToNewest) {
  Queue q;
  // Insertion order differs from time order on purpose: ids 1, 2, 3 get times 100, 300, 200, so a
  // listing sorted by id would give 100, 300, 200 and fail.
  for (int t : {100, 300, 200}) {
    auto id = q.add("run");
    q.main().run("UPDATE tasks_queue SET creation_time=? WHERE id=?;", {std::int64_t(t), id});
  }
  auto list = tasks::get_tasks(*q.h, q.area);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].creation_time, 100);
  EXPECT_EQ(list[1].creation_time, 200);
  EXPECT_EQ(list[2].creation_time, 300);
  EXPECT_EQ(list[0].to_value().size(), 11u);
}

TEST(TaskQueue, NothingEligibleClaimsNothingAndWritesNothing) {
  Queue q;
  // First the queue is empty, then it holds just a finished task. Both must yield no claim, and
  // the second must also leave standard output empty.
  EXPECT_FALSE(tasks::snag_a_task(*q.h, q.area));
  auto done = q.add("run", "done");
  // A snapshot of all columns catches a claim attempt that writes a key or a time into the row
  // even though it returns nothing.
  auto before = q.main().query("SELECT * FROM tasks_queue;");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tasks::process_queue(*q.h, q.area));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(q.main().query("SELECT * FROM tasks_queue;"), before);
  (void)done;
}

TEST(TaskQueue, AClaimSetsTheKeyAndStateAndIsNotReturnedOnceDone) {
  Queue q;
  auto id = q.add("run");
  auto t = tasks::snag_a_task(*q.h, q.area);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, id);
  // The returned record must already carry what the claim wrote, not the row as it was before: the
  // new state, this process's key and a non-zero execution time.
  EXPECT_EQ(t->state, "inprogress");
  EXPECT_EQ(t->keylock, tasks::claim_key());
  EXPECT_GT(t->execution_time, 0);
  tasks::set_state(*q.h, q.area, id, "done");
  EXPECT_FALSE(tasks::snag_a_task(*q.h, q.area));
  EXPECT_EQ(q.states(), std::to_string(id) + ":done ");
}

TEST(TaskQueue, AWaitingTaskIsEligibleOnlyMoreThanTenSecondsAfterItsClaim) {
  Queue q;
  auto id = q.add("run", "waiting");
  // Both ages are relative to the current second, so a clock tick between age() and the claim
  // would turn 10 into 11 and make the first claim succeed. The body therefore runs under a helper
  // for time-sensitive steps.
  auto seen = storetest::within_one_second(q.main(), [&] {
    q.age(id, "execution_time", 10);
    bool at10 = tasks::snag_a_task(*q.h, q.area).has_value();
    q.age(id, "execution_time", 11);
    bool at11 = tasks::snag_a_task(*q.h, q.area).has_value();
    // The claim at 11 seconds changed the state, so it is put back to waiting; the body can then
    // start again from the same state.
    q.main().run("UPDATE tasks_queue SET state='waiting' WHERE id=?;", {id});
    return std::pair(at10, at11);
  });
  EXPECT_FALSE(seen.first);
  EXPECT_TRUE(seen.second);
  // The waiting row has the lower id, yet the claim must return the reset one.
  auto reset = q.add("run", "reset");
  EXPECT_EQ(tasks::snag_a_task(*q.h, q.area)->id, reset);
}

TEST(TaskQueue, FourClaimerProcessesNeverShareATask) {
  Queue q;
  {
    // One transaction around the 200 inserts saves a commit to disk for each row, and the claimers
    // start only after all the rows are visible.
    zv::sqlite::Transaction tx(q.main());
    for (int i = 0; i < 200; ++i)
      q.main().run("INSERT INTO tasks_queue (action,state,execution_time) VALUES ('run','new',0);");
    tx.commit();
  }
  auto statuses = zvtest::run_together(4, [&](int i) {
    // Each claimer opens its own handle set, since an SQLite connection must not be carried into a
    // forked process. Results go to a file per claimer because the processes share no memory with
    // the parent.
    auto h = db::make_dbstruct(std::nullopt, true);
    std::ofstream out(q.dir / ("claims-" + std::to_string(i)));
    while (auto t = tasks::snag_a_task(*h, q.area)) out << t->id << "\n";
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(4, 0));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i)
    for (const auto& l :
         zvtest::split_lines(zvtest::read_file(q.dir / ("claims-" + std::to_string(i)))))
      ids.push_back(std::stoll(l));
  // The total and the distinct count are needed together. A task claimed twice would give 201 ids
  // but 200 distinct ones, and a lost task would leave both below 200.
  std::set<std::int64_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(unique.size(), 200u);
  EXPECT_EQ(
      to_text(q.main().query("SELECT count(*) FROM tasks_queue WHERE state='inprogress';")[0][0]),
      "200");
}

TEST(TaskQueue, ResetStuckTasksResetsTheTwoMostOverdue) {
  Queue q;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(q.add("run", "inprogress"));
  auto seen = storetest::within_one_second(q.main(), [&] {
    // Puts all four rows back to inprogress first, so that a repeated run of this body does not
    // begin with rows an earlier one had reset.
    q.main().run("UPDATE tasks_queue SET state='inprogress';");
    // The ages surround the limit of 700 seconds: 701 is overdue, 700 is not. The first call takes
    // the two oldest, 1200 and 900; the second takes 701; the row at 700 stays in progress through
    // both.
    for (auto [i, ago] : {std::pair(0, 701), {1, 900}, {2, 1200}, {3, 700}})
      q.age(ids[i], "execution_time", ago);
    tasks::reset_stuck_tasks(*q.h, q.area);
    std::string first = q.states();
    tasks::reset_stuck_tasks(*q.h, q.area);
    return std::pair(first, q.states());
  });
  auto s = [&](int i) { return std::to_string(ids[i]); };
  EXPECT_EQ(seen.first,
            s(0) + ":inprogress " + s(1) + ":reset " + s(2) + ":reset " + s(3) + ":inprogress ");
  EXPECT_EQ(seen.second,
            s(0) + ":reset " + s(1) + ":reset " + s(2) + ":reset " + s(3) + ":inprogress ");
}

TEST(TaskQueue, ProcessQueueHandsTheTaskToItsActionsProcedure) {
  Queue q;
  // Queued with add_own, which stores the proof that process_queue asks for before it runs a task.
  // The plain tasks::add used by Queue::add is not enough here.
  ASSERT_TRUE(tasks::add_own(*q.h, q.area, "rollup", "t1/t2", "run1", "%", ""));
  const auto id = std::get<std::int64_t>(q.main().query("SELECT max(id) FROM tasks_queue;")[0][0]);
  std::optional<tasks::task> handed;
  // The handler keeps a copy of the task it was given and returns a value that can be recognised,
  // so the test can see both what goes in and that process_queue passes the result back.
  tasks::set_handler("rollup", [&](db::dbstruct&, const tasks::task& t) {
    handed = t;
    return zv::Value("rolled");
  });
  testing::internal::CaptureStdout();
  auto r = tasks::process_queue(*q.h, q.area);
  std::string out = testing::internal::GetCapturedStdout();
  // The handler refers to the local variable handed, so it must be gone before this test returns;
  // a null handler removes it.
  tasks::set_handler("rollup", nullptr);
  EXPECT_EQ(r, zv::Value("rolled"));
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->id, id);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. For
  // id 1 the output begins with: tasks:process-queue task: #(1 "rollup"
  EXPECT_EQ(out.rfind("tasks:process-queue task: #(" + std::to_string(id) + " \"rollup\"", 0), 0u)
      << out;

  // A task without a handler ends, instead of being reset and claimed again
  // for ever.
  ASSERT_TRUE(tasks::add_own(*q.h, q.area, "lock", "t1/t2", "run1", "%", ""));
  const auto other =
      std::get<std::int64_t>(q.main().query("SELECT max(id) FROM tasks_queue;")[0][0]);
  DebugLines log(1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tasks::process_queue(*q.h, q.area));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.has("WARNING: task " + std::to_string(other) + ": no handler for lock"))
      << log.all();
  EXPECT_EQ(to_text(q.main().query("SELECT state FROM tasks_queue WHERE id=?;", {other})[0][0]),
            "killed");
}

// What a monitor claims: only a task its own user queued, with the proof of
// it and params a task may carry. Any other stays as it is, reported once.
TEST(TaskQueue, AMonitorClaimsOnlyItsOwnUsersProvenTasks) {
  Queue q;
  const std::string me = stores::login_name();
  auto last_id = [&] {
    return std::get<std::int64_t>(q.main().query("SELECT max(id) FROM tasks_queue;")[0][0]);
  };
  // Inserts a row straight into the table with every field a normal task has, but without an entry
  // in tasks_proofs. It stands for a row written by someone who has access to the database but did
  // not go through add_own.
  auto forged = [&](const std::string& owner, const std::string& action) {
    q.main().run(
        "INSERT INTO tasks_queue (action,owner,state,target,name,testpatt,keylock,params,"
        "creation_time,execution_time) VALUES (?,?,'new','t1/t2','run1','%','k','',"
        "CAST(strftime('%s','now') AS INTEGER),0);",
        {action, owner});
    return last_id();
  };
  struct Case {
    const char* what;
    // A function and not a ready id, because the row must be made after the loop has emptied the
    // queue for that case.
    std::function<std::int64_t()> make;
    const char* warning;  // empty: none
  };
  const std::vector<Case> cases{
      {"no proof", [&] { return forged(me, "run"); }, "carries no proof that"},
      {"another user's", [&] { return forged("someone-else", "run"); },
       "was queued by someone-else"},
      {"fields changed after the proof",
       [&] {
         // The proof covers the fields as they were when queued, so changing params afterwards
         // makes it no longer match, even though the row's id and owner are unchanged.
         tasks::add_own(*q.h, q.area, "run", "t1/t2", "run1", "%", "");
         q.main().run("UPDATE tasks_queue SET params='-config ../evil' WHERE id=?;", {last_id()});
         return last_id();
       },
       "carries no proof that"},
      {"a proof copied to another row",
       [&] {
         tasks::add_own(*q.h, q.area, "remove", "t1/t2", "run1", "%", "");
         const auto proven = last_id();
         const auto copy = forged(me, "remove");
         // The copy has the same action, owner and target as the proven row but another id, so it
         // must be refused because the proof is tied to the id. The proven row is then deleted,
         // since it would otherwise be claimed itself.
         q.main().run("INSERT INTO tasks_proofs SELECT ?,proof FROM tasks_proofs WHERE task_id=?;",
                      {copy, proven});
         q.main().run("DELETE FROM tasks_queue WHERE id=?;", {proven});
         return copy;
       },
       "carries no proof that"},
      {"params that pick another configuration",
       [&] {
         // The proof is valid here, so the refusal comes from the params alone: -rerun FAIL is
         // allowed and -config is not.
         tasks::add_own(*q.h, q.area, "run", "t1/t2", "run1", "%", "-rerun FAIL -config x.cfg");
         return last_id();
       },
       "a task's params may not carry -config"},
      {"a run launcher's own record", [&] { return forged(me, "run-tests"); }, ""},
  };
  int handled = 0;
  // Both handlers only count their calls. The count must still be 0 after all the cases, which
  // shows that no refused task reached its procedure.
  tasks::set_handler("run", [&](db::dbstruct&, const tasks::task&) {
    ++handled;
    return zv::Value(true);
  });
  tasks::set_handler("remove", [&](db::dbstruct&, const tasks::task&) {
    ++handled;
    return zv::Value(true);
  });
  for (const auto& c : cases) {
    // Ids start again: each case is a monitor's life of its own.
    std::set<std::int64_t> refused;
    q.main().run("DELETE FROM tasks_queue;");
    const auto id = c.make();
    const auto before = q.main().query("SELECT * FROM tasks_queue;");
    // The second pass uses the same refused set, which is how process_queue knows that it has
    // already warned about this id.
    for (int pass = 0; pass < 2; ++pass) {
      DebugLines log(1);
      testing::internal::CaptureStdout();
      EXPECT_FALSE(tasks::process_queue(*q.h, q.area, &refused)) << c.what;
      testing::internal::GetCapturedStdout();
      const std::string warning = std::string(c.warning);
      // One WARNING in the monitor's life, on the first look only.
      if (warning.empty() || pass == 1)
        EXPECT_EQ(log.all().find("WARNING"), std::string::npos) << c.what << ": " << log.all();
      else
        EXPECT_TRUE(log.has("WARNING: task " + std::to_string(id))) << c.what << ": " << log.all();
      if (!warning.empty() && pass == 0) {
        EXPECT_NE(log.all().find(warning), std::string::npos) << c.what << ": " << log.all();
      }
    }
    // Refusing must not change the row in any column, so its state remains "new" after both
    // passes.
    EXPECT_EQ(q.main().query("SELECT * FROM tasks_queue;"), before) << c.what << ": touched";
  }
  EXPECT_EQ(handled, 0);

  // The same task queued with its proof runs.
  q.main().run("DELETE FROM tasks_queue;");
  ASSERT_TRUE(tasks::add_own(*q.h, q.area, "run", "t1/t2", "run1", "%", "-rerun FAIL -v"));
  // A fresh set is needed because ids start again after the delete, and an id refused earlier
  // could equal this task's id.
  std::set<std::int64_t> refused;
  testing::internal::CaptureStdout();
  EXPECT_EQ(tasks::process_queue(*q.h, q.area, &refused), zv::Value(true));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(handled, 1);
  tasks::set_handler("run", nullptr);
  tasks::set_handler("remove", nullptr);
}

// The secret is made once, 0600, in the home's .zelvar; one that others
// may read is no secret and is not used.
TEST(TaskQueue, TheTaskSecretIsPrivateAndMadeOnFirstUse) {
  Queue q;
  const std::string path = tasks::task_secret_path();
  EXPECT_EQ(path, (q.dir / "home/.zelvar/task-secret").string());
  const auto secret = tasks::task_secret();
  ASSERT_TRUE(secret);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call must read the stored secret back; making a new one would invalidate the proofs
  // of tasks already queued.
  EXPECT_EQ(tasks::task_secret(), secret);

  // Moves to another home whose secret file is well formed, so its 0644 mode is the one thing left
  // to refuse it for.
  common::home.set((q.dir / "other").string());
  zvtest::write_file(q.dir / "other/.zelvar/task-secret", std::string(64, 'a') + "\n");
  ::chmod((q.dir / "other/.zelvar/task-secret").c_str(), 0644);
  DebugLines log(0);
  EXPECT_FALSE(tasks::task_secret());
  EXPECT_NE(log.all().find("its group or others have permissions on it"), std::string::npos)
      << log.all();
  // Without a usable secret no proof can be made, so queuing reports failure.
  EXPECT_FALSE(tasks::add_own(*q.h, q.area, "run", "t1/t2", "run1", "%", ""));
}

TEST(TaskQueue, ParamsMayCarryOnlyOptionsThatChooseTestsAndReruns) {
  // Each pair holds a params string and the first word that gets it refused, or nothing when the
  // whole string is accepted. In "-testpatt -config" the second word is not taken as a value, so
  // -testpatt is named as lacking one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"", std::nullopt},
      {"-testpatt a/% :state RUNNING -status FAIL -rerun FAIL,n/a -preclean -v", std::nullopt},
      {"-config ../evil/zelvar.config", "-config"},
      {"-start-dir /tmp", "-start-dir"},
      {"-m hello", "-m"},
      {"-execute x", "-execute"},
      {"-server", "-server"},
      {"-target other/target", "-target"},
      {"-xterm", "-xterm"},
      {"-setvars LD_PRELOAD=/tmp/x.so", "-setvars"},
      {"stray", "stray"},
      {"-testpatt", "-testpatt"},
      {"-testpatt -config", "-testpatt"},
  };
  for (const auto& [params, refused] : cases)
    EXPECT_EQ(tasks::refused_param(params), refused) << params;
}

TEST(TaskQueue, RemoveQueueEntriesDeletesTheWholeNumbersNamed) {
  Queue q;
  for (int i = 0; i < 8; ++i) q.add("run");
  // Items are split at commas and spaces around them are ignored, so 3 and 7 go while x is
  // skipped. In the next call neither "1 OR 1=1" nor "2x" is a whole number, so rows 1 and 2 stay.
  tasks::remove_queue_entries(*q.h, q.area, "3, 7,x");
  tasks::remove_queue_entries(*q.h, q.area, "1 OR 1=1, 2x");
  EXPECT_EQ(q.states(), "1:new 2:new 4:new 5:new 6:new 8:new ");
}

TEST(TaskQueue, ParamKeysAreLikePatterns) {
  Queue q;
  q.add("run-tests", "new", "-run a host1 100");
  q.add("run-tests", "new", "-run b host1 200");
  q.add("run-tests", "new", "-run c host2 300");
  // The spaces inside the pattern make host1 match as a whole word: rows 1 and 2 qualify, the
  // host2 row does not.
  tasks::set_state_given_param_key(*q.h, q.area, "% host1 %", "running");
  EXPECT_EQ(q.states(), "1:running 2:running 3:new ");
  tasks::set_state_given_param_key(*q.h, q.area, "%", "killed");
  EXPECT_EQ(q.states(), "1:killed 2:killed 3:killed ");
  EXPECT_EQ(tasks::param_key_to_id(*q.h, q.area, "-run c%"), 3);
  EXPECT_FALSE(tasks::param_key_to_id(*q.h, q.area, "nothing"));
  // Only row 2 has a "b" in its params. The same lookup with state "new" finds nothing further
  // down, because all rows were set to killed just before.
  auto rec = tasks::get_records_given_param_key(*q.h, q.area, "%b%", "%", "run%", "%");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, 2);
  EXPECT_EQ(tasks::queue_record::from_value(rec->to_value()), *rec);
  EXPECT_FALSE(tasks::get_records_given_param_key(*q.h, q.area, "%b%", "new", "%", "%"));

  // Makes row 2 differ from the others by state, so the search below must apply its state filter
  // to return exactly one record.
  tasks::set_state(*q.h, q.area, 2, "running");
  auto found =
      tasks::find_task_queue_records(*q.h, q.area, "t1/t2", "run1", "%", "running", "run-tests");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].params, "-run b host1 200");
  EXPECT_TRUE(
      tasks::find_task_queue_records(*q.h, q.area, "t1/t2", "other", "%", "%", "%").empty());
}

TEST(TaskQueue, TextListingPadsEachField) {
  const std::string header =
      "id        action    owner     state       target              runname     testpatts   "
      "params    ";
  EXPECT_EQ(tasks::tasks_to_text({}), header + "\n");
  tasks::task t{12, "run", "ann", "new", "a/b", "r1", "%", "k", "p", 0, 0, ""};
  tasks::task u = t;
  // The name has 23 characters and the target column is 20 wide. It is not cut, so the rest of
  // that row moves three places to the right.
  u.target = "a-very-long-target-name";
  // Rows are separated by a newline with none after the last, whereas an empty list still ends
  // with the newline after the header.
  EXPECT_EQ(tasks::tasks_to_text({t, u}),
            header + "\n" +
                "12        run       ann       new         a/b                 r1          %       "
                "    p         \n"
                "12        run       ann       new         a-very-long-target-namer1          %    "
                "       p         ");
}

TEST(TaskQueue, KeyValuesJoinIntoATarget) {
  auto key = [](const char* n) { return zv::Value::vector({n, "TEXT"}); };
  std::unordered_map<std::string, std::string> vals{{"a", "x"}, {"c", "z"}};
  // Key b has no value, yet its place is kept as an empty part, giving "x//z". Dropping it would
  // shift c into the position of b.
  EXPECT_EQ(keys::key_vals_hash_to_target({key("a"), key("b"), key("c")}, vals), "x//z");
  EXPECT_EQ(keys::key_vals_hash_to_target({key("c")}, vals), "z");
}
