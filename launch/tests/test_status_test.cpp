/*
 * Checks what setting a test's state and status does to its record: waivers carried over from the
 * previous run, AUTO resolved from recorded data, comments, triggers and the rollup of items. Most
 * tests write through the real calls and read the row back, and a recording sender shows which
 * requests were made on the way. The last two tests separate a record that does not exist, which
 * is an ordinary answer, from a run file that cannot be read, which must throw.
 */
#include "launch/test_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "launch/meta_info.hpp"
#include "launch/queue.hpp"
#include "launch/rundb_calls.hpp"
#include "launch/tests/status_fixture.hpp"
#include "platform/clock.hpp"

using zv::Value;
using zvtest::write_file;

namespace {

namespace fs = std::filesystem;

// The commands sent (general-call as "general-call NAME"), each still run.
struct SentCommands {
  // Filled in step with params_sent, so an index found here also selects that request's
  // parameters. Both lists are declared before sender, whose callback writes to them, and so
  // outlive it.
  std::vector<std::string> sent;
  std::vector<Value> params_sent;
  rmt::ScopedSender sender{[this](std::string_view cmd, std::optional<int> target,
                                  const Value& params, const zelvar::area& area) {
    std::string what(cmd);
    // A general-call carries its statement name as first parameter; adding it lets count() tell
    // one statement from another.
    if (cmd == "general-call" && params.size() > 0) what += " " + params[0].display();
    sent.push_back(what);
    params_sent.push_back(params);
    return rmt::send_receive_value(cmd, target, params, area);
  }};
  int count(const std::string& what) const {
    return static_cast<int>(std::count(sent.begin(), sent.end(), what));
  }
};

// The previous run's test waived with "ok-known", the new one's run
// directory, both holding out.txt, and the waiver w1 comparing them.
struct WaivedBefore : StatusArea {
  std::string rundir = dir / "r2/t1";
  std::string prevdir = dir / "r1/t1";
  int top = 0, id = 0;
  explicit WaivedBefore(const std::string& item = "") {
    testconfig("t1", "[waivers]\nw1 diff out.txt\n");
    write_file(rundir + "/out.txt", "same\n");
    write_file(prevdir + "/out.txt", "same\n");
    // An item needs its top-level record in both runs, and here the top-level one of the new run
    // gets the parent directory as its run directory.
    if (!item.empty()) {
      add(run1, "t1", "", "COMPLETED", "WAIVED");
      top = add(run2, "t1", "", "RUNNING", "n/a", "", dir / "r2");
    }
    // With an empty item this is the test itself; otherwise it is the item below the records just
    // added. The old record carries the WAIVED status and the comment that the new run may
    // inherit.
    add(run1, "t1", item, "COMPLETED", "WAIVED", "ok-known", prevdir);
    id = add(run2, "t1", item, "RUNNING", "n/a", "", rundir);
  }
};

void set_status(StatusArea& a, int run, int id, const std::optional<std::string>& state,
                const std::optional<std::string>& status,
                const std::optional<std::string>& comment = std::nullopt,
                const tests::TestDataValues* dat = nullptr) {
  // Messages are dropped here; a test that checks them calls test_set_status directly.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  tests::test_set_status(run, id, state, status, comment, dat, a.area);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(TestStatus, FailOfAWaivedTestStaysWaived) {
  WaivedBefore a("SIZE/3");
  SentCommands c;
  set_status(a, a.run2, a.id, "COMPLETED", "FAIL");
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.status, "WAIVED");
  EXPECT_EQ(row.comment, "ok-known");
  // One trigger for the item, and it carries the final WAIVED, not the FAIL that was asked for.
  EXPECT_EQ(a.seen(), std::vector<std::string>{std::to_string(a.run2) + " " + std::to_string(a.id) +
                                               " COMPLETED WAIVED"});
  // The item is rolled up with the status it was given.
  auto it = std::find(c.sent.begin(), c.sent.end(), "roll-up-pass-fail-counts");
  ASSERT_NE(it, c.sent.end());
  // The iterator's offset in sent picks the matching parameters. They hold FAIL, the status of the
  // call, although the record already says WAIVED.
  EXPECT_EQ(c.params_sent[it - c.sent.begin()], Value::list({a.run2, "t1", "SIZE/3", "FAIL"}));
  EXPECT_EQ(a.row(a.run2, a.top).state, "COMPLETED");
}

TEST(TestStatus, FailingWaiverKeepsFailAndTheWaiverComment) {
  WaivedBefore a;
  // The two out.txt files now differ, so the diff of w1 fails and the waiver does not apply.
  write_file(a.prevdir + "/out.txt", "other\n");
  set_status(a, a.run2, a.id, "COMPLETED", "FAIL");
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.status, "FAIL");
  EXPECT_EQ(row.comment, "ok-known");
  // A comment of the call replaces the previous run's.
  set_status(a, a.run2, a.id, "COMPLETED", "FAIL", "");
  // An empty comment still counts as given; leaving it out (nullopt) is what brings in the old
  // one.
  EXPECT_EQ(a.row(a.run2, a.id).comment, "");
}

TEST(TestStatus, AutoRollsTheTestDataUp) {
  StatusArea a;
  const int with_data = a.add(a.run2, "t1", "", "RUNNING", "n/a");
  const int without = a.add(a.run2, "t2", "", "RUNNING", "n/a");
  // A data row alone (no state): recorded, nothing else written.
  const tests::TestDataValues dat{
      {":category", "c"}, {":variable", "v"}, {":value", "5"}, {":expected", "1"}, {":tol", "0"}};
  set_status(a, a.run2, with_data, std::nullopt, std::nullopt, std::nullopt, &dat);
  EXPECT_EQ(a.row(a.run2, with_data).status, "n/a");
  // The recorded value 5 is 4 away from the expected 1 with a tolerance of 0, so AUTO becomes
  // FAIL. The test without data has nothing to decide from and keeps AUTO.
  set_status(a, a.run2, with_data, "COMPLETED", "AUTO");
  set_status(a, a.run2, without, "COMPLETED", "AUTO");
  EXPECT_EQ(a.row(a.run2, with_data).status, "FAIL");
  EXPECT_EQ(a.row(a.run2, without).status, "AUTO");
  // Without one of value, expected and tol there is no data line.
  EXPECT_EQ(tests::test_data_line(dat), "c,v,5,1,0,,,,");
  // The tolerance is missing here, so the result is nullopt and not a line with an empty field.
  EXPECT_EQ(tests::test_data_line({{":value", "5"}, {":expected", "1"}}), std::nullopt);
}

TEST(TestStatus, CommentsStateFalseForcedStateAndTopLog) {
  StatusArea a;
  const int id = a.add(a.run2, "t1", "", "RUNNING", "n/a", "old");
  {
    SentCommands c;
    set_status(a, a.run2, id, "COMPLETED", "PASS", "two");
    // A one-word comment takes a second request after the state write.
    EXPECT_EQ(c.count("test-set-status-state"), 1);
    EXPECT_EQ(c.count("general-call set-test-comment"), 1);
    EXPECT_EQ(a.row(a.run2, id).comment, "two");
  }
  {
    SentCommands c;
    set_status(a, a.run2, id, "COMPLETED", "PASS", "two words");
    EXPECT_EQ(c.count("test-set-status-state"), 1);
    // A comment with a space travels with the state write, so no separate request may follow, yet
    // the row must hold it.
    EXPECT_EQ(c.count("general-call set-test-comment"), 0);
    EXPECT_EQ(a.row(a.run2, id).comment, "two words");
  }
  // Taken before the call without a state, so that a trigger fired by it would show as a larger
  // count.
  const std::size_t fired = a.seen().size();
  {
    // No state: neither the state write nor a trigger; a one-word comment
    // is still written.
    SentCommands c;
    set_status(a, a.run2, id, std::nullopt, "FAIL", "three");
    EXPECT_EQ(c.count("test-set-status-state"), 0);
    EXPECT_EQ(a.seen().size(), fired);
    // The FAIL of the call is ignored because no state came with it.
    EXPECT_EQ(a.row(a.run2, id).status, "PASS");
    EXPECT_EQ(a.row(a.run2, id).comment, "three");
  }
  tests::test_force_state_status(a.run2, id, "KILLED", "ABORT", a.area);
  const db::test row = a.row(a.run2, id);
  EXPECT_EQ(row.state, "KILLED");
  EXPECT_EQ(row.status, "ABORT");
  // Forcing the state passes no comment, and the existing one must survive.
  EXPECT_EQ(row.comment, "three");
  EXPECT_EQ(a.seen().back(), std::to_string(a.run2) + " " + std::to_string(id) + " KILLED ABORT");

  const int item = a.add(a.run2, "t1", "x/1", "RUNNING", "n/a");
  tests::test_set_toplog(a.run2, "t1", "t1-index.html", a.area);
  EXPECT_EQ(a.row(a.run2, id).final_logf, "t1-index.html");
  // The top log belongs to the record with the empty item path; items of the same test keep their
  // own.
  EXPECT_NE(a.row(a.run2, item).final_logf, "t1-index.html");
}

TEST(TestStatus, NoRecordWritesNothing) {
  StatusArea a;
  SentCommands c;
  testing::internal::CaptureStderr();
  tests::test_set_status(a.run2, 4242, "COMPLETED", "PASS", "x", nullptr, a.area);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: no record for test-id=4242 in run-id=" + std::to_string(a.run2) +
                     ", state and status not set\n"),
            std::string::npos)
      << err;
  // The lookup is the sole request: after it finds nothing, no write, comment or rollup is sent.
  EXPECT_EQ(c.sent, std::vector<std::string>{"get-test-info-by-id"});
  EXPECT_TRUE(a.seen().empty());
}

// A run file that cannot be read (its tests table is gone) ends each reader
// of one test with that failure, naming the file, where before it read as a
// test without a record: its state not set, no kill asked, the test run
// again. Without a record in a sound file each gives what it gave before.
TEST(TestStatus, AFailedReadIsNoMissingRecord) {
  StatusArea a;
  const int id = a.add(a.run2, "t1", "", "COMPLETED", "PASS");
  tests::TestRecords records;
  // The filter gets both names' records, so its answer depends on the run file and not on a
  // missing entry here.
  records["t1"].name = "t1";
  records["nosuch"].name = "nosuch";
  struct Reader {
    const char* what;
    std::function<bool(int id, const std::string& name)> absent;  // true: the answer for none
  };
  const std::vector<Reader> readers{
      {"rundb::get_test_info_by_id",
       [&](int i, const std::string&) {
         return !launch::rundb::get_test_info_by_id(a.run2, i, a.area);
       }},
      {"rundb::get_testinfo_state_status",
       [&](int i, const std::string&) {
         return !launch::rundb::get_testinfo_state_status(a.run2, i, a.area);
       }},
      {"rundb::get_test_id",
       [&](int, const std::string& n) { return !launch::rundb::get_test_id(a.run2, n, "", a.area); }},
      {"test_get_kill_request",
       [&](int i, const std::string&) { return !tests::test_get_kill_request(a.run2, i, a.area); }},
      {"filter_non_runnable",
       [&](int, const std::string& n) {
         return tests::filter_non_runnable(a.run2, {n}, records, a.area) ==
                std::vector<std::string>{n};
       }},
      {"test_set_status",
       [&](int i, const std::string&) {
         // This call returns nothing, so true just means that it came back. Against the broken
         // file it has to throw before reaching the return.
         tests::test_set_status(a.run2, i, "COMPLETED", "FAIL", "x", nullptr, a.area);
         return true;
       }},
  };
  testing::internal::CaptureStderr();
  // First pass, with the file intact: an unknown id or name must give each reader's normal answer
  // for no record, without an exception.
  for (const auto& r : readers) EXPECT_TRUE(r.absent(id + 100, "nosuch")) << r.what;
  testing::internal::GetCapturedStderr();

  const std::string file = db::dbfile_path(a.run2, a.area);
  // The table is renamed behind the program's back, so the file still opens as a database but
  // queries on tests fail.
  ASSERT_EQ(zvtest::sqlite3(file, "ALTER TABLE tests RENAME TO tests_gone;").code, 0);
  zv::clock::ScopedFake clock;  // the local retries pass at once
  for (const auto& r : readers) {
    testing::internal::CaptureStderr();
    try {
      // Second pass, now with the id and name that do exist, so an answer of "none" would plainly
      // be wrong.
      r.absent(id, "t1");
      // Reached only if the reader returned; an exception of another type leaves the handler below
      // and fails the test as well.
      ADD_FAILURE() << r.what << " took the failed read for an answer";
    } catch (const rmt::read_failed& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind("cannot read ", 0), 0u) << r.what << ": " << m;
      EXPECT_NE(m.find("on the run file " + file), std::string::npos) << r.what << ": " << m;
    }
    testing::internal::GetCapturedStderr();
  }
}
