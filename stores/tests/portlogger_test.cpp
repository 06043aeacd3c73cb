/*
 * Exercises a registry that hands out ports and records their state in an SQLite file named after
 * the login. Most operations pass through portlogger::open_run_close, which opens the file, runs
 * the given function and yields its result, or nothing when the file is refused or the function
 * fails. A RegistryDir gives each test a directory of its own, and most tests read the rows back
 * from the file. A failing operation or a lasting journal deletes the registry, whereas a link or
 * another user's file is left untouched.
 */
#include "stores/portlogger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/tests/debug_lines.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "stores/identity.hpp"

namespace fs = std::filesystem;
using storetest::RegistryDir;
using zv::sqlite::to_text;

namespace {

std::string rows(const std::string& file) {
  return dbtest::sqlite3_cmd(file, "select port,state,fail_count from ports order by port");
}

// A registry holding the given rows (port, state).
void plant(const std::string& file, const std::vector<std::pair<int, std::string>>& ports) {
  auto c = portlogger::open_db(file, nullptr);
  for (const auto& [p, s] : ports)
    c->run("INSERT INTO ports (port,state) VALUES (?,?);", {std::int64_t(p), s});
}

zelvar::area area_with_lowport(const std::optional<std::string>& low) {
  zelvar::area a;
  a.configdat = std::make_shared<configf::ConfigTable>();
  if (low) a.configdat->set("server", "lowport", *low);
  return a;
}

// The label is what a failure log prints. open_run_close takes the first area; the second is the
// argument handed on to find_port.
std::optional<int> find_port(const zelvar::area* area) {
  return portlogger::open_run_close("portlogger:find-port", portlogger::find_port, area, area);
}

}  // namespace

TEST(PortRegistry, LivesInTheInjectedDirectoryUnderTheLoginName) {
  RegistryDir r;
  EXPECT_EQ(r.file(), r.tmp / ("." + stores::login_name() + "-portlogger.db"));
  portlogger::set_registry_dir(std::nullopt);
  EXPECT_EQ(portlogger::registry_dir(), "/tmp");
}

TEST(PortRegistry, EmptyRegistryDrawsFromLowportAndTakesThePort) {
  RegistryDir r;
  auto p = find_port(nullptr);
  ASSERT_TRUE(p);
  EXPECT_GE(*p, 32768);
  EXPECT_LE(*p, 63999);
  EXPECT_EQ(rows(r.file()), std::to_string(*p) + "|taken|0");
  struct stat st {};
  ASSERT_EQ(::stat(r.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PortRegistry, TheLowestReleasedPortIsReused) {
  RegistryDir r;
  // 40001 is lower but failed, so it is passed over; 40002 wins over 40005 although it was
  // inserted later.
  plant(r.file(), {{40005, "released"}, {40002, "released"}, {40001, "failed"}});
  EXPECT_EQ(find_port(nullptr), 40002);
  EXPECT_EQ(rows(r.file()), "40001|failed|0\n40002|taken|0\n40005|released|0");
}

TEST(PortRegistry, LowportSetsTheRangeOfNewPorts) {
  // An unreadable abc falls back to 32768 in silence, while the numbers 0 and 64000 lie outside
  // the range and fall back with a warning. With 63999 both bounds meet, so all ten draws must
  // yield 63999 even after the first has taken it.
  struct Case {
    std::optional<std::string> low;
    int from;
    bool warns;
  } cases[] = {{"40000", 40000, false}, {"abc", 32768, false}, {std::nullopt, 32768, false},
               {"64000", 32768, true},  {"0", 32768, true},    {"63999", 63999, false}};
  for (const auto& c : cases) {
    RegistryDir r;
    auto area = area_with_lowport(c.low);
    DebugLines log(1);
    for (int i = 0; i < 10; ++i) {
      auto p = find_port(&area);
      ASSERT_TRUE(p);
      EXPECT_GE(*p, c.from) << c.low.value_or("none");
      EXPECT_LE(*p, 63999);
    }
    EXPECT_EQ(log.has("WARNING: [server] lowport "), c.warns) << c.low.value_or("none");
  }
}

TEST(PortRegistry, TakePortAnswersByStateAndChangesNoOtherRow) {
  RegistryDir r;
  plant(r.file(), {{1, "taken"}, {2, "failed"}, {3, "not-used"}});
  auto c = portlogger::open_db(r.file(), nullptr);
  // 5 is a mark: a refused take that wrote a new time to a row would lower the count of 3 checked
  // below.
  c->run("UPDATE ports SET update_time=5;");
  EXPECT_EQ(portlogger::take_port(*c, 1), "already-taken");
  EXPECT_EQ(portlogger::take_port(*c, 2), "failed");
  EXPECT_EQ(portlogger::take_port(*c, 3), "error");
  EXPECT_EQ(rows(r.file()), "1|taken|0\n2|failed|0\n3|not-used|0");
  EXPECT_EQ(dbtest::sqlite3_cmd(r.file(), "select count(*) from ports where update_time=5"), "3");
  EXPECT_EQ(portlogger::take_port(*c, 4), "taken");
}

TEST(PortRegistry, SetFailedCountsAndUpdatesCreateNoRow) {
  RegistryDir r;
  plant(r.file(), {{7, "taken"}});
  // A true result says that the operation ran, not that it hit a row: ports 8 and 9 are unknown
  // and stay so, while two failures of port 7 add up to 2.
  EXPECT_TRUE(
      portlogger::open_run_close("portlogger:set-failed", portlogger::set_failed, nullptr, 7));
  EXPECT_TRUE(
      portlogger::open_run_close("portlogger:set-failed", portlogger::set_failed, nullptr, 7));
  EXPECT_TRUE(
      portlogger::open_run_close("portlogger:set-failed", portlogger::set_failed, nullptr, 8));
  EXPECT_TRUE(portlogger::open_run_close("portlogger:set-port", portlogger::set_port, nullptr, 9,
                                         std::string("released")));
  EXPECT_EQ(rows(r.file()), "7|failed|2");
}

TEST(PortRegistry, AJournalThatStaysResetsTheRegistryAfterTenAndFiveSeconds) {
  RegistryDir r;
  plant(r.file(), {{40002, "released"}});
  zvtest::write_file(r.file() + "-journal", "stale");
  zv::clock::ScopedFake clock;
  // Had the old rows survived, the draw would return the released 40002; another port shows that
  // the registry was built anew after waits of 10 + 5 = 15 seconds on the fake clock.
  auto p = find_port(nullptr);
  ASSERT_TRUE(p);
  EXPECT_NE(*p, 40002);
  EXPECT_NEAR(clock.slept(), 15, 1e-6);
  EXPECT_EQ(rows(r.file()), std::to_string(*p) + "|taken|0");
  EXPECT_FALSE(fs::exists(r.file() + "-journal"));
}

TEST(PortRegistry, AFailingOperationDeletesTheRegistryAndGivesNothing) {
  RegistryDir r;
  plant(r.file(), {{40002, "released"}});
  DebugLines log(1);
  testing::internal::CaptureStderr();
  auto got = portlogger::open_run_close(
      "portlogger:find-port",
      [](db::Connection& c, int) -> int {
        // With the table gone take_port fails inside the operation, after the opening succeeded,
        // so the error path of open_run_close runs. The 5 passed as the argument shows up in the
        // log line.
        c.run("DROP TABLE ports;");
        return portlogger::take_port(c, 1) == "taken" ? 1 : 0;
      },
      nullptr, 5);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(got);
  EXPECT_TRUE(log.has("ERROR: portlogger:open-run-close failed. portlogger:find-port (5)"))
      << log.all();
  EXPECT_FALSE(fs::exists(r.file()));
  EXPECT_EQ(find_port(nullptr).has_value(), true);
  EXPECT_EQ(dbtest::sqlite3_cmd(r.file(), "select count(*) from ports"), "1");
}

TEST(PortRegistry, CommandFormTakesSetsAndFails) {
  RegistryDir r;
  EXPECT_EQ(portlogger::main({"take", "5001"}), "taken");
  EXPECT_EQ(portlogger::main({"take", "5001"}), "already-taken");
  EXPECT_EQ(portlogger::main({"set", "5001", "released"}), "released");
  EXPECT_EQ(portlogger::main({"take", "5001"}), "taken");
  EXPECT_EQ(portlogger::main({"failed", "5001"}), "failed");
  EXPECT_EQ(rows(r.file()), "5001|failed|1");
  DebugLines log(1);
  // A missing port, an unknown command and a port that is not a number each give nothing and leave
  // the row as it was.
  EXPECT_FALSE(portlogger::main({"take"}));
  EXPECT_FALSE(portlogger::main({"other", "5002"}));
  EXPECT_FALSE(portlogger::main({"take", "abc"}));
  EXPECT_TRUE(log.has("ERROR: portlogger: the port abc is not a number")) << log.all();
  EXPECT_EQ(rows(r.file()), "5001|failed|1");
}

TEST(PortRegistry, AReleasedPortOfOneProcessIsFoundByTheNext) {
  RegistryDir r;
  // The codes 1 and 2 tell a failed draw from a failed release; the port itself is read from the
  // file afterwards, since the code does not carry it.
  auto a = zvtest::run_in_child([&]() -> int {
    auto p = find_port(nullptr);
    if (!p) return 1;
    if (!portlogger::open_run_close("portlogger:set-port", portlogger::set_port, nullptr, *p,
                                    std::string("released")))
      return 2;
    return 0;
  });
  ASSERT_EQ(a.code, 0) << a.err;
  const std::string released = dbtest::sqlite3_cmd(r.file(), "select port from ports");
  auto b =
      zvtest::run_in_child([&]() -> std::string { return std::to_string(*find_port(nullptr)); });
  EXPECT_EQ(b.text, released);
  EXPECT_EQ(rows(r.file()), released + "|taken|0");
}

TEST(PortRegistry, LinksAndOtherUsersFilesAreRefusedAndLeftAlone) {
  RegistryDir r;
  zv::clock::ScopedFake clock;
  zvtest::write_file(r.tmp / "victim", "precious");
  // Opening the registry through this link would write into victim. The deletion that follows
  // other failures must not happen here either, hence the later checks of both the link and its
  // target.
  fs::create_symlink(r.tmp / "victim", r.file());
  {
    DebugLines log(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(find_port(nullptr));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.has("ERROR: refusing to use the port registry file " + r.file() +
                        ": is a symbolic link"))
        << log.all();
  }
  EXPECT_TRUE(fs::is_symlink(r.file()));
  EXPECT_EQ(zvtest::read_file(r.tmp / "victim"), "precious");

  // A linked journal beside a sound file: nothing is deleted either.
  fs::remove(r.file());
  plant(r.file(), {{40002, "released"}});
  // A plain journal is waited for and then deleted; a linked one is refused without a wait, as the
  // total sleep of 0 at the end confirms.
  fs::create_symlink(r.tmp / "victim", r.file() + "-journal");
  {
    DebugLines log(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(find_port(nullptr));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.has("ERROR: refusing to use the port registry file"));
  }
  EXPECT_EQ(zvtest::read_file(r.tmp / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(r.file() + "-journal"));
  // SQLite looks for a journal under this name, so the link goes before the rows are read.
  fs::remove(r.file() + "-journal");
  EXPECT_EQ(rows(r.file()), "40002|released|0");

  if (::geteuid() != 0) {
    std::cout << "[  SKIPPED ] another user's file needs chown, which only root may do\n";
  } else {
    ASSERT_EQ(::chown(r.file().c_str(), 65534, 65534), 0);
    DebugLines log(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(find_port(nullptr));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.has("ERROR: refusing to use the port registry file " + r.file() +
                        ": belongs to another user"));
    EXPECT_TRUE(fs::exists(r.file()));
    // The owner is put back, or the permission case below would be refused as another user's file.
    ASSERT_EQ(::chown(r.file().c_str(), 0, 0), 0);
  }

  ::chmod(r.file().c_str(), 0644);
  // Wider permissions on an own file are no ground for refusal: the draw succeeds and narrows 0644
  // to 0600.
  EXPECT_TRUE(find_port(nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(r.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(clock.slept(), 0);
}
