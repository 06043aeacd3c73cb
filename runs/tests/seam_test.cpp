// What run orchestration relies on of the run database, the remote
// procedures and the queue records, checked on a real area through the
// in-process path. Each row names the behaviour; a failing row belongs to
// the unit that owns the procedure.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "launch/queue.hpp"
#include "run_area.hpp"
#include "runs/fetch.hpp"

using runstest::L;
using runstest::RunArea;
using runstest::sym;
using zv::Value;

namespace {

// A set drops order and duplicates, so checks through it compare only which tests came back. A
// check on order or count has to look at the rows themselves.
std::set<std::string> names_of(const std::vector<db::test>& rows) {
  std::set<std::string> out;
  for (const auto& t : rows) out.insert(t.testname);
  return out;
}

// The prerequisites answer mixes two kinds of item: a row gives its name from index 2, a text item
// is the name itself.
std::set<std::string> names_of(const Value& rows) {
  std::set<std::string> out;
  for (const auto& r : rows.items())
    // A row, or the name of a waiton without one.
    out.insert(r.is_text() ? r.as_text() : r[2].as_text());
  return out;
}

}  // namespace

// The rows share one area and run in the order listed, so records added by an earlier row are
// still there for the later ones. The name patterns s-, p-, c- and f- keep their tests apart.
TEST(Seam, WhatRunOrchestrationReliesOn) {
  RunArea r;
  const auto A = [&] { return r.a.area; };
  struct Row {
    const char* behaviour;
    std::function<void()> check;
  };
  const std::vector<Row> rows{
      {"the tests of a run leave out DELETED rows, and not-in leaves out the listed states",
       [&] {
         r.add("s-run", "", "RUNNING", "n/a");
         r.add("s-done", "", "COMPLETED", "PASS");
         r.add("s-gone", "", "DELETED", "n/a");
         zv::TestsQueryOptions in;
         // With not_in false the listed states are the ones to keep. An empty list then filters
         // nothing, so both s-run and s-done come back.
         in.not_in = false;
         EXPECT_EQ(names_of(zv::get_tests_for_run(r.run_id, "s-%", {}, {}, A(), in)),
                   (std::set<std::string>{"s-run", "s-done"}));
         EXPECT_EQ(names_of(zv::get_tests_for_run(r.run_id, "s-%", {"COMPLETED"}, {}, A())),
                   (std::set<std::string>{"s-run"}));
         // Asking for DELETED by name still gives nothing: the rows are left out whatever the
         // state list says.
         EXPECT_EQ(names_of(zv::get_tests_for_run(r.run_id, "s-%", {"DELETED"}, {}, A(), in)),
                   std::set<std::string>{});
       }},
      {"prerequisites: a waiton without a row is named; PASS WARN CHECK WAIVED SKIP are met",
       [&] {
         // Every one of these is COMPLETED, so the status alone decides, and FAIL is the only one
         // of the six left unmet.
         for (const char* st : {"PASS", "WARN", "CHECK", "WAIVED", "SKIP", "FAIL"})
           r.add(std::string("p-") + st, "", "COMPLETED", st);
         r.add("p-running", "", "RUNNING", "n/a");
         const Value waitons = L({"p-PASS", "p-WARN", "p-CHECK", "p-WAIVED", "p-SKIP", "p-FAIL",
                                  "p-running", "p-norow"});
         const Value got = rmt::get_prereqs_not_met(r.run_id, waitons, "", A());
         EXPECT_EQ(names_of(got), (std::set<std::string>{"p-FAIL", "p-running", "p-norow"}));
         // The waiton without a row comes once, as its bare name.
         ASSERT_EQ(got.size(), 3u);
         // The set above loses the order; index 2 shows the bare name after the two rows.
         EXPECT_EQ(got[2], Value("p-norow"));
       }},
      {"the three running counts leave out top-level rows",
       [&] {
         // A run of its own keeps s-run and p-running, both RUNNING in the first run, out of the
         // counts.
         const int run = r.register_run("counts", "2");
         // Counted are c-top/i1, c-plain and c-remote, which makes 3. This row is left out
         // although c-plain has an empty item path too; it differs in having an item and "n/a"
         // where the others have "linux".
         r.add("c-top", "", "RUNNING", "n/a", "n/a", run);
         r.add("c-top", "i1", "RUNNING", "n/a", "linux", run);
         r.add("c-plain", "", "LAUNCHED", "n/a", "linux", run);
         r.add("c-remote", "", "REMOTEHOSTSTART", "n/a", "linux", run);
         r.add("c-done", "", "COMPLETED", "PASS", "linux", run);
         // Only c-top gets a meta record, so the jobgroup count finds just its item i1 and gives
         // 1.
         rmt::testmeta_add_record("c-top", A());
         EXPECT_EQ(rmt::get_count_tests_running_for_run_id(run, A()), Value(3));
         EXPECT_EQ(rmt::get_count_tests_running(run, A()), Value(3));
         EXPECT_EQ(rmt::get_count_tests_running_in_jobgroup(run, "default", A()), Value(1));
       }},
      {"registering a run twice gives one id, and revives a deleted run",
       [&] {
         auto listed = [&] {
           const Value ids = rmt::get_all_run_ids(A());
           for (const auto& id : ids.items())
             if (id == Value(r.run_id)) return true;
           return false;
         };
         EXPECT_EQ(r.register_run("r1"), r.run_id);
         rmt::delete_run(r.run_id, A());
         EXPECT_FALSE(listed());
         // The same id must come back after the delete, and the run is listed again, so the next
         // row still has a live run to work on.
         EXPECT_EQ(r.register_run("r1"), r.run_id);
         EXPECT_TRUE(listed());
       }},
      {"the queue filter gives its keys reversed",
       [&] {
         tests::TestRecords recs;
         for (const char* n : {"f-a", "f-b", "f-c"}) recs[n].name = n;
         // Compared as a vector, since the order is the behaviour under test.
         EXPECT_EQ(tests::filter_non_runnable(r.run_id, {"f-a", "f-b", "f-c"}, recs, A()),
                   (std::vector<std::string>{"f-c", "f-b", "f-a"}));
       }},
  };
  for (const auto& row : rows) {
    // The trace puts the behaviour into each failure message. A failed ASSERT leaves only that
    // row's function, so the later rows still run.
    SCOPED_TRACE(row.behaviour);
    row.check();
  }
}
