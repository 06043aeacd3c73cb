// The servers table over a scratch area's monitor database, its rows made
// through the server registry's procedures, under a fake clock, on the
// recording backend.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/state.hpp"
#include "dashboard/panels/summary_views.hpp"
#include "platform/clock.hpp"
#include "stores/identity.hpp"
#include "stores/servers.hpp"
#include "stores/tests/fixture.hpp"
#include "summary_fixture.hpp"

namespace {

using namespace summarytest;

// Tests add servers, call build() for the titles, then dashboard::update_servers_table() for the
// lines. ids keeps the servers in the order they were added, which is also the order of their
// lines.
struct Servers : ::testing::Test {
  SavedDashboard saved;
  gui::testing::Recorder rec;
  storetest::MonitorArea a;
  gui::Handle m;
  std::vector<std::int64_t> ids;
  std::int64_t start = 0;  // the servers' start time

  // Clearing first leaves just the build's own writes in the log. The servers' lines do not appear
  // until the first update.
  void build() {
    gui::testing::clear_writes();
    m = dcommon::servers_table(a.area);
  }
  // A server for the run, registered as one is and then running on a port.
  std::int64_t add(int run_id, std::int64_t port, const std::string& state = "running") {
    auto& c = a.mdb();
    tasks::server_set_available(c, run_id, a.area);
    // The row id must be read right after the registration's insert; another insert on this
    // connection would replace it.
    const std::int64_t id = c.last_insert_rowid();
    tasks::server_set_interface_port(c, id, "127.0.0.1", port);
    tasks::server_set_state(c, id, state);
    const auto t = c.query("SELECT start_time FROM servers WHERE id=?;", {id});
    // The start time is read back from the stored row so that a fake clock can be set relative to
    // it. Each add overwrites it, so after several it belongs to the last server.
    start = std::get<std::int64_t>(t.at(0).at(0));
    ids.push_back(id);
    return id;
  }
  void three() {
    add(11, 5001);
    add(12, 5002, "available");
    add(13, 5003);
    // All started within one second or two; the clock counts from the last.
  }
  Strings line(int l) {
    Strings out;
    // Eight cells for NUMCOL=7, because the Id sits in the title column 0.
    for (int c = 0; c <= 7; ++c) out.push_back(at(m, l, c));
    return out;
  }
  Strings expected(std::int64_t id, int run_id, std::int64_t port, const std::string& state,
                   const std::string& runtime) {
    // The servers are registered by the test process itself, so version, pid and host are its own.
    // The run time is passed in because it depends on the clock.
    return {std::to_string(id),
            common::version_signature(),
            std::to_string(::getpid()),
            stores::host_name(),
            "127.0.0.1:" + std::to_string(port),
            runtime,
            state,
            std::to_string(run_id)};
  }
};

TEST_F(Servers, TheTitlesAreWrittenAtBuildAndNothingElse) {
  // A server is present so that the missing lines show that build() writes none, not that there
  // was nothing to list.
  add(11, 5001);
  build();
  const Strings titles{"Id",      "ZVver", "Pid",  "Host", "Interface:OutPort",
                       "RunTime", "State", "RunId"};
  Strings want{"EXPAND=YES", "NUMCOL=7", "NUMCOL_VISIBLE=7", "NUMLIN_VISIBLE=5"};
  for (std::size_t c = 0; c < titles.size(); ++c) {
    want.push_back("0:" + std::to_string(c) + "=" + titles[c]);
    want.push_back("FITTOTEXT=C" + std::to_string(c));
  }
  // The comparison is exact, so it also fixes the order: the sizes first, then each title followed
  // at once by the fit of its column.
  EXPECT_EQ(log_of(m), want);
  EXPECT_EQ(gui::get(m, "NUMLIN"), "0");
  ASSERT_TRUE(dashboard::update_servers_table);
}

TEST_F(Servers, LinesInStartOrderThenOnlyTheRunTimesChange) {
  three();
  // 3725 seconds are 3600 + 2 x 60 + 5, which the table shows as "1hr 2m 5s" for the last server.
  zv::clock::ScopedFake clock(static_cast<double>(start) + 3725);
  build();
  gui::testing::clear_writes();
  dashboard::update_servers_table();
  EXPECT_EQ(gui::get(m, "NUMLIN"), "3");
  // The first two servers may have started a second earlier than the third, so their run times are
  // taken from the table and just the third is checked against a fixed text.
  const auto run_time = [&](int l) { return at(m, l, 5); };
  EXPECT_EQ(line(1), expected(ids[0], 11, 5001, "running", run_time(1)));
  EXPECT_EQ(line(2), expected(ids[1], 12, 5002, "available", run_time(2)));
  EXPECT_EQ(line(3), expected(ids[2], 13, 5003, "running", "1hr 2m 5s"));
  // Every cell written with its column refitted; a redraw closes each line.
  Strings want{"NUMLIN=3"};
  for (int l = 1; l <= 3; ++l) {
    for (int c = 0; c <= 7; ++c) {
      want.push_back(std::to_string(l) + ":" + std::to_string(c) + "=" + at(m, l, c));
      want.push_back("FITTOTEXT=C" + std::to_string(c));
    }
    want.push_back("REDRAW=ALL");
  }
  EXPECT_EQ(log_of(m), want);

  // One second on, the run time is the one cell that differs in each line, yet each line still
  // ends with its own redraw.
  clock.advance(1);
  gui::testing::clear_writes();
  dashboard::update_servers_table();
  EXPECT_EQ(at(m, 3, 5), "1hr 2m 6s");
  want = {"NUMLIN=3"};
  for (int l = 1; l <= 3; ++l)
    want.insert(want.end(),
                {std::to_string(l) + ":5=" + at(m, l, 5), "FITTOTEXT=C5", "REDRAW=ALL"});
  EXPECT_EQ(log_of(m), want);
}

TEST_F(Servers, ARetiredServerLeavesAndTheLaterLinesMoveUp) {
  three();
  zv::clock::ScopedFake clock(static_cast<double>(start) + 60);
  build();
  dashboard::update_servers_table();
  // Copies of the lines before the change, since the update overwrites the cells they came from.
  const Strings first = line(1), second = line(2), third = line(3);
  tasks::server_delete_record(a.mdb(), ids[0], " gone");
  // The record stays in the table with a state beginning "defunct", so the update has to leave the
  // server out by its state, not by a missing row.
  ASSERT_EQ(std::get<std::string>(
                a.mdb().query("SELECT state FROM servers WHERE id=?;", {ids[0]}).at(0).at(0)),
            "defunct gone");
  gui::testing::clear_writes();
  dashboard::update_servers_table();
  EXPECT_EQ(gui::get(m, "NUMLIN"), "2");
  EXPECT_EQ(line(1), second);
  EXPECT_EQ(line(2), third);
  // Only the cells whose text differs from what the line showed before: the
  // version, the pid and the host, which all three share, stay.
  Strings want{"NUMLIN=2"};
  const std::pair<const Strings*, const Strings*> moves[] = {{&first, &second}, {&second, &third}};
  int l = 0;
  for (const auto& [before, now] : moves) {
    ++l;
    for (int c = 0; c <= 7; ++c)
      if ((*before)[c] != (*now)[c]) {
        want.push_back(std::to_string(l) + ":" + std::to_string(c) + "=" + (*now)[c]);
        want.push_back("FITTOTEXT=C" + std::to_string(c));
      }
    want.push_back("REDRAW=ALL");
  }
  EXPECT_EQ(log_of(m), want);
  for (const auto& w : log_of(m)) EXPECT_EQ(w.find("defunct"), std::string::npos) << w;
  // Checks the computed list itself: had version, pid or host differed between the servers, the
  // loop above would have accepted their rewriting.
  for (int c : {1, 2, 3})
    EXPECT_EQ(std::count(want.begin(), want.end(), "FITTOTEXT=C" + std::to_string(c)), 0) << c;
}

TEST_F(Servers, RunTimesBeyondADayCountHours) {
  add(11, 5001);
  // Two days and 3725 seconds make 48 + 1 hours, so the hours run on past 24 and no day part
  // appears.
  zv::clock::ScopedFake clock(static_cast<double>(start) + 2 * 86400 + 3725);
  build();
  dashboard::update_servers_table();
  EXPECT_EQ(at(m, 1, 5), "49hr 2m 5s");
}

TEST_F(Servers, NoServersWriteNothing) {
  // The one server is already defunct, so the update finds nothing to list and writes the line
  // count alone.
  add(11, 5001, "defunct earlier");
  build();
  gui::testing::clear_writes();
  dashboard::update_servers_table();
  EXPECT_EQ(log_of(m), Strings{"NUMLIN=0"});
  // The titles stay.
  EXPECT_EQ(at(m, 0, 7), "RunId");
}

TEST_F(Servers, AMonitorDatabaseThatWouldNotOpenIsAnErrorOfTheUpdate) {
  std::filesystem::create_directories(a.monitor_db());  // a directory where the file goes
  zv::clock::ScopedFake clock;                          // the open's retries take no time
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The build must succeed even here; the error belongs to the update. What both print meanwhile
  // is captured and dropped to keep the test output readable.
  build();
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  // Without the ADD_FAILURE an update that returned normally would pass the test unnoticed.
  try {
    dashboard::update_servers_table();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the monitor database of " + a.area.path + " could not be opened");
  }
}

}  // namespace
