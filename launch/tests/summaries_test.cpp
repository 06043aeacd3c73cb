/*
 * Checks the HTML summary of one test and the rollup page of an iterated test, by writing records,
 * generating the page and searching its text. The single page is simply rewritten at each call.
 * The rollup is guarded by a lock file beside it and by the final log of the top-level record, so
 * its tests also cover who may write, who waits and who gives up. Each case builds a new area,
 * which keeps locks and pages from leaking into the next.
 */
#include "launch/summaries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/time_text.hpp"
#include "launch/tests/status_fixture.hpp"
#include "platform/clock.hpp"

namespace {

namespace fs = std::filesystem;
using zv::Value;

// The search resumes one character after each hit, so overlapping matches would count too; the
// tags searched for here cannot overlap themselves.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The files of a directory other than the ones named.
std::vector<std::string> names_in(const std::string& dir) {
  // Directory order is unspecified, so the names are sorted before they are compared. Comparing
  // with a one-name list also shows that no lock or temporary file stayed behind.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The base is built first, so dir is ready when top is derived from it. The directory itself is
// made in the constructor body, which still runs before the members of a derived area.
struct PageArea : StatusArea {
  std::string top = dir / "top";
  zvtest::ScopedCwd cwd{fs::current_path()};
  PageArea() { fs::create_directories(top); }
  void general(const char* stmt, const zv::ValueList& values) {
    rmt::general_call(Value::symbol(stmt), run2, area, values);
  }
  std::string page(const std::string& dir_, const std::string& name = "test-summary.html") {
    return zvtest::read_file(dir_ + "/" + name);
  }
};

// An iterated test t1: its top-level record in `top`, three items.
struct RollupArea : PageArea {
  // Added before the items, which makes the ids of a, b and c follow it; a later test reaches c as
  // top_id + 3. The three items give two COMPLETED and one RUNNING, with a different status each.
  int top_id = add(run2, "t1", "", "RUNNING", "n/a", "", top);
  std::string lock = top + "/zelvar-rollup-t1.html.lock";
  std::string file = top + "/zelvar-rollup-t1.html";
  RollupArea() {
    add(run2, "t1", "a", "COMPLETED", "PASS", "");
    add(run2, "t1", "b", "COMPLETED", "FAIL", "<b>&\"");
    add(run2, "t1", "c", "RUNNING", "n/a", "busy");
  }
  std::string final_logf() { return row(run2, top_id).final_logf; }
  // summarize_items from another directory, with what it printed.
  std::string summarize(bool force = false) {
    // The page must land in top although the caller stands elsewhere, and the check after the call
    // shows that the caller's directory is unchanged when it returns.
    zvtest::ScopedCwd elsewhere(dir.path);
    testing::internal::CaptureStdout();
    tests::summarize_items(run2, top_id, "t1", force, area);
    EXPECT_EQ(fs::current_path(), dir.path);
    return testing::internal::GetCapturedStdout();
  }
  // The lock as another process holds it, begun at `start` (microseconds);
  // its descriptor, whose close lets it go.
  int hold_lock(std::int64_t start) {
    // The lock file holds an owner and a start time in microseconds, which a waiting caller can
    // compare with its own start.
    zvtest::write_file(lock, "elsewhere-1 " + std::to_string(start) + "\n");
    // flock belongs to the open file description, so this separate open conflicts with the one
    // made by summarize_items even inside the same process.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
};

}  // namespace

TEST(SummaryPage, FactsLinksAndSteps) {
  PageArea a;
  const std::string rundir = a.dir / "t1ab";
  fs::create_directories(rundir);
  const int id = a.add(a.run2, "t1", "a/b", "COMPLETED", "PASS", "", rundir);
  rmt::test_set_log(a.run2, id, "final.html", a.area);
  // 3725 s is 1 h 2 min 5 s, so hours, minutes and seconds all appear in the duration.
  a.general("update-run-duration", {3725, id});
  {
    // s1 runs from 1000 to 1010 and s2 starts at 1010 without an end, which gives the two steps a
    // definite order and covers an unfinished step.
    zv::clock::ScopedFake clock(1000);
    rmt::teststep_set_status(a.run2, id, "s1", "start", "-", Value(false), Value("s1.log"), a.area);
    clock.advance(10);
    rmt::teststep_set_status(a.run2, id, "s1", "end", "0", Value(false), Value("s1.log"), a.area);
    rmt::teststep_set_status(a.run2, id, "s2", "start", "-", Value(false), Value("s2.log"), a.area);
  }
  // Read back because the TestDate row is built from the event time stored in the record, which
  // the test did not choose.
  const db::test t = a.row(a.run2, id);
  tests::summarize_test(a.run2, id, a.area);
  const std::string page = a.page(rundir);
  EXPECT_NE(page.find("<title>Summary for t1/a/b</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h2>Summary for t1/a/b</h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("<tr><td>run id</td><td>" + std::to_string(a.run2) +
                      "</td><td>test id</td><td>" + std::to_string(id) + "</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td>testname</td><td>t1</td><td>itempath</td><td>a/b</td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td>state</td><td>COMPLETED</td><td>status</td><td><a "
                      "href=\"final.html\"><font color=\"green\">PASS</font></a></td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(
      page.find("<tr><td>TestDate</td><td>" +
                common::seconds_to_work_week_day_time(static_cast<double>(t.event_time)) +
                "</td><td>Duration</td><td>" + common::seconds_to_hr_min_sec(3725) + "</td></tr>"),
      std::string::npos)
      << page;
  EXPECT_NE(page.find("<h3>Log files</h3>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>Final log</td><td><a href=\"final.html\">final.html</a></td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td>Step Name</td><td>Start</td><td>End</td><td>Status</td><td>"
                      "Duration</td><td>Log File</td></tr>"),
            std::string::npos);
  // Four rows of facts, the final log, the step header and two steps make 8. A ninth would mean
  // that the start and end of s1 were not merged.
  EXPECT_EQ(count_of(page, "<tr>"), 4u + 1u + 1u + 2u) << page;
  EXPECT_NE(page.find("<td>s1</td>"), std::string::npos);
  EXPECT_NE(page.find("<td><a href=\"s1.log\">s1.log</a></td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<td><a href=\"s2.log\">s2.log</a></td></tr>"), std::string::npos);
  EXPECT_LT(page.find("<td>s1</td>"), page.find("<td>s2</td>")) << page;

  // The page again, after the test has failed: nothing of the first remains.
  rmt::test_set_status_state(a.run2, id, "FAIL", "COMPLETED", Value(false), a.area);
  tests::summarize_test(a.run2, id, a.area);
  const std::string again = a.page(rundir);
  EXPECT_EQ(again.find("PASS"), std::string::npos) << again;
  EXPECT_NE(again.find("<font color=\"red\">FAIL</font>"), std::string::npos) << again;
  // The rewrite leaves just the page in the run directory.
  EXPECT_EQ(names_in(rundir), std::vector<std::string>{"test-summary.html"});
}

TEST(SummaryPage, EmptyLogEscapedFieldsAndNoRecord) {
  PageArea a;
  const std::string rundir = a.dir / "odd";
  fs::create_directories(rundir);
  const int id = a.add(a.run2, "t1", "<b>&\"", "RUNNING", "n/a", "<i>note</i>", rundir);
  // An empty log still produces the links, with an empty href and, in the final log row, an empty
  // text.
  rmt::test_set_log(a.run2, id, "", a.area);
  tests::summarize_test(a.run2, id, a.area);
  const std::string page = a.page(rundir);
  EXPECT_NE(page.find("<title>Summary for t1/&lt;b&gt;&amp;&quot;</title>"), std::string::npos)
      << page;
  // Neither the item path nor anything else on the page may let the raw tag through.
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"\"><font color=\"black\">n/a</font></a>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>Final log</td><td><a href=\"\"></a></td>"), std::string::npos) << page;
  // No steps: the header row alone ends the page.
  EXPECT_NE(page.find("<td>Log File</td></tr></table></body></html>"), std::string::npos) << page;

  // Both streams are captured, so the check does not depend on which one the message goes to.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  tests::summarize_test(a.run2, id + 100, a.area);
  const std::string said =
      testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("ERROR: no record for test-id=" + std::to_string(id + 100) +
                      " in run-id=" + std::to_string(a.run2) + ", test-summary.html not written"),
            std::string::npos)
      << said;

  // A test that never had a directory: the placeholders get no page.
  for (const char* placeholder : {"/tmp/badname", "n/a", ""}) {
    const int none = a.add(a.run2, "t2", placeholder, "RUNNING", "n/a", "", placeholder);
    // The host may already have this file from elsewhere, so the test asks that its presence does
    // not change, not that it is absent.
    const bool before = fs::exists("/tmp/badname/test-summary.html");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tests::summarize_test(a.run2, none, a.area);
    const std::string refused =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find("ERROR: no run directory for test-id=" + std::to_string(none)),
              std::string::npos)
        << placeholder << "\n"
        << refused;
    EXPECT_EQ(fs::exists("/tmp/badname/test-summary.html"), before);
  }
}

TEST(RollupPage, CountsItemsAndFinalLog) {
  RollupArea a;
  const std::string said = a.summarize();
  EXPECT_NE(said.find("Obtained lock for zelvar-rollup-t1.html"), std::string::npos) << said;
  const std::string page = a.page(a.top, "zelvar-rollup-t1.html");
  // rfind with position 0 can match only at the start, so this tests the prefix of the page.
  EXPECT_EQ(page.rfind("<html><title>Summary: t1</title><body><h2>Summary for t1</h2>\n", 0), 0u)
      << page;
  // One table counts states and one counts statuses; each must add up to the three items.
  EXPECT_EQ(count_of(page, "<tr><td>Total</td><td>3</td></tr></table>\n"), 2u) << page;
  EXPECT_NE(page.find("<tr><td>COMPLETED</td><td>2</td></tr>\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<tr><td><font color=\"green\">PASS</font></td><td>1</td></tr>\n"),
            std::string::npos);
  // The link is relative to the page in top, and an empty comment becomes a non-breaking space.
  EXPECT_NE(page.find("<tr><td><a href=\"a/test-summary.html\"> a</a></td><td>COMPLETED</td>"
                      "<td><font color=green>PASS</font></td><td>&nbsp;</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>&lt;b&gt;&amp;&quot;</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>RUNNING</td><td><font color=black>n/a</font></td><td>busy</td>"),
            std::string::npos)
      << page;
  // The closing text is 23 characters long, newline included, so nothing may follow it.
  EXPECT_EQ(page.substr(page.size() - 23), "</table></body></html>\n");
  EXPECT_FALSE(fs::exists(a.lock));
  // The run records the page as its final log, and this is what lets the next call write it again.
  EXPECT_EQ(a.final_logf(), "zelvar-rollup-t1.html");
  EXPECT_EQ(names_in(a.top), std::vector<std::string>{"zelvar-rollup-t1.html"});

  // The page is now the final log: it is written again.
  rmt::test_set_status_state(a.run2, a.top_id + 3, "PASS", "COMPLETED", Value(""), a.area);
  // Item c, at top_id + 3, has just been completed, so the COMPLETED count must go from 2 to 3.
  a.summarize();
  // Item rows follow COMPLETED with a font tag, so this text can match only in the table of
  // states.
  EXPECT_EQ(count_of(a.page(a.top, "zelvar-rollup-t1.html"), "<td>COMPLETED</td><td>3</td>"), 1u);
}

TEST(RollupPage, ConditionsAndLocks) {
  {
    // Another final log: nothing is written and no lock taken.
    RollupArea a;
    // A log set by the test itself outranks the rollup unless the call is forced.
    rmt::test_set_log(a.run2, a.top_id, "s1.html", a.area);
    EXPECT_EQ(a.summarize(), "");
    EXPECT_TRUE(names_in(a.top).empty());
    EXPECT_EQ(a.final_logf(), "s1.html");
    // Forced, it is written all the same.
    a.summarize(true);
    EXPECT_TRUE(fs::exists(a.file));
  }
  // Whole seconds, multiplied by 1000000 below to get the unit of the lock file.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  {
    // A regeneration as new as this call, under way, includes its result.
    RollupArea a;
    zv::clock::ScopedFake clock(static_cast<double>(now));
    // The holder began at the very second of this call, so it counts as new enough and the caller
    // leaves without waiting.
    const int held = a.hold_lock(now * 1000000);
    EXPECT_EQ(a.summarize(), "");
    EXPECT_FALSE(fs::exists(a.file));
    // The skipped call must not rewrite the holder's entry.
    EXPECT_EQ(zvtest::read_file(a.lock), "elsewhere-1 " + std::to_string(now * 1000000) + "\n");
    ::close(held);
  }
  {
    // An older one may miss it: wait for its end (no pause of seconds),
    // then write.
    RollupArea a;
    zv::clock::ScopedFake clock(static_cast<double>(now), 0.01);
    // Begun ten seconds before this call, so the holder may have read the items before the latest
    // change.
    const int held = a.hold_lock((now - 10) * 1000000);
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The file goes before the descriptor closes, so the path never stands there unlocked while
      // the holder lets go.
      fs::remove(a.lock);
      ::close(held);
    });
    testing::internal::CaptureStderr();
    const std::string out = a.summarize();
    const std::string err = testing::internal::GetCapturedStderr();
    // Joined before the scope ends, because the thread uses a and held by reference and destroying
    // a joinable thread ends the process.
    holder.join();
    EXPECT_NE((out + err).find("Waiting to update zelvar-rollup-t1.html, another test currently "
                               "updating it"),
              std::string::npos)
        << out << err;
    EXPECT_NE(out.find("Obtained lock for zelvar-rollup-t1.html"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(a.file));
    EXPECT_FALSE(fs::exists(a.lock));
    for (double s : clock.sleeps()) EXPECT_LE(s, 5.0);
  }
  {
    // The file of a holder that died holds nothing: taken at once.
    RollupArea a;
    // The start time is as new as in the skipped case above, but nobody holds the flock, so the
    // content alone must not stop the write.
    zvtest::write_file(a.lock, "elsewhere-1 " + std::to_string(now * 1000000) + "\n");
    a.summarize();
    EXPECT_TRUE(fs::exists(a.file));
    EXPECT_FALSE(fs::exists(a.lock));
  }
  {
    // A holder that never ends: the wait is bounded, and nothing written.
    RollupArea a;
    zv::clock::ScopedFake clock(static_cast<double>(now));
    // Held until after the call has returned, so nothing but the time limit can end the wait.
    const int held = a.hold_lock((now - 10) * 1000000);
    testing::internal::CaptureStderr();
    // Empty output also means that the lock was never reported as obtained.
    EXPECT_EQ(a.summarize(), "");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: zelvar-rollup-t1.html not updated: its lock has been held for "
                       "300 s"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(a.file));
    ::close(held);
  }
  {
    // Without a top-level directory: the current directory.
    RollupArea a;
    // summarize calls from dir.path, so that is where the page is expected once top is gone, and
    // where a leftover lock would be.
    fs::remove_all(a.top);
    testing::internal::CaptureStderr();
    a.summarize();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(a.dir / "zelvar-rollup-t1.html"));
    EXPECT_FALSE(fs::exists(a.dir / "zelvar-rollup-t1.html.lock"));
  }
}
