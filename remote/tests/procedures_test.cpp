// The remote procedures: the requests they send, the composites and the
// seams they fill.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/tests/debug_lines.hpp"
#include "db/tests_match.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "remote/rmt_db.hpp"
#include "stores/stopping.hpp"
#include "stores/synchash.hpp"
#include "stores/testdb.hpp"

using rtest::ScratchArea;
using zv::Value;

namespace {

struct Request {
  std::string cmd;
  Value target;  // false for the main database
  Value params;
  // Compares command, target and parameters together, so a request with the right parameters sent
  // to the wrong database still fails a test.
  bool operator==(const Request&) const = default;
};

// GoogleTest uses this operator to print requests when a comparison fails; write() keeps the
// quotes, so the string "3" and the number 3 look different.
std::ostream& operator<<(std::ostream& o, const Request& r) {
  return o << r.cmd << " " << r.target.write() << " " << r.params.write();
}

// Records every request and answers with what `answer` gives.
struct Recorder {
  // The order of the members matters: scoped comes last, so it is built after the fields its
  // callback uses and destroyed before them. The callback holds this, so a Recorder must stay
  // where it was created.
  std::mutex m;
  std::vector<Request> got;
  std::function<Value(const Request&)> answer = [](const Request&) { return Value(false); };
  rmt::ScopedSender scoped{[this](std::string_view cmd, std::optional<int> target,
                                  const Value& params, const zelvar::area&) {
    // A call without a run becomes target false and one for run 3 becomes target 3, which lets the
    // tests compare both kinds as plain values.
    Request r{std::string(cmd), target ? Value(*target) : Value(false), params};
    {
      // The lock covers only the recording. The answer is computed outside it, so that requests
      // from several threads can overlap; MindataFanOut measures exactly that overlap.
      std::lock_guard lock(m);
      got.push_back(r);
    }
    return answer(r);
  }};
};

Value L(std::initializer_list<Value> v) { return Value::list(v); }
Value sym(const char* s) { return Value::symbol(s); }

}  // namespace

TEST(Catalogue, EachProcedureSendsItsRow) {
  ScratchArea a;
  rtest::RemoteState state;
  // The login row below expects false in the place of the signature, so one left behind by an
  // earlier test has to go first.
  common::my_client_signature.set(std::nullopt);
  const auto& A = a.area;
  const Value w = L({"a", "b"});
  struct Row {
    std::function<void()> call;
    Request expect;
  };
  // A target of 3 or 4 is the run a request is for, false the main database. Some rows differ from
  // what the call suggests: runtests sends its parameters bare instead of in a list,
  // get-run-status names the run only in its parameters, and start-server goes to target 0 with
  // run 7 as parameter. An omitted message travels as false, omitted prerequisite modes as
  // (normal). test-set-log puts the file before the test id, and update-pass-fail-counts repeats
  // the test name three times.
  const std::vector<Row> rows{
      {[&] { rmt::runtests("u", 3, "a%", "p", A); }, {"runtests", 3, "a%"}},
      {[&] { rmt::get_key_val_pairs(3, A); }, {"get-key-val-pairs", 3, L({3})}},
      {[&] { rmt::get_keys(A); }, {"get-keys", false, Value::nil()}},
      {[&] { rmt::get_test_id(3, "t", "i", A); }, {"get-test-id", 3, L({3, "t", "i"})}},
      {[&] { rmt::test_get_rundir_from_test_id(3, 9, A); },
       {"test-get-rundir-from-test-id", 3, L({3, 9})}},
      {[&] { rmt::test_set_state_status_by_id(3, 9, "s", "t", "c", A); },
       {"test-set-state-status-by-id", 3, L({3, 9, "s", "t", "c"})}},
      {[&] { rmt::set_tests_state_status(3, w, "a", "b", "c", "d", A); },
       {"set-tests-state-status", 3, L({3, w, "a", "b", "c", "d"})}},
      {[&] { rmt::synchash_get(3, "p", "k", 1, w, A); },
       {"synchash-get", 3, L({3, "p", "k", 1, w})}},
      {[&] { rmt::delete_test_records(3, 9, A); }, {"delete-test-records", 3, L({3, 9})}},
      {[&] { rmt::test_set_status_state(3, 9, "PASS", "COMPLETED", false, A); },
       {"test-set-status-state", 3, L({3, 9, "PASS", "COMPLETED", false})}},
      {[&] { rmt::test_toplevel_num_items(3, "t", A); },
       {"test-toplevel-num-items", 3, L({3, "t"})}},
      {[&] { rmt::get_matching_previous_test_run_records(3, "t", "i", A); },
       {"get-matching-previous-test-run-records", 3, L({3, "t", "i"})}},
      {[&] { rmt::test_get_logfile_info(3, "t", A); }, {"test-get-logfile-info", 3, L({3, "t"})}},
      {[&] { rmt::test_get_records_for_index_file(3, "t", A); },
       {"test-get-records-for-index-file", 3, L({3, "t"})}},
      {[&] { rmt::get_testinfo_state_status(3, 9, A); },
       {"get-testinfo-state-status", 3, L({3, 9})}},
      {[&] { rmt::test_set_top_process_pid(3, 9, 77, A); },
       {"test-set-top-process-pid", 3, L({3, 9, 77})}},
      {[&] { rmt::test_get_top_process_pid(3, 9, A); }, {"test-get-top-process-pid", 3, L({3, 9})}},
      {[&] { rmt::get_run_ids_matching_target(w, "x/y", w, "r", "t", "s", "u", A); },
       {"get-run-ids-matching-target", false, L({w, "x/y", w, "r", "t", "s", "u"})}},
      {[&] { rmt::get_run_ids_matching(w, "x/y", w, A); },
       {"get-run-ids-matching", false, L({w, "x/y", w})}},
      {[&] { rmt::get_prereqs_not_met(3, w, "", A); },
       {"get-prereqs-not-met", 3, L({3, w, "", L({sym("normal")})})}},
      {[&] { rmt::get_prereqs_not_met(3, w, "", A, L({sym("toplevel")})); },
       {"get-prereqs-not-met", 3, L({3, w, "", L({sym("toplevel")})})}},
      {[&] { rmt::get_count_tests_running_for_run_id(3, A); },
       {"get-count-tests-running-for-run-id", 3, L({3})}},
      {[&] { rmt::get_count_tests_running(3, A); }, {"get-count-tests-running", 3, L({3})}},
      {[&] { rmt::get_count_tests_running_for_testname(3, "t", A); },
       {"get-count-tests-running-for-testname", 3, L({3, "t"})}},
      {[&] { rmt::get_count_tests_running_in_jobgroup(3, "g", A); },
       {"get-count-tests-running-in-jobgroup", 3, L({3, "g"})}},
      {[&] { rmt::roll_up_pass_fail_counts(3, "t", "i", "PASS", A); },
       {"roll-up-pass-fail-counts", 3, L({3, "t", "i", "PASS"})}},
      {[&] { rmt::get_run_info(3, A); }, {"get-run-info", 3, L({3})}},
      {[&] { rmt::register_run(w, "r", "new", "n/a", "me", A); },
       {"register-run", false, L({w, "r", "new", "n/a", "me"})}},
      {[&] { rmt::get_run_name_from_id(3, A); }, {"get-run-name-from-id", 3, L({3})}},
      {[&] { rmt::delete_run(3, A); }, {"delete-run", 3, L({3})}},
      {[&] { rmt::delete_old_deleted_test_records(A); },
       {"delete-old-deleted-test-records", false, Value::nil()}},
      {[&] { rmt::get_runs("r%", 10, 0, w, A); }, {"get-runs", false, L({"r%", 10, 0, w})}},
      {[&] { rmt::get_all_run_ids(A); }, {"get-all-run-ids", false, Value::nil()}},
      {[&] { rmt::get_prev_run_ids(5, A); }, {"get-prev-run-ids", false, L({5})}},
      {[&] { rmt::lock_unlock_run(3, true, false, "me", A); },
       {"lock/unlock-run", false, L({3, true, false, "me"})}},
      {[&] { rmt::get_run_status(3, A); }, {"get-run-status", false, L({3})}},
      {[&] { rmt::set_run_status(4, "PASS", A); },
       {"set-run-status", false, L({4, "PASS", false})}},
      {[&] { rmt::set_run_status(4, "PASS", A, "m"); },
       {"set-run-status", false, L({4, "PASS", "m"})}},
      {[&] { rmt::update_run_event_time(3, A); }, {"update-run-event_time", false, L({3})}},
      {[&] { rmt::get_runs_by_patt(w, "r", "t", 0, 5, A); },
       {"get-runs-by-patt", false, L({w, "r", "t", 0, 5})}},
      {[&] { rmt::get_steps_for_test(3, 9, A); }, {"get-steps-for-test", 3, L({3, 9})}},
      {[&] { rmt::testmeta_add_record("t", A); }, {"testmeta-add-record", false, L({"t"})}},
      {[&] { rmt::testmeta_get_record("t", A); }, {"testmeta-get-record", false, L({"t"})}},
      {[&] { rmt::testmeta_update_field("t", "f", "v", A); },
       {"testmeta-update-field", false, L({"t", "f", "v"})}},
      {[&] { rmt::test_data_rollup(3, 9, "PASS", A); }, {"test-data-rollup", 3, L({3, 9, "PASS"})}},
      {[&] { rmt::csv_to_test_data(3, 9, "a,b", A); }, {"csv->test-data", 3, L({3, 9, "a,b"})}},
      {[&] { rmt::tasks_find_task_queue_records("t", "r", "p", "s", "a", A); },
       {"find-task-queue-records", false, L({"t", "r", "p", "s", "a"})}},
      {[&] { rmt::tasks_add("a", "o", "t", "r", "p", "x", A); },
       {"tasks-add", false, L({"a", "o", "t", "r", "p", "x"})}},
      {[&] { rmt::tasks_set_state_given_param_key("k", "s", A); },
       {"tasks-set-state-given-param-key", false, L({"k", "s"})}},
      {[&] { rmt::archive_get_allocations("t", "i", 5, A); },
       {"archive-get-allocations", false, L({"t", "i", 5})}},
      {[&] { rmt::archive_register_block_name(2, "/p", A); },
       {"archive-register-block-name", false, L({2, "/p"})}},
      {[&] { rmt::archive_allocate_testsuite_area_to_block(2, "s", "k", A); },
       {"archive-allocate-test-to-block", false, L({2, "s", "k"})}},
      {[&] { rmt::archive_register_disk("d", "/p", 9, A); },
       {"archive-register-disk", false, L({"d", "/p", 9})}},
      {[&] { rmt::test_set_archive_block_id(3, 9, 2, A); },
       {"test-set-archive-block-id", 3, L({3, 9, 2})}},
      {[&] { rmt::test_get_archive_block_info(2, A); },
       {"test-get-archive-block-info", false, L({2})}},
      {[&] { rmt::test_set_log(3, 9, "f.log", A); },
       {"general-call", 3, L({sym("test-set-log"), 3, "f.log", 9})}},
      {[&] { rmt::update_pass_fail_counts(3, "t", A); },
       {"general-call", 3, L({sym("update-pass-fail-counts"), 3, "t", "t", "t"})}},
      {[&] { rmt::login(2, A); }, {"login", 2, L({A.path, common::zelvar_version, 2, false})}},
      {[&] { rmt::kill_server(3, A); }, {"kill-server", 3, L({3})}},
      {[&] { rmt::start_server(7, A); }, {"start-server", 0, L({7})}},
      {[&] {
         // The query name and the run id are put in front of the arguments, which follow one by
         // one and not as a nested list: s, 4, a, b.
         rmt::general_call(sym("s"), 4, A, {"a", "b"});
       },
       {"general-call", 4, L({sym("s"), 4, "a", "b"})}},
      {[&] { rmt::sync_inmem_to_db(5, A); }, {"sync-inmem->db", 5, L({5})}},
      {[&] { rmt::sdb_qry(sym("get"), "v", 3, A); }, {"sdb-qry", 3, L({sym("get"), "v"})}},
  };
  for (const auto& row : rows) {
    // A new recorder for each row keeps the count at one request per call. The size is asserted
    // before got[0] is read, so a procedure that sends nothing stops the test with its row
    // printed.
    Recorder rec;
    row.call();
    ASSERT_EQ(rec.got.size(), 1u) << row.expect;
    EXPECT_EQ(rec.got[0], row.expect);
  }
  // The login sends the signature once there is one.
  common::my_client_signature.set("host 42");
  Recorder rec;
  rmt::login(2, A);
  // at(0) throws if nothing was sent, where an index would read past the end.
  EXPECT_EQ(rec.got.at(0).params, L({A.path, common::zelvar_version, 2, "host 42"}));
  // The signature is shared by the whole process, so it is cleared again for the tests that
  // follow.
  common::my_client_signature.set(std::nullopt);
}

TEST(Catalogue, InstalledSeamsReachTheSender) {
  ScratchArea a;
  rtest::RemoteState state;
  Recorder rec;
  // The first answer gives run 2 as the only match, and every other command gets one path. The
  // second request must therefore go to run 2, which shows that the ids found are the ones then
  // asked.
  rec.answer = [](const Request& r) {
    return r.cmd == "get-run-ids-matching-target" ? L({2}) : L({"/runs/t1"});
  };
  const auto paths = tests::test_get_paths_matching({"release"}, "1.0", std::nullopt, a.area);
  ASSERT_EQ(rec.got.size(), 2u);
  EXPECT_EQ(rec.got[0].cmd, "get-run-ids-matching-target");
  EXPECT_EQ(rec.got[1].cmd, "test-get-paths-matching-keynames-target-new");
  EXPECT_EQ(rec.got[1].target, Value(2));
  EXPECT_EQ(paths, std::vector<std::string>{"/runs/t1"});

  // Each part starts from an empty record, so its counts and indexes cover its own requests only.
  rec.got.clear();
  rec.answer = [](const Request&) { return Value(true); };
  std::istringstream csv("perf,x,1\n");
  tdb::load_test_data(3, 90001, a.area, csv);
  ASSERT_EQ(rec.got.size(), 2u);
  // The line is sent without its newline, and the rollup follows only after the data, since it has
  // to see the new rows.
  EXPECT_EQ(rec.got[0], (Request{"csv->test-data", 3, L({3, 90001, "perf,x,1"})}));
  EXPECT_EQ(rec.got[1].cmd, "test-data-rollup");

  rec.got.clear();
  // An empty answer means that no task matches, so the lookup stays the only request.
  rec.answer = [](const Request&) { return Value::nil(); };
  tasks::kill_runner("1.0/x", "r1", a.area);
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].cmd, "find-task-queue-records");
  EXPECT_EQ(rec.got[0].target, Value(false));

  rec.got.clear();
  // The client gets a list of two empty lists. It asks once, and the run id 4 given to client_get
  // becomes the target of the request.
  rec.answer = [](const Request&) { return L({Value::nil(), Value::nil()}); };
  synchash::ClientTable table;
  synchash::client_get(a.area, sym("db:get-runs"), "k", 0, table, 4, {"%"});
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].cmd, "synchash-get");
  EXPECT_EQ(rec.got[0].target, Value(4));
}

TEST(Composites, GuardedQueries) {
  ScratchArea a;
  rtest::RemoteState state;
  Recorder rec;
  testing::internal::CaptureStderr();
  // The string "3" is not accepted as a run id, nor false as a test id. Both calls return false
  // instead of raising.
  EXPECT_EQ(rmt::get_test_info_by_id("3", 5, a.area), Value(false));
  EXPECT_EQ(rmt::get_test_info_by_id(3, false, a.area), Value(false));
  EXPECT_EQ(rmt::get_tests_for_run("x", "%", Value::nil(), Value::nil(), false, false, false, false,
                                   false, false, a.area),
            Value::nil());
  const std::string err = testing::internal::GetCapturedStderr();
  // The message shows run-id=3 although the argument was a string, because the value is printed
  // without quotes.
  EXPECT_NE(err.find("WARNING: Bad data handed to rmt:get-test-info-by-id run-id=3, test-id=5\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ERROR: rmt:get-tests-for-run called with bad run-id=x\n"), std::string::npos);
  // The guards act before anything is sent, so three bad calls leave the record empty. The good
  // call below then shows that the recorder was working.
  EXPECT_TRUE(rec.got.empty());
  rmt::get_test_info_by_id(3, 5, a.area);
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0], (Request{"get-test-info-by-id", 3, L({3, 5})}));
}

TEST(Composites, MindataFanOut) {
  ScratchArea a;
  rtest::RemoteState state;
  Recorder rec;
  zv::clock::ScopedFake clock;  // the 0.05 s pauses between starts
  // alive counts the requests being answered at this moment, and most keeps the highest count
  // seen. Both are atomic because the answers run on several threads.
  std::atomic<int> alive{0}, most{0};
  rec.answer = [&](const Request& r) -> Value {
    // Answered before the counting starts, so that only the requests for single runs enter the
    // measure.
    if (r.cmd == "get-all-run-ids") return L({1, 2, 3});
    const int now = ++alive;
    int seen = most.load();
    // Raises most to now unless another thread has already stored as much. A failed exchange
    // reloads seen with the current value, so the loop ends either with the store done or with a
    // maximum that is high enough.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // This is a real sleep, which the fake clock does not touch. It keeps each request open long
    // enough for the others to overlap with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Counted down before the two failing answers, so that the exception for run 5 does not leave
    // alive one too high.
    --alive;
    const Value run = r.params[0];
    // Run 4 returns something that is not a list and run 5 raises: the two ways in which one run
    // can fail without spoiling the rest.
    if (run == Value(4)) return Value("not a list");
    if (run == Value(5)) throw rmt::server_failure("exn", "failed", Value::nil(), Value(false));
    return L({Value::vector({run, "t"})});
  };
  zv::ValueList ids;
  for (int i = 1; i <= 10; ++i) ids.emplace_back(i);
  testing::internal::CaptureStderr();
  const Value rows = rmt::get_tests_for_runs_mindata(Value::list(ids), "%", Value::nil(),
                                                     Value::nil(), false, a.area);
  const std::string err = testing::internal::GetCapturedStderr();
  // Ten runs are asked for with no more than six requests open at once. The lower bound shows that
  // they do run in parallel; one after another, most would stay at 1.
  EXPECT_LE(most.load(), 6);
  EXPECT_GE(most.load(), 4);
  ASSERT_TRUE(rows.is_proper_list());
  // Ten runs less the two that fail leave eight, with one row each.
  EXPECT_EQ(rows.size(), 8u);
  // A set is compared because the requests finish in no fixed order, and so the order of the rows
  // is left open.
  std::set<std::int64_t> runs;
  for (const auto& r : rows.items()) runs.insert(r[0].as_integer());
  EXPECT_EQ(runs, (std::set<std::int64_t>{1, 2, 3, 6, 7, 8, 9, 10}));
  EXPECT_NE(err.find("ERROR: get-tests-for-run-mindata failed for run-id 4, testpatt %"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("failed for run-id 5,"), std::string::npos);

  rec.got.clear();
  // An empty list means no runs, so nothing is sent. It must not be confused with false, which in
  // the next call stands for all runs.
  EXPECT_EQ(
      rmt::get_tests_for_runs_mindata(Value::nil(), "%", Value::nil(), Value::nil(), false, a.area),
      Value::nil());
  EXPECT_TRUE(rec.got.empty());
  const Value all =
      rmt::get_tests_for_runs_mindata(false, "%", Value::nil(), Value::nil(), false, a.area);
  EXPECT_EQ(all.size(), 3u);
  // One request for the ids and one for each of the three runs make four. The ids have to be known
  // before the others can start, so that request is the first.
  EXPECT_EQ(rec.got.size(), 4u);
  EXPECT_EQ(rec.got[0].cmd, "get-all-run-ids");
}

TEST(Composites, IncompleteAndPreviousRecord) {
  ScratchArea a;
  rtest::RemoteState state;
  Recorder rec;
  // The recorder answers false by default, which here means that there are no incomplete tests, so
  // no marking request follows.
  EXPECT_EQ(rmt::find_and_mark_incomplete(3, false, a.area), Value(false));
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0], (Request{"have-incompletes?", 3, L({3, false})}));
  // Only the question gets a true answer, and that alone leads to the second request. It carries
  // the same run and the same limit of 10.
  rec.answer = [](const Request& r) { return Value(r.cmd == "have-incompletes?"); };
  rec.got.clear();
  rmt::find_and_mark_incomplete(3, 10, a.area);
  ASSERT_EQ(rec.got.size(), 2u);
  EXPECT_EQ(rec.got[1], (Request{"mark-incomplete", 3, L({3, 10})}));

  const Value row = Value::vector({90001, 9, "t1"});
  // There are two earlier runs, and only run 9 has the test. The search has to go past the empty
  // answer of run 8 and return the row of run 9.
  rec.answer = [&](const Request& r) -> Value {
    if (r.cmd == "get-key-val-pairs") return L({L({"release", "1"})});
    if (r.cmd == "get-keys") return L({"release"});
    if (r.cmd == "get-prev-run-ids") return L({8, 9});
    if (r.cmd == "get-tests-for-run") return r.target == Value(9) ? L({row}) : Value::nil();
    return Value(false);
  };
  rec.got.clear();
  EXPECT_EQ(rmt::get_previous_test_run_record(10, "t1", "a/b", a.area), row);
  std::vector<Request> fetched;
  // Only the test queries are kept, so the checks do not depend on how many requests for keys and
  // runs come before them.
  for (const auto& r : rec.got)
    if (r.cmd == "get-tests-for-run") fetched.push_back(r);
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].target, Value(8));
  // The pattern joins the test name t1 and the item path a/b with a slash.
  EXPECT_EQ(fetched[0].params,
            L({8, "t1/a/b", Value::nil(), Value::nil(), false, false, false, false, false, false}));
  EXPECT_EQ(fetched[1].target, Value(9));

  // No key values: no previous runs are asked for.
  rec.answer = [](const Request&) { return Value(false); };
  rec.got.clear();
  EXPECT_EQ(rmt::get_previous_test_run_record(10, "t1", "", a.area), Value(false));
  // Without key values there is nothing to match earlier runs by, so the search ends with false
  // before it asks for them.
  for (const auto& r : rec.got) EXPECT_NE(r.cmd, "get-prev-run-ids");
}

TEST(Composites, TestDataOfAWorkAreaThatCannotBeOpened) {
  ScratchArea a;
  rtest::RemoteState state;
  Recorder rec;
  // The parent directory does not exist either, so nothing can be opened there. The result is an
  // empty list, and the given path is not replaced by asking for the run directory.
  EXPECT_EQ(rmt::read_test_data(3, 9, "%", a.area, (a.dir / "no" / "such").string()), Value::nil());
  EXPECT_TRUE(rec.got.empty());
  // Without a work area the run directory is asked for.
  EXPECT_EQ(rmt::read_test_data(3, 9, "%", a.area), Value::nil());
  // The recorder answers false, so there is no directory to read, and the empty result comes after
  // this single request.
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0], (Request{"test-get-rundir-from-test-id", 3, L({3, 9})}));
}

TEST(Composites, StepStatusWarnsAndStillSends) {
  ScratchArea a;
  rtest::RemoteState state;
  // The allowed states become a and b, which makes the zz used below an invalid one.
  a.area.configdat->set("validvalues", "state", "a b");
  Recorder rec;
  DebugLines lines(3);
  rmt::teststep_set_status(3, 9, "step1", "zz", "PASS", "c", "log", a.area);
  EXPECT_TRUE(lines.has(
      "WARNING: Invalid state value \"zz\", update your validvalues section in zelvar.config"))
      << lines.all();
  ASSERT_EQ(rec.got.size(), 1u);
  // The invalid state is sent unchanged: the check only warns, and it neither corrects the value
  // nor holds back the request.
  EXPECT_EQ(rec.got[0],
            (Request{"teststep-set-status!", 3, L({3, 9, "step1", "zz", "PASS", "c", "log"})}));
}
