// Paged fetches over a real run database on the in-process path, the queue
// filter for tests blocked by a failed one, and the run statistics.
#include "runs/fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/runlist.hpp"
#include "run_area.hpp"

using runstest::L;
using runstest::RunArea;
using zv::Value;

namespace {

// Whole lines are compared, so the count for "have 500" takes in no line that says "have 1000".
int count_lines(const DebugLines& d, const std::string& text) {
  return static_cast<int>(std::count(d.lines.begin(), d.lines.end(), text));
}

}  // namespace

TEST(PagedTests, AllRowsInPageOrder) {
  RunArea r;
  // With pages of 500 this makes two full pages and a last one of 200.
  r.bulk("t", 1200);
  DebugLines log(4);
  const auto rows = zv::get_tests_for_run(r.run_id, std::nullopt, {}, {}, r.a.area);
  ASSERT_EQ(rows.size(), 1200u);
  // The pages one after another, each as the database gives it.
  std::vector<std::string> pages;
  for (int offset : {0, 500, 1000}) {
    // The expected order comes from the same query, so the test assumes nothing about how rows
    // with equal event times are sorted.
    const Value page = rmt::get_tests_for_run(r.run_id, false, Value::nil(), Value::nil(), offset,
                                              500, true, "event_time", "ASC", false, r.a.area);
    for (const auto& row : page.items()) pages.push_back(row[2].as_text());
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].testname, pages.at(i)) << i;
    names.insert(rows[i].testname);
  }
  // A row repeated or skipped where two pages meet would leave fewer than 1200 different names.
  EXPECT_EQ(names.size(), 1200u);
  // The line follows each full page, with the running total: 500, then 1000. The last page of 200
  // is not full and adds none.
  EXPECT_EQ(count_lines(log, "INFO: (4) More than 500 tests, have 500 tests so far."), 1);
  EXPECT_EQ(count_lines(log, "INFO: (4) More than 500 tests, have 1000 tests so far."), 1);

  // A pattern narrows the rows; a state list with not-in false selects; the
  // other direction gives the same rows the other way round.
  const auto asc = zv::get_tests_for_run(r.run_id, "t12%", {}, {}, r.a.area);
  // A name t1200 would match as well and make it 12, so the count relies on the numbering ending
  // at t1199.
  EXPECT_EQ(asc.size(), 11u);  // t12, t120 ... t129
  zv::TestsQueryOptions desc;
  desc.sort_order = "DESC";
  // With the default the state list would exclude; set to false, {"NOT_STARTED"} selects the rows
  // that have that state.
  desc.not_in = false;
  const auto back = zv::get_tests_for_run(r.run_id, "t12%", {"NOT_STARTED"}, {}, r.a.area, desc);
  ASSERT_EQ(back.size(), asc.size());
  for (std::size_t i = 0; i < asc.size(); ++i)
    EXPECT_EQ(back[i].testname, asc[asc.size() - 1 - i].testname);
}

TEST(PagedTests, ExactlyOnePageAndBadRunId) {
  RunArea r;
  // A full page does not tell whether more rows follow, so the message appears even though these
  // 500 are all there is.
  r.bulk("t", 500);
  {
    DebugLines log(4);
    EXPECT_EQ(zv::get_tests_for_run(r.run_id, std::nullopt, {}, {}, r.a.area).size(), 500u);
    EXPECT_EQ(count_lines(log, "INFO: (4) More than 500 tests, have 500 tests so far."), 1);
    EXPECT_FALSE(log.has("INFO: (4) More than 500 tests, have 1000"));
  }
  DebugLines log(1);
  // A run id that is not a number gives an empty result and an ERROR line.
  EXPECT_TRUE(zv::get_tests_for_run(Value("x"), std::nullopt, {}, {}, r.a.area).empty());
  EXPECT_TRUE(log.has("ERROR: rmt:get-tests-for-run called with bad run-id=x")) << log.all();
}

TEST(PagedRuns, EveryRunOnceInOrderWithTheLastHeader) {
  RunArea r;
  // 999 more runs, straight into the main database's runs table.
  {
    auto db = zv::sqlite::Connection::open(db::dbfile_path(0, r.a.area));
    // One transaction around all the inserts avoids a commit for each of the 999 rows.
    db->exec("BEGIN IMMEDIATE;");
    // Counting starts at 2 because the area already has its run r1, which makes 1000 in all:
    // exactly two full pages.
    for (int i = 2; i <= 1000; ++i)
      db->run(
          "INSERT INTO runs (release,platform,runname,state,status,owner,event_time) "
          "VALUES ('1','x',?,'new','n/a','me',?);",
          {zv::sqlite::Cell("r" + std::to_string(i)), zv::sqlite::Cell(std::int64_t{i})});
    db->exec("COMMIT;");
  }
  DebugLines log(4);
  const auto got = zv::get_runs_by_patt({"release", "platform"}, "%", "%/%", r.a.area);
  ASSERT_EQ(got.rows.size(), 1000u);
  const auto header = got.header;
  ASSERT_FALSE(header.empty());
  // The column is found by its name. If "id" were missing, the index would equal the header's size
  // and row.at would throw.
  const auto col = std::find(header.begin(), header.end(), "id") - header.begin();
  std::set<std::int64_t> ids;
  for (const auto& row : got.rows) ids.insert(row.at(col).as_integer());
  EXPECT_EQ(ids.size(), 1000u);
  // The pages one after another, each as the query gives it.
  std::vector<zv::ValueList> pages;
  for (int offset : {0, 500}) {
    const Value page =
        rmt::get_runs_by_patt(L({"release", "platform"}), "%", "%/%", offset, 500, r.a.area);
    // The rows are the second element of the page.
    for (const auto& row : page[1].items()) pages.push_back(row.items());
  }
  ASSERT_EQ(pages.size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(got.rows[i], pages[i]) << i;
  int next_batch = 0;
  // Adds one for each line that starts with this prefix, whatever follows it.
  for (const auto& l : log.lines) next_batch += l.rfind("INFO: (0) next-batch: ", 0) == 0;
  EXPECT_EQ(next_batch, 2);
  EXPECT_EQ(count_lines(log, "INFO: (4) More than 500 runs, have 500 runs so far."), 1);
  EXPECT_EQ(count_lines(log, "INFO: (4) More than 500 runs, have 1000 runs so far."), 1);
  // The rows fill both pages exactly, so the header must still be usable after the paging has
  // ended, with the requested keys in front.
  EXPECT_EQ(header[0], "release");
}

TEST(DiscardBlocked, Cases) {
  tests::TestRecords recs;
  // Stores a queue record under its own name with just the tests it waits on.
  auto rec = [&](const std::string& name, std::vector<std::string> waitons) {
    tests::testqueue q;
    q.name = name;
    q.waitons = std::move(waitons);
    recs[name] = q;
  };
  rec("waits", {"a", "failed"});
  rec("other", {"a"});
  rec("last", {"failed"});
  struct Case {
    std::vector<std::string> in, kept;
    std::vector<std::string> dropped;  // each with its "Discarding test " line
  };
  // In the first case "waits" goes because one of its two waitons is the failed test, and "last"
  // because its only one is. "other" waits on "a" alone, and "nor" has no record at all, so both
  // stay, in their input order.
  const std::vector<Case> cases{
      {{"waits", "other", "nor", "last"}, {"other", "nor"}, {"waits", "last"}},
      {{"other"}, {"other"}, {}},
      {{"x", "y"}, {"x", "y"}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    DebugLines log(1);
    EXPECT_EQ(zv::discard_blocked_tests(1, "failed", c.in, recs), c.kept);
    int discard_lines = 0;
    for (const auto& l : log.lines) discard_lines += l.rfind("Discarding test ", 0) == 0;
    EXPECT_EQ(discard_lines, static_cast<int>(c.dropped.size()));
    // The bracket ends the name, so a longer name with the same start cannot match.
    for (const auto& d : c.dropped) EXPECT_TRUE(log.has("Discarding test " + d + "(")) << d;
    // The opening line is logged for a list with entries even when nothing is dropped, and not at
    // all for an empty list.
    if (c.in.empty())
      EXPECT_TRUE(log.lines.empty());
    else
      EXPECT_TRUE(log.has("INFO: (1) Discarding tests from (")) << log.all();
  }
}

TEST(RunStats, AsTheDatabaseGivesThem) {
  RunArea r;
  r.add("a", "", "COMPLETED", "PASS");
  r.add("b", "", "RUNNING", "n/a");
  // A second run gives the statistics more than one run to cover.
  const int second = r.register_run("r2");
  r.add("c", "", "COMPLETED", "FAIL", "n/a", second);
  auto h = db::make_dbstruct(db::dbfile_path(std::nullopt, r.a.area), true);
  const auto ours = zv::get_run_stats(*h, r.a.area);
  EXPECT_EQ(ours, db::get_run_stats(*h, r.a.area));
  // Without this, two empty results would pass as equal.
  EXPECT_FALSE(ours.empty());
  db::close_all(*h, r.a.area);
}
