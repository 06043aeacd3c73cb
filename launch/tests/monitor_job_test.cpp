// The monitor beside the run job, on the scaled clock: its heartbeats, its
// last cycle after a run job with nothing to do, and the names of the two
// threads as the system shows them.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "launch/meta_info.hpp"
#include "launch/run_jobs.hpp"
#include "launch/tests/execute_fixture.hpp"

namespace {

struct MonitorArea : ExecuteArea {
  int id = add(run2, "t1", "", "LAUNCHED", "n/a");
  launch::CmdInfo c = info(id);
  std::string db = links + "/.db/" + std::to_string(run2) + ".db";

  std::string sqlite(const std::string& statement) const {
    return "sqlite3 -cmd '.timeout 10000' " + shell_quote(db) + " " + shell_quote(statement);
  }
  // The built-in run stage; the child's text is the fake time it took.
  zvtest::ChildResult run() {
    return run_stage_child(
        launch::encode_cmdinfo(c), nullptr,
        [](launch::LaunchedTest& t, launch::ExitState& exit, const zelvar::area& ar) {
          const double from = zv::clock::now();
          launch::run_jobs(t, exit, ar);
          return std::to_string(zv::clock::now() - from);
        });
  }
};

}  // namespace

// Each cycle writes the elapsed time, the load and the free space: the
// script empties the last two and then samples the row while it runs.
TEST(MonitorJob, HeartbeatsFillTheRowEachCycle) {
  MonitorArea a;
  const std::string where = " FROM tests WHERE id=" + std::to_string(a.id) + ";";
  a.c.runscript = a.sqlite("UPDATE tests SET cpuload=-1, diskfree=0, run_duration=0" + where) +
                  "; for i in 1 2 3 4 5 6 7 8; do " +
                  a.sqlite("SELECT run_duration||' '||cpuload||' '||diskfree" + where) +
                  " >> hb.txt; sleep 0.1; done";
  auto r = a.run();
  ASSERT_EQ(r.code, 0) << r.out;
  std::istringstream in(zvtest::read_file(a.work + "/hb.txt"));
  std::vector<long long> durations;
  double load = -1;
  long long free = 0;
  for (long long d; in >> d >> load >> free;) durations.push_back(d);
  ASSERT_EQ(durations.size(), 8u) << r.out;
  for (std::size_t i = 1; i < durations.size(); ++i) EXPECT_GE(durations[i], durations[i - 1]) << i;
  EXPECT_GE(std::set<long long>(durations.begin(), durations.end()).size(), 4u)
      << zvtest::read_file(a.work + "/hb.txt");
  EXPECT_GE(load, 0.0);
  EXPECT_GT(free, 0);
  const db::test row = a.row(a.run2, a.id);
  EXPECT_GE(row.run_duration, durations.back());
  EXPECT_GE(row.cpuload, 0.0);
  EXPECT_GT(row.diskfree, 0);
}

// With neither script nor steps the run job only records RUNNING; the
// monitor makes its first cycle and ends after at most one 3 s wait.
TEST(MonitorJob, NothingToRunEndsWithinOneCycle) {
  MonitorArea a;
  auto r = a.run();
  ASSERT_EQ(r.code, 0) << r.out;
  const double took = std::stod(r.text);
  EXPECT_LE(took, 3.0 + 1e-6) << r.out;
  EXPECT_EQ(a.row(a.run2, a.id).state, "RUNNING");
}

TEST(MonitorJob, ThreadsCarryTheirNames) {
  MonitorArea a;
  a.c.runscript = "cat /proc/$PPID/task/*/comm > names.txt";
  auto r = a.run();
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string names = "\n" + zvtest::read_file(a.work + "/names.txt");
  EXPECT_NE(names.find("\nrun job\n"), std::string::npos) << names;
  EXPECT_NE(names.find("\nmonitor job\n"), std::string::npos) << names;
}

// The first heartbeat call fails (a busy database, a refused call): one
// ERROR line, the next cycle writes its heartbeat, and a kill request
// written after that still kills the test.
TEST(MonitorJob, AFailedCallIsBorneAndTheKillStillComes) {
  MonitorArea a;
  const std::string where = " FROM tests WHERE id=" + std::to_string(a.id) + ";";
  a.c.runscript =
      "for i in $(seq 400); do d=$(" + a.sqlite("SELECT run_duration" + where) +
      "); [ \"$d\" -gt 0 ] && break; sleep 0.05; done; echo $d > beat.txt; " +
      a.sqlite("UPDATE tests SET state='KILLREQ' WHERE id=" + std::to_string(a.id) + ";") +
      "; sleep 300";
  auto r = a.run_stage_child(
      launch::encode_cmdinfo(a.c),
      [] {
        auto calls = std::make_shared<int>(0);
        launch::set_job_calls({[calls](const launch::LaunchedTest& t, std::int64_t elapsed,
                                       const zelvar::area& area) {
          if ((*calls)++ == 0) throw std::runtime_error("database is locked");
          tests::update_central_meta_info(t.run_id, t.test_id, 0.5, 1000, elapsed, std::nullopt,
                                          std::nullopt, area);
        }});
      },
      nullptr);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_GT(std::stoi("0" + zvtest::read_file(a.work + "/beat.txt")), 0) << r.out;
  const auto first = r.out.find("ERROR: monitor job: database is locked");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR: monitor job: database is locked", first + 1), std::string::npos);
  const db::test row = a.row(a.run2, a.id);
  EXPECT_EQ(row.state + "/" + row.status, "KILLED/KILLED") << r.out;
}
