/*
 * Registers, refreshes, removes, counts and prints monitor records, each test working on the
 * database of its own MonitorArea. Rows are planted with an age taken from SQLite's clock or with
 * fixed times, and the functions under test meet in the monitors table. The heartbeat does two
 * jobs there: it renews the record of this process and deletes records that were silent too long.
 */
#include "stores/monitors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "fixture.hpp"
#include "stores/identity.hpp"

using storetest::MonitorArea;
using zv::sqlite::to_text;

namespace {

// The age is subtracted from SQLite's own clock inside the statement, so an ago of 700 stores the
// current second minus 700.
void add_monitor(db::Connection& c, std::int64_t pid, int ago, const std::string& user,
                 const std::string& host = "elsewhere") {
  c.run(
      "INSERT INTO monitors (pid,start_time,last_update,hostname,username) VALUES "
      "(?,0,CAST(strftime('%s','now') AS INTEGER) - ?,?,?);",
      {pid, std::int64_t(ago), host, user});
}

std::string pids(db::Connection& c) {
  std::string out;
  for (const auto& r : c.query("SELECT pid FROM monitors ORDER BY pid;"))
    out += to_text(r[0]) + " ";
  return out;
}

}  // namespace

TEST(Monitors, RegistrationPrintsAndStoresEqualTimes) {
  MonitorArea a;
  auto& c = a.mdb();
  testing::internal::CaptureStdout();
  tasks::register_monitor(nullptr, c);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Register monitor, pid: " + std::to_string(::getpid()) + ", hostname: " +
                stores::host_name() + ", username: " + stores::login_name() + "\n");
  auto rows = c.query("SELECT start_time=last_update, username FROM monitors;");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(to_text(rows[0][0]), "1");
  EXPECT_THROW(tasks::register_monitor(nullptr, c), zv::sqlite::Error);
}

TEST(Monitors, HeartbeatDeletesRowsSilentForMoreThan700Seconds) {
  MonitorArea a;
  auto& c = a.mdb();
  auto out = storetest::within_one_second(c, [&] {
    // Rows are cleared first so that a repeated run starts alike. 700 and 701 pin the limit: a
    // second passing between insert and heartbeat would age the first row to 701 and delete it
    // too.
    c.run("DELETE FROM monitors;");
    add_monitor(c, 11, 700, "u");
    add_monitor(c, 12, 701, "u");
    testing::internal::CaptureStdout();
    tasks::monitors_update(c);
    return testing::internal::GetCapturedStdout();
  });
  EXPECT_EQ(out,
            "Going to delete stale record for monitor with pid 12 on host elsewhere last updated "
            "701 seconds ago\n");
  EXPECT_EQ(pids(c), "11 ");
}

TEST(Monitors, HeartbeatOfARemovedMonitorDoesNotRecreateIt) {
  MonitorArea a;
  auto& c = a.mdb();
  testing::internal::CaptureStdout();
  tasks::register_monitor(nullptr, c);
  testing::internal::GetCapturedStdout();
  // Second 5 is far beyond the 700-second limit, yet the heartbeat renews this process's own row
  // instead of deleting it as stale.
  c.run("UPDATE monitors SET last_update=5;");
  tasks::monitors_update(c);
  EXPECT_EQ(to_text(c.query("SELECT last_update > 5 FROM monitors;")[0][0]), "1");
  tasks::remove_monitor_record(c);
  tasks::monitors_update(c);
  EXPECT_EQ(pids(c), "");
}

TEST(Monitors, SilentMonitorsOfThisUserAreCounted) {
  MonitorArea a;
  auto& c = a.mdb();
  const std::string me = stores::login_name();
  // Rows 1 and 2 share the user and differ in age, so a count of 1 means that age splits them.
  add_monitor(c, 1, 10, me);
  add_monitor(c, 2, 400, me);
  add_monitor(c, 3, 400, me + "x");
  EXPECT_EQ(tasks::get_num_alive_monitors(c), 1);
  c.run("DELETE FROM monitors;");
  EXPECT_EQ(tasks::get_num_alive_monitors(c), 0);
}

TEST(Monitors, TextTableShowsLocalTimes) {
  MonitorArea a;
  auto& c = a.mdb();
  EXPECT_TRUE(tasks::get_monitors(c).empty());
  const std::string header =
      "id  pid     start time          last update         hostname  user      ";
  EXPECT_EQ(tasks::monitors_to_text_table({}), header + "\n");
  add_monitor(c, 77, 0, "ann", "h1");
  c.run("UPDATE monitors SET last_update=61;");
  // TZ is process-wide, so it is changed in a child; last_update 61 then prints as 00:01:01, while
  // start_time prints without seconds.
  auto r = zvtest::run_in_child([&]() -> std::string {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return tasks::monitors_to_text_table(tasks::get_monitors(c));
  });
  EXPECT_EQ(r.text, header + "\n" +
                        "1   77      01/01/1970 00:00    01/01/1970 00:01:01 h1        ann       ");
}
