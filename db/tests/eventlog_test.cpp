/*
 * Checks where the event log file is made, what a row holds, and how the connection's busy timeout
 * is chosen. Without an area the file belongs to the current directory, so those tests first move
 * into a temporary one. Rows are read back with the sqlite3 command.
 */
#include "db/eventlog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "common/args.hpp"
#include "db/tests/fixture.hpp"
#include "testing/support.hpp"

namespace {

using dbtest::sqlite3_cmd;

TEST(EventLog, EventsAppendRowsToANewFileInTheCurrentDirectory) {
  zvtest::TempDir dir;
  zvtest::ScopedCwd cwd(dir.path);
  const std::string file = dir / "logging.db";
  const auto before = static_cast<long long>(std::time(nullptr));
  EXPECT_EQ(db::log_event("first line"), "first line");
  ASSERT_TRUE(zvtest::read_file(file).size() > 0);
  EXPECT_NE(sqlite3_cmd(file, ".schema log").find("event_time TIMESTAMP DEFAULT"),
            std::string::npos);
  auto row = zvtest::split_lines(
      sqlite3_cmd(file, "SELECT id,logline,pwd,pid,typeof(event_time) FROM log;"));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], "1|first line|" + std::filesystem::current_path().string() + "|" +
                        std::to_string(::getpid()) + "|integer");
  // The stored time must lie between the moment before the call and now, with a second of slack on
  // each side for rounding.
  const long long when = std::stoll(sqlite3_cmd(file, "SELECT event_time FROM log;"));
  EXPECT_GE(when, before - 1);
  EXPECT_LE(when, static_cast<long long>(std::time(nullptr)) + 1);
  // The command line starts with this program's name.
  EXPECT_NE(sqlite3_cmd(file, "SELECT cmdline FROM log;").find("test_db"), std::string::npos);

  // The arguments are joined without separators, numbers included, and the second row shows that
  // the existing file is added to.
  EXPECT_EQ(db::log_local_event("run ", 7, " took ", 2.5, "s"), "run 7 took 2.5s");
  EXPECT_EQ(sqlite3_cmd(file, "SELECT id,logline FROM log ORDER BY id;"),
            "1|first line\n2|run 7 took 2.5s");
}

// The log table is not added to a file that exists without it: the call throws, and the file still
// holds only its own table.
TEST(EventLog, AFileWithoutTheTableIsNotRepaired) {
  zvtest::TempDir dir;
  zvtest::ScopedCwd cwd(dir.path);
  sqlite3_cmd(dir / "logging.db", "CREATE TABLE other (x);");
  EXPECT_THROW(db::log_event("lost"), zv::sqlite::Error);
  EXPECT_EQ(sqlite3_cmd(dir / "logging.db", ".tables"), "other");
}

TEST(EventLog, AnAreaPutsTheFileInItsTopDirectory) {
  dbtest::ScratchArea a;
  auto c = db::open_logging_db(&a.area);
  c->close();
  EXPECT_EQ(sqlite3_cmd((a.dir / "logging.db").string(), ".tables"), "log");
}

TEST(EventLog, BusyTimeoutFollowsTheOverrideOption) {
  struct Case {
    const char* option;  // nullptr: not given
    std::string timeout;
    bool warning;
  };
  // Only "5000" replaces the default of 136000. An empty text counts as given and brings the
  // warning, as do "soon" and the hexadecimal "0x10"; an absent option brings none.
  for (const Case& c :
       {Case{nullptr, "136000", false}, Case{"5000", "5000", false}, Case{"soon", "136000", true},
        Case{"", "136000", true}, Case{"0x10", "136000", true}}) {
    zvtest::TempDir dir;
    // The current directory and the argument table belong to the whole process, so each case sets
    // them in a child, which sends back the timeout as text and the warning through stderr.
    auto r = zvtest::run_in_child([&]() -> std::string {
      zvtest::ScopedCwd cwd(dir.path);
      args::clear_arg_hash();
      if (c.option) args::set_arg("-override-timeout", c.option);
      auto conn = db::open_logging_db();
      return std::to_string(conn->busy_timeout_ms());
    });
    const std::string label = c.option ? c.option : "(none)";
    EXPECT_EQ(r.text, c.timeout) << label;
    EXPECT_EQ(r.err.find("WARNING: -override-timeout") != std::string::npos, c.warning) << label;
  }
}

}  // namespace
