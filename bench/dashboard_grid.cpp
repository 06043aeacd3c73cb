// The dashboard's Runs grid over an area of 50 runs x 2,000 test rows (half
// of them item rows): the first paint from the area set-up to the end of
// the first forced pass on the Runs tab, a redraw pass over unchanged data,
// the idle pass over many database files, and the pass after 1 % of the
// shown runs' rows changed, each beside the bare queries on the same handle
// set. Recording backend by default; --fltk uses real windows.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dashboard/grid_data.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/refresh.hpp"
#include "dashboard/seams.hpp"
#include "dashboard/startup.hpp"
#include "dashboard/state.hpp"
#include "db/runkeys.hpp"
#include "db/runlist.hpp"
#include "db/test_queries.hpp"
#include "gui/gui.hpp"
#include "gui/testing.hpp"
#include "launch/setup.hpp"
#include "platform/env.hpp"
#include "testing/grid_area.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int nruns = 50;
constexpr int own_rows = 1000;
// The first 500 tests add two item rows each: 1000 + 500 * 2 = 2000 rows per run, 100,000 over all
// 50 runs.
constexpr int itemized = 500;  // tests with two item rows each

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Gives the row list that every run receives, with a test's own row directly before its items. The
// update step in bench() walks the same list by index, so the order and the count must stay
// reproducible.
std::vector<gridtest::test_row> run_rows() {
  std::vector<gridtest::test_row> rows;
  const char* states[] = {"COMPLETED", "RUNNING", "NOT_STARTED"};
  const char* statuses[] = {"PASS", "n/a", "n/a"};
  for (int i = 0; i < own_rows; ++i) {
    const std::string name = fmt::format("t{:04}", i);
    // The two arrays are read in parallel: i = 3 gives COMPLETED with PASS, i = 4 gives RUNNING
    // with n/a.
    rows.push_back({name, "", states[i % 3], statuses[i % 3]});
    if (i < itemized)
      for (const char* item : {"a", "b"}) rows.push_back({name, item, "COMPLETED", "PASS"});
  }
  return rows;
}

// Counts the recorded writes that went to cells of the runs grid, leaving out other widgets.
// Writes name their target as text, so the handles are turned into text too. A cell written twice
// counts twice, and the count covers what was recorded since the last clear_writes().
int cell_writes() {
  std::set<std::string> cells;
  for (const auto& col : dashboard::uidat->run_cells)
    for (auto h : col) cells.insert(gui::to_text(h));
  int n = 0;
  for (const auto& w : gui::testing::writes())
    if (cells.count(w.handle)) ++n;
  return n;
}

// The yardstick for the dashboard figures: fetches the runs, then the tests and key values of each
// run returned, with no GUI work. The results are dropped; only the time matters.
double baseline_ms(db::dbstruct& h, const zelvar::area& area) {
  const auto t = Clock::now();
  const db::header_rows runs = db::get_runs(h, area, std::string("%"), 8, 0, {});
  for (const auto& row : db::get_rows(runs)) {
    const zv::Value id = db::get_value_by_header(row, db::get_header(runs), "id").value_or(false);
    db::get_tests_for_run(h, area, id, zv::Value("%/%"), {}, {}, false, false, true,
                          zv::Value::symbol("event_time"), zv::Value("DESC"),
                          zv::Value::symbol("shortlist"));
    db::get_key_vals(h, area, static_cast<int>(id.as_integer()));
  }
  return ms_since(t);
}

// The tab number and the flag are globals that have to be set before run_update() is called. First
// paint and redraw both go through here, so their figures compare the same kind of pass.
void forced_runs_pass() {
  dashboard::current_tab_number = 1;
  dashboard::please_update_buttons = true;
  dashboard::run_update(1);
}

// The idle pass (nothing due) over count ".db" files: microseconds a pass.
double idle_us(int count) {
  // Process id and count in the name keep parallel benchmarks, and the three sizes within one, in
  // separate directories.
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("grid-idle-{}-{}", ::getpid(), count);
  fs::create_directories(dir);
  // main.db and count run files.
  ::close(::open((dir / "main.db").c_str(), O_CREAT | O_WRONLY, 0644));
  // The files stay empty; they exist to make the directory large. With main.db there are count + 1
  // of them.
  for (int i = 1; i <= count; ++i)
    ::close(::open((dir / fmt::format("{}.db", i)).c_str(), O_CREAT | O_WRONLY, 0644));
  // Put back after the timing, so that later passes look at the benchmark's area again. The other
  // globals set below keep their new values.
  const std::string saved = dashboard::dbdir;
  dashboard::dbdir = dir.string();
  dashboard::please_update_buttons = false;
  // So late a last update, together with the lowered flag, leaves the pass nothing to do.
  dashboard::last_db_update_time = 1e12;
  dashboard::current_tab_number = 1;
  // Fewer repetitions for the largest directory keep the run short. Dividing by reps keeps the
  // figures comparable: 40 ms over 200 passes is 200 us a pass.
  const int reps = count >= 10000 ? 20 : 200;
  const auto t = Clock::now();
  for (int i = 0; i < reps; ++i) dashboard::run_update(1);
  const double us = ms_since(t) * 1000.0 / reps;
  dashboard::dbdir = saved;
  fs::remove_all(dir);
  return us;
}

int bench(bool fltk) {
  gridtest::GridArea a;
  {
    const auto rows = run_rows();
    for (int r = 1; r <= nruns; ++r) {
      // Odd runs get x86 and even ones arm: run03 is x86 with 1003 as its last argument.
      const int id =
          a.add_run(fmt::format("run{:02}", r), r % 2 ? "x86" : "arm", "linux", 1000 + r);
      a.add_tests(id, rows);
    }
  }
  // The filling is done; the dashboard below opens its own handle set on the same files.
  db::close_all(*a.h, a.area);
  zvtest::write_file(a.dir / "zelvar.config",
                     "[fields]\narch\nos\n\n[setup]\nlinktree " + (a.dir / "lt").string() + "\n");
  // Has to come before setup_for_run(), which is given an area with just a name and a transport
  // and no directory.
  fs::current_path(a.dir);
  std::optional<gui::testing::Recorder> rec;
  // The recorder must be in place before any widget is made, and it lives until bench() returns.
  if (!fltk) rec.emplace();

  // First paint: the start-up's set-up of the area to the first loading.
  dashboard::reset_state();
  // This clock is read twice: once after the set-up and again after the first forced pass, so the
  // first paint contains the set-up, the buttons and the pass.
  auto t = Clock::now();
  dashboard::area_dat = zelvar::area{};
  dashboard::area_dat.name = "default";
  dashboard::area_dat.transport = "http";
  launch::setup_for_run(dashboard::area_dat);
  dashboard::dbdir = db::dbfile_path(std::nullopt, dashboard::area_dat);
  dashboard::dbstruct_local = db::make_dbstruct(dashboard::dbdir, true);
  dashboard::db_file_path = db::dbfile_path(0, dashboard::area_dat);
  // The keys come from the handle set opened above, and the button grid further down needs them
  // along with num_tests, so these steps cannot be reordered.
  dashboard::keys = db::get_keys(*dashboard::dbstruct_local, dashboard::area_dat);
  dashboard::dbkeys = dashboard::keys;
  dashboard::dbkeys.push_back("runname");
  dashboard::monitor_db_path = dashboard::dbdir + "/monitor.db";
  dashboard::num_tests = dashboard::grid_rows(std::nullopt, std::nullopt, [] {
    return dashboard::update_rundat("%", dashboard::num_runs, "%/%", {});
  });
  const double setup_ms = ms_since(t);
  auto t2 = Clock::now();
  dashboard::uidat =
      dashboard::make_dashboard_buttons(*dashboard::dbstruct_local, dashboard::num_runs,
                                        dashboard::num_tests, dashboard::keys, dashboard::area_dat);
  const double buttons_ms = ms_since(t2);
  auto t3 = Clock::now();
  forced_runs_pass();
  // On FLTK the flush brings the pending drawing into the measured time.
  if (fltk) gui::testing::flush();
  const double pass_ms = ms_since(t3);
  const double first_ms = ms_since(t);
  // Timed on its own after the first paint was taken, so the Summary tab does not add to that
  // figure.
  auto t4 = Clock::now();
  dashboard::current_tab_number = 0;
  dashboard::please_update_buttons = true;
  dashboard::run_update(1);
  const double summary_ms = ms_since(t4);

  db::dbstruct& h = *dashboard::dbstruct_local;
  // This first call fills the caches and its time is thrown away; the second call gives the
  // divisor for the ratios.
  baseline_ms(h, dashboard::area_dat);  // warm
  const double base = baseline_ms(h, dashboard::area_dat);
  fmt::print("backend: {}\n", fltk ? "FLTK" : "recording");
  fmt::print("baseline, bare queries of one redraw:   {:9.2f} ms\n", base);
  fmt::print(
      "first paint:                            {:9.2f} ms  (goal < 1000 ms)  {:.1f} x baseline\n",
      first_ms, first_ms / base);
  fmt::print("  area set-up to first loading:         {:9.2f} ms\n", setup_ms);
  fmt::print("  make_dashboard_buttons:               {:9.2f} ms\n", buttons_ms);
  fmt::print("  first forced pass on the Runs tab:    {:9.2f} ms\n", pass_ms);
  fmt::print("  Summary tab's first pass:             {:9.2f} ms\n", summary_ms);

  // A redraw over unchanged data.
  if (!fltk) gui::testing::clear_writes();
  auto t5 = Clock::now();
  forced_runs_pass();
  // Taken before cell_writes() runs, so the counting is not part of the pass.
  const double same_ms = ms_since(t5);
  fmt::print(
      "redraw pass, nothing changed:           {:9.2f} ms  (goal < 50 ms)  {:.1f} x baseline, "
      "cell writes {}\n",
      same_ms, same_ms / base, fltk ? std::string("n/a") : std::to_string(cell_writes()));
  double idle_100 = 0;
  // 100 must come first, because its time becomes the divisor for the others: 60 us against 40 us
  // prints 1.50.
  for (int n : {100, 1000, 10000}) {
    const double us = idle_us(n);
    if (n == 100) idle_100 = us;
    fmt::print(
        "idle pass over {:5} .db files:          {:9.1f} us  {:.2f} x the pass at 100 "
        "(goal <= 2)\n",
        n, us, idle_100 > 0 ? us / idle_100 : 0.0);
  }

  // 1 % of the shown runs' rows change state.
  std::map<std::string, std::pair<std::string, std::string>> before;
  // A copy of each button's colour and title, to be compared with the state after the changed
  // pass.
  for (const auto& [key, rec] : dashboard::buttondat) before[key] = {rec.color, rec.title};
  const auto all_rows = run_rows();
  int changed = 0;
  for (const auto& run : dashboard::allruns) {
    const int id =
        static_cast<int>(db::get_value_by_header(run.run, *dashboard::header, "id")->as_integer());
    // Every hundredth of 2000 rows is 20 rows per run, or 1 %. Tests with items take three places
    // in the list, so index 100 is item a of t0033 and index 200 is item b of t0066: test rows and
    // item rows are both hit.
    for (std::size_t i = 0; i < all_rows.size(); i += 100) {
      const auto& r = all_rows[i];
      db::with_db(h, dashboard::area_dat, id, db::rw::mod, [&](db::Connection& c) {
        // Name and item path together pick the row, so changing an item leaves its test's own row
        // as it was.
        c.run("UPDATE tests SET state='COMPLETED', status='FAIL' WHERE testname=? AND item_path=?;",
              {zv::sqlite::Cell(r.name), zv::sqlite::Cell(r.item)});
      });
      ++changed;
    }
  }
  dashboard::mark_for_update();
  dashboard::last_recalc_ended_time = 0;
  // The flag stays down so that the pass has to notice the change by itself instead of being
  // forced.
  dashboard::please_update_buttons = false;
  dashboard::current_tab_number = 1;
  ::sleep(2);  // the recorded time must lie more than 1 s back
  if (!fltk) gui::testing::clear_writes();
  // The clock starts after the sleep and the clearing of the writes, so neither affects the
  // figures.
  auto t6 = Clock::now();
  dashboard::run_update(1);
  const double changed_ms = ms_since(t6);
  int expected = 0;
  for (const auto& [key, rec] : dashboard::buttondat) {
    const auto& [color, title] = before[key];
    // Colour and title count separately, so a button adds 0, 1 or 2. The sum is printed beside the
    // writes to show whether more was written than had changed.
    expected += (color != rec.color) + (title != rec.title);
  }
  fmt::print(
      "pass after {} rows (1 %) changed:      {:9.2f} ms  {:.1f} x baseline, cell writes {} "
      "(cells on screen that changed: {})\n",
      changed, changed_ms, changed_ms / base,
      fltk ? std::string("n/a") : std::to_string(cell_writes()), expected);
  db::close_all(h, dashboard::area_dat);
  // Steps out of the area's directory before the GridArea is destroyed on return.
  fs::current_path(fs::temp_directory_path());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool fltk = argc > 1 && std::string(argv[1]) == "--fltk";
  if (!fltk) return bench(false);
  std::optional<gui::testing::XServer> server;
  std::optional<zvtest::TempDir> tmp;
  std::string why;
  // An unset and an empty DISPLAY are treated alike: both lead to a private X server in a
  // temporary directory.
  if (zv::env::get("DISPLAY").value_or("").empty()) {
    tmp.emplace();
    server.emplace(tmp->str());
    if (!server->ok()) why = "cannot start Xvfb: " + server->error();
  }
  // Without an X server the recording figures are still produced, and the exit status stays 0
  // because a skipped backend is not a failure.
  if (!why.empty()) {
    bench(false);
    fmt::print("SKIPPED: FLTK figures need an X server: {}\n", why);
    return 0;
  }
  // Runs once a display is known to be available, and before bench() makes any widget.
  gui::open();
  return bench(true);
}
