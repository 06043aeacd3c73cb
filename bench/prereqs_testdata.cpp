// The scheduler's prerequisite check for a test with three waitons of 1000
// items each (modes normal and itemwait), and the import of 1000 lines of CSV
// test data followed by their roll-up: milliseconds per call.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"
#include "db/files.hpp"
#include "db/prereqs.hpp"
#include "db/rundb.hpp"
#include "db/steps.hpp"

namespace fs = std::filesystem;
using Cell = zv::sqlite::Cell;

namespace {

// Builds a temporary area with one run file, fills the tests table by direct SQL, and then times
// database calls against it. The handle h and the run file d are opened before the first timing
// and closed after the last, so set-up stays outside the figures. Each measurement passes a
// closure to time_calls, which prints the mean over its repetitions. An exception anywhere in the
// work ends in exit code 1, and the directory is removed on that path too.
constexpr int run_id = 1;
constexpr int items_per_waiton = 1000;

void time_calls(const std::string& what, int calls, const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{:<44} {:>9.3f} ms/call ({} calls)\n", what, ms / calls, calls);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zv-bench-prereqs-XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir(tmpl);
  zelvar::area area;
  area.path = dir.string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", (dir / "lt").string());
  area.configdat->set("fields", "SYSTEM", "TEXT");

  int rc = 0;
  try {
    auto h = db::make_dbstruct(std::nullopt, true);
    db::open_main(*h, area);
    auto d = db::open_rundb(*h, area, run_id);
    {
      // One transaction covers all the inserts; without it SQLite would commit each row separately
      // and the set-up would take far longer.
      zv::sqlite::Transaction tx(*d.db);
      auto st = d.db->prepare(
          "INSERT INTO tests (run_id,testname,item_path,state,status) VALUES (?,?,?,?,?);");
      for (const char* w : {"wa", "wb", "wc"}) {
        // The bound is inclusive because i = 0 is the parent row with an empty item_path. Each
        // waiton so gets 1001 rows: the parent, item1 to item999 with PASS, and item1000 with
        // FAIL.
        for (int i = 0; i <= items_per_waiton; ++i) {
          // SQLite refuses new bindings on a statement that has been stepped until it is reset.
          st.reset();
          // Parents still running; the items done, all but the last passing.
          st.bind_all({Cell(std::int64_t{run_id}), Cell(w),
                       Cell(i ? fmt::format("item{}", i) : std::string()),
                       Cell(i ? "COMPLETED" : "RUNNING"),
                       Cell(i == items_per_waiton ? "FAIL" : (i ? "PASS" : "n/a"))});
          st.step();
        }
      }
      st.reset();
      st.bind_all(
          {Cell(std::int64_t{run_id}), Cell("waiter"), Cell(""), Cell("NOT_STARTED"), Cell("n/a")});
      st.step();
      tx.commit();
    }
    const std::vector<std::string> waitons{"wa", "wb", "wc"};
    std::size_t n = 0;
    time_calls("db::get_prereqs_not_met normal", 20,
               [&] { n = db::get_prereqs_not_met(*h, area, run_id, waitons, "").size(); });
    fmt::print("  blocking elements: {}\n", n);
    time_calls("db::get_prereqs_not_met itemwait", 20, [&] {
      n = db::get_prereqs_not_met(*h, area, run_id, waitons, "item7", {"itemwait"}).size();
    });
    fmt::print("  blocking elements: {}\n", n);

    std::string csv;
    // The third column cycles through 10 to 16 beside a fixed 12, and every third line has > where
    // the others have 2. For example, i = 3 gives "perf,var3,13,12,>,ms,run 3" and i = 4 gives
    // "perf,var4,14,12,2,ms,run 4".
    for (int i = 0; i < 1000; ++i)
      csv +=
          fmt::format("perf,var{},{},{},{},ms,run {}\n", i, 10 + i % 7, 12, i % 3 ? "2" : ">", i);
    const auto test_id = std::get<std::int64_t>(
        d.db->query("SELECT id FROM tests WHERE testname='waiter';").at(0).at(0));
    // All ten calls import the same lines for the same test, so each call after the first works on
    // what the earlier ones left behind.
    time_calls("db::csv_to_test_data 1000 lines + rollup", 10, [&] {
      db::csv_to_test_data(*h, area, run_id, test_id, csv);
      db::test_data_rollup(*h, area, run_id, test_id, false);
    });
    db::close_all(*h, area);
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    rc = 1;
  }
  // With an error_code a failed removal does not throw, and the benchmark's own result in rc
  // stands.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
