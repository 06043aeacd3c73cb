// The status page's pieces, the files a server serves under its link tree,
// the best-guess address, and a lost start race in-process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "remote/http_server.hpp"
#include "remote/server.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;
using rtest::ScratchArea;

// Checks the HTTP server's page builders, file serving, address choice and start-up by calling
// them directly, with no client connection. The builders' HTML is compared as text, while
// serve_path is asked for paths in a scratch link tree and judged by status and body. The start
// test puts a competing row in the servers table, then reads the table back to see what launch
// left there. State in common:: outlives a test, so it is put back after use, and the zero
// statistics expected here hold only while nothing in this process has counted a query.
TEST(StatusPage, RunsListEscapesAndSkipsDotEntries) {
  zvtest::TempDir root;
  EXPECT_EQ(http_transport::runs(root.str()), "<h3>Runs</h3>");
  fs::create_directory(root.path / "x");
  zvtest::write_file(root.path / "y", "");
  zvtest::write_file(root.path / ".db", "");
  const std::string two = http_transport::runs(root.str());
  // Listing order is the directory's.
  EXPECT_TRUE(two == "<h3>Runs</h3><a href=\"x\">x</a><br> <a href=\"y\">y</a><br>" ||
              two == "<h3>Runs</h3><a href=\"y\">y</a><br> <a href=\"x\">x</a><br>")
      << two;
  // Each place has its own escaping: the href percent-encodes the name (< becomes %3C, the quote
  // %22), while the visible text uses entities (&lt;, &quot;). Mixing them up would break the link
  // or the markup.
  zvtest::write_file(root.path / "<b>&\"x", "");
  const std::string odd = http_transport::runs(root.str());
  EXPECT_NE(odd.find("<a href=\"%3Cb%3E%26%22x\">&lt;b&gt;&amp;&quot;x</a><br>"), std::string::npos)
      << odd;
  // A directory that does not exist gives the same bare heading as an empty one, not an exception.
  EXPECT_EQ(http_transport::runs((root.path / "missing").string()), "<h3>Runs</h3>");
}

TEST(StatusPage, RunStatsTableAndStatsTable) {
  EXPECT_EQ(http_transport::run_stats({}), "<table></table>");
  // Rows are joined by one space, with none before the first or after the last.
  EXPECT_EQ(http_transport::run_stats({{"a", "1"}, {"b", "2"}}),
            "<table><tr><td>a</td><td>1</td></tr> <tr><td>b</td><td>2</td></tr></table>");
  // The old value goes back before the first expectation, so a failing check cannot leave the fake
  // time behind.
  const std::int64_t saved = common::last_db_access;
  common::last_db_access = 1700000000;
  const std::string t = http_transport::stats_table();
  common::last_db_access = saved;
  // rfind with position 0 matches only at the start, so this is a prefix test. With no writes or
  // queries counted, the averages read n/a instead of dividing by zero.
  EXPECT_EQ(t.rfind("<table><tr><td>Max cached queries</td>        <td>0</td></tr>"
                    "<tr><td>Number of cached writes</td>   <td>0</td></tr>"
                    "<tr><td>Average cached write time</td> <td>n/a (no writes) ms</td></tr>"
                    "<tr><td>Number non-cached queries</td> <td>0</td></tr>"
                    "<tr><td>Average non-cached time</td>   <td>n/a (no queries) ms</td></tr>"
                    "<tr><td>Last access</td><td>",
                    0),
            0u)
      << t;
  // Only the time of day, in local time.
  std::time_t tt = 1700000000;
  std::tm tm{};
  // The expected text is computed in the machine's own zone, so the test passes wherever it runs.
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  EXPECT_NE(t.find(std::string("<td>") + buf + "</td></tr></table>"), std::string::npos) << t;
}

TEST(StatusPage, MainPageNamesTheAreaEscaped) {
  ScratchArea a;
  a.area.linktree = (a.dir / "lt").string();
  fs::create_directories(a.area.linktree);
  // The heading shows only the last path component, a<&b, and the body the full path; both must
  // come out escaped.
  a.area.path = (a.dir / "a<&b").string();
  const std::string page = http_transport::main_page(a.area);
  const std::string head = "<head><h1>a&lt;&amp;b</h1></head><body>Run area: " +
                           http_transport::html_escape(a.area.path) +
                           "<h2>Server Stats</h2><table><tr><td>Max cached queries</td>        "
                           "<td>0</td></tr>";
  EXPECT_EQ(page.rfind(head, 0), 0u) << page;
  // No served handle set here: the running statistics are empty.
  EXPECT_NE(page.find("<hr><table></table></body>"), std::string::npos) << page;
}

TEST(ServedFiles, OnlyInsideTheLinkTreeAndTheDisks) {
  ScratchArea a;
  const fs::path lt = a.dir / "lt", disk = a.dir / "disk0";
  a.area.linktree = lt.string();
  // This entry is what makes links from the tree into disk0 acceptable; the links to /etc and
  // outside.txt below have no such entry.
  a.area.configdat->set("disks", "disk0", disk.string());
  zvtest::write_file(disk / "run1" / "t1" / "log.txt", "the log\n");
  zvtest::write_file(lt / ".db" / "main.db", "db");
  zvtest::write_file(lt / ".db" / ".server-key", "secret");
  zvtest::write_file(a.dir / "outside.txt", "outside");
  fs::create_directories(lt / "run1");
  fs::create_directory_symlink(disk / "run1" / "t1", lt / "run1" / "t1");
  fs::create_directory_symlink("/etc", lt / "etc");
  fs::create_symlink(a.dir / "outside.txt", lt / "out.txt");

  auto file = http_transport::serve_path("/run1/t1/log.txt", a.area);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "the log\n");
  EXPECT_EQ(file.content_type, "text/plain");

  auto dir = http_transport::serve_path("/run1/t1/", a.area);
  EXPECT_EQ(dir.status, 200);
  EXPECT_EQ(dir.content_type, "text/html");
  // Links in a listing start from the root of the link tree, unlike the bare names that runs()
  // writes.
  EXPECT_NE(dir.body.find("<a href=\"/run1/t1/log.txt\">log.txt</a>"), std::string::npos)
      << dir.body;
  auto top = http_transport::serve_path("/", a.area);
  EXPECT_EQ(top.status, 200);
  EXPECT_EQ(top.body.find(".db"), std::string::npos) << top.body;

  // The refusals cover climbing with "..", dot entries, links that leave the permitted places,
  // empty or "." components, a missing file and a path without a leading slash. All answer 404, so
  // a reply does not tell a forbidden file from an absent one.
  for (const char* refused :
       {"/../outside.txt", "/../../etc/passwd", "/.db/main.db", "/.db/.server-key", "/etc/passwd",
        "/out.txt", "/run1//t1/log.txt", "/run1/./t1/log.txt", "/missing", "relative"}) {
    EXPECT_EQ(http_transport::serve_path(refused, a.area).status, 404) << refused;
  }
  // The explicit length 7 keeps the NUL and the x. Without it the string would end at the NUL and
  // name /run1, a directory that exists.
  EXPECT_EQ(http_transport::serve_path(std::string("/run1\0x", 7), a.area).status, 404);

  // Private files, the saved environment and the databases through a link
  // are refused and left out of the listing.
  const fs::path wa = disk / "run1" / "t1";
  for (const char* name : {"zelvar.sh", "zelvar.csh", "mine.log", "open.log"})
    zvtest::write_file(wa / name, "x\n");
  fs::permissions(wa / "mine.log", fs::perms::owner_read | fs::perms::owner_write);
  // Mode 0404 has no group permission, so the file being served shows that read permission for
  // others is enough; mine.log, at 0600, lacks it.
  fs::permissions(wa / "open.log", fs::perms::owner_read | fs::perms::others_read);
  fs::create_symlink(lt / ".db" / "main.db", wa / "main.db");
  // The name env.txt is harmless and its target lies in the same directory, so only a check on the
  // resolved file can refuse it.
  fs::create_symlink(wa / "zelvar.sh", wa / "env.txt");
  for (const char* refused : {"/run1/t1/zelvar.sh", "/run1/t1/zelvar.csh", "/run1/t1/mine.log",
                              "/run1/t1/main.db", "/run1/t1/env.txt"})
    EXPECT_EQ(http_transport::serve_path(refused, a.area).status, 404) << refused;
  EXPECT_EQ(http_transport::serve_path("/run1/t1/open.log", a.area).status, 200);
  const std::string listed = http_transport::serve_path("/run1/t1/", a.area).body;
  // Proves the listing has content; otherwise the absence checks that follow would pass on an
  // empty body.
  EXPECT_NE(listed.find("open.log"), std::string::npos) << listed;
  for (const char* hidden : {"zelvar.sh", "zelvar.csh", "mine.log", "main.db", "env.txt"})
    EXPECT_EQ(listed.find(hidden), std::string::npos) << hidden << "\n" << listed;

  // No link tree: nothing is served.
  a.area.linktree.clear();
  EXPECT_EQ(http_transport::serve_path("/run1/t1/log.txt", a.area).status, 404);
}

TEST(BestGuessAddress, LastAddressOutsideLoopbackWins) {
  using A = std::array<unsigned char, 4>;
  const A lo{127, 0, 0, 1}, ten{10, 0, 0, 5}, home{192, 168, 1, 9};
  EXPECT_EQ(server::best_guess_from({lo, ten, home}, lo), "192.168.1.9");
  // A loopback address at the end does not displace the one found before it.
  EXPECT_EQ(server::best_guess_from({ten, lo}, lo), "10.0.0.5");
  EXPECT_EQ(server::best_guess_from({lo, A{127, 0, 1, 1}}, A{127, 0, 1, 1}), "127.0.1.1");
  EXPECT_EQ(server::get_best_guess_address("localhost"), "127.0.0.1");
  // The .invalid top-level domain is reserved and never resolves, so the lookup has to fail.
  EXPECT_THROW(server::get_best_guess_address("no-such-host.invalid"), std::runtime_error);
}

TEST(Launch, LosingEveryClaimRetiresOurRowsAndReturns) {
  ScratchArea a;
  rtest::RemoteState state;
  dbtest::ServingRun serving(std::nullopt);
  auto mdb = tasks::open_db(a.area);
  ASSERT_TRUE(mdb);
  // An older competitor of another process.
  mdb.db->run(
      "INSERT INTO servers (pid,hostname,port,pubport,start_time,priority,state,zv_version,"
      "heartbeat,interface,transport,run_id) VALUES (1,'elsewhere',-1,-1,"
      "CAST(strftime('%s','now') AS INTEGER) - 5,0,'available','v',-1,'-1','http',0);");
  // Sleeps are recorded on the fake clock, so the 2 s waits counted below cost no real time.
  zv::clock::ScopedFake clock;
  DebugLines lines(2);
  // Starts with a value so that an empty result can only have come from launch.
  std::optional<int> result = 99;
  testing::internal::CaptureStderr();
  result = http_transport::launch(0, a.area);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result.has_value());
  const auto sleeps = clock.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2.0), 4);
  EXPECT_NE(
      lines.all().find("INFO: (2) INFO: server pid=" + std::to_string(::getpid()) + ", hostname="),
      std::string::npos)
      << lines.all() << err;
  EXPECT_NE(lines.all().find(" not starting due to other candidates ahead in start queue"),
            std::string::npos);
  // The competitor was inserted before launch ran, so ordering by id puts it at index 0 and
  // launch's own rows after it.
  const auto rows = mdb.db->query("SELECT pid, state FROM servers ORDER BY id;");
  ASSERT_GE(rows.size(), 2u);
  // The competitor's row must stay as it was: losing retires only our own rows.
  EXPECT_EQ(zv::sqlite::to_text(rows[0][1]), "available");
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_EQ(zv::sqlite::to_text(rows[i][1]), "defunct http-transport:launch") << i;
  common::run_id.set(std::nullopt);
}
