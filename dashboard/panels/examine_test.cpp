/*
 * Builds the window of one test and keeps it current. examine_test reads the test, its run and its
 * steps into a TestWindow, and build makes the widgets, whose refresh functions go into the shared
 * table updaters. After that the timer calls refreshdat, which replaces the contents of the same
 * TestWindow and runs the updaters; callbacks hold a reference to it and so see the new data. The
 * order matters: the updater tables are cleared before build, and the window is stored in
 * windows() before a callback can refer to it.
 */
#include "dashboard/panels/examine_test.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <tuple>

#include "common/debug.hpp"
#include "common/utils.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/dcommon.hpp"
#include "dashboard/panels/testwin.hpp"
#include "dashboard/panels/testwin_actions.hpp"
#include "dashboard/panels/testwin_dialogs.hpp"
#include "dashboard/panels/testwin_fields.hpp"
#include "dashboard/panels/testwin_panels.hpp"
#include "db/files.hpp"
#include "db/runkeys.hpp"
#include "db/runs.hpp"
#include "db/test_queries.hpp"
#include "db/testmeta.hpp"
#include "gui/gui.hpp"
#include "launch/step_table.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "stores/testdb.hpp"

namespace dtests {

namespace {

// The window's own state. One window per process; a test may build another,
// which replaces it.
struct TestWindow {
  int run_id = 0;
  std::int64_t test_id = 0;
  // Borrowed from the caller of examine_test.
  const zelvar::area* area = nullptr;
  std::shared_ptr<db::dbstruct> dbs;
  std::string run_db_file;
  std::string testdat_file;
  db::test testdat;
  // The steps matrix is filled from this list, so refreshdat replaces it before running the
  // updaters.
  std::vector<tdb::step_row> steps;
  // What the action buttons work on. The callbacks hold it by reference, so a refresh reaches them
  // without registering them again.
  window_values values;
  // Refresh bookkeeping: the newer file time seen at the last re-read
  // (seconds), that re-read's time (milliseconds), and the request flag.
  std::int64_t last_db_update = 0;
  std::int64_t last_refresh = 0;
  // Starts true, so the first timer tick re-reads whatever the file times are. It is cleared by a
  // read that finds the row.
  bool request = true;
  // The run file's state (inode, time, size) when a read last found no
  // row; once it differs the file is opened afresh (see refreshdat).
  std::optional<std::tuple<ino_t, std::int64_t, std::int64_t>> failed_file;
  gui::Handle dialog;
};

// The window built last, which the timer refreshes. A window lives until the
// process ends, as its callbacks refer to it; one built earlier (in tests)
// is kept as well.
TestWindow* window = nullptr;
// The vector holds pointers, so a TestWindow keeps its address when the vector grows; callbacks
// depend on that.
std::vector<std::unique_ptr<TestWindow>>& windows() {
  static std::vector<std::unique_ptr<TestWindow>> all;
  return all;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whole seconds; 0 for a file that is not there.
std::int64_t mtime_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

// Nothing when the file cannot be examined. Nanoseconds and the size reveal a second change within
// one second, and the inode reveals a file put in its place with the same time and size.
std::optional<std::tuple<ino_t, std::int64_t, std::int64_t>> file_state(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::tuple<ino_t, std::int64_t, std::int64_t>{
      st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_size)};
}

// A database file changes in its write-ahead log first.
std::int64_t db_mtime(const std::string& path) {
  // The later of the two counts. With the file at 100 and its log at 130 the result is 130; a
  // missing log gives 0 and so does not matter.
  return std::max(mtime_of(path), mtime_of(path + "-wal"));
}

// A longer text is returned whole, so a long value pushes the later columns to the right instead
// of being cut.
std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Needs nine fields. The first eight are padded and the ninth, the comment, ends the line without
// trailing blanks.
std::string data_line(const std::vector<std::string>& f) {
  static const std::size_t widths[] = {10, 10, 10, 10, 7, 7, 6, 6};
  std::string line;
  for (std::size_t i = 0; i < 8; ++i) line += pad(f[i], widths[i]);
  return line + f[8];
}

// The test row, nothing when the run's file is not there (a look-up would
// make an empty one).
std::optional<db::test> read_test(TestWindow& w) {
  if (!file_exists(w.run_db_file)) return std::nullopt;
  return db::get_test_info_by_id(*w.dbs, *w.area, w.run_id, w.test_id);
}

std::vector<std::string> step_names(const std::vector<tdb::step_row>& steps) {
  std::vector<std::string> names;
  for (const auto& s : steps) names.push_back(s.stepname);
  return names;
}

gui::Handle steps_matrix(TestWindow& w) {
  gui::Handle m = gui::matrix();
  gui::set(m, "NAME", "steps");
  gui::set(m, "FONT", "Courier New, -8");
  gui::set(m, "EXPAND", "YES");
  gui::set(m, "SCROLLBAR", "YES");
  gui::set(m, "NUMCOL", "6");
  gui::set(m, "NUMLIN", "30");
  gui::set(m, "NUMCOL_VISIBLE", "6");
  gui::set(m, "NUMLIN_VISIBLE", "5");
  const char* titles[] = {"Step Name", "Start", "End", "Status", "Duration", "Log File"};
  for (int c = 1; c <= 6; ++c) gui::set(m, "0:" + std::to_string(c), titles[c - 1]);
  gui::set(m, "WIDTH3", "50");
  gui::set(m, "WIDTH4", "50");
  gui::set(m, "ALIGNMENT1", "ALEFT");
  gui::set(m, "RESIZEMATRIX", "YES");
  // The handler reads the clicked row's cells at the time of the click, so it follows what the
  // last refresh wrote. The log column opens the log; a click elsewhere opens the control for the
  // step named in column 1.
  gui::set_callback(m, "CLICK_CB", [&w, m](gui::Handle, const gui::Event& ev) {
    const std::string cell = std::to_string(ev.line) + ":";
    const std::string log = gui::get(m, cell + "6").value_or("");
    if (ev.column == 6) {
      view_a_log(w.values, log);
    } else {
      const std::string name = gui::get(m, cell + "1").value_or("");
      gui::show(dashboard_tests::step_run_control(w.testdat, name, *w.area, w.values.step_names));
    }
    return gui::DEFAULT;
  });
  // The row argument is ignored: the steps come from w.steps, which refreshdat has already
  // replaced by then.
  updaters["StepsMatrix"] = [&w, m](const db::test&) { dcommon::populate_steps(w.steps, m); };
  dcommon::populate_steps(w.steps, m);
  return m;
}

gui::Handle test_data_box(TestWindow& w) {
  gui::Handle box = gui::text();
  gui::set(box, "EXPAND", "YES");
  gui::set(box, "MULTILINE", "YES");
  gui::set(box, "FONT", "Courier New, -10");
  gui::set(box, "SIZE", "100x100");
  updaters["Test Data"] = [&w, box](const db::test& row) {
    // The current text is compared with the new one below, so an unchanged text does not set the
    // box again on each refresh.
    const std::string shown = gui::get(box, "VALUE").value_or("");
    // Without the run's file the run directory is not looked up there (that
    // would make an empty file): the row's own is used.
    const std::optional<std::string> work_area =
        file_exists(w.run_db_file) ? std::nullopt : std::optional<std::string>(row.rundir);
    // The pattern "%" matches any text in SQL, so it does not narrow the rows.
    const std::vector<db::test_data> rows = tdb::open_run_close_db_by_test_id_local(
        *w.dbs, *w.area, w.run_id, w.test_id, work_area, tdb::read_test_data, w.test_id, "%");
    const std::string text = test_data_text(rows);
    if (text != shown) gui::set(box, "VALUE", text);
  };
  // The box is still empty here; its updater fills it when refreshdat first runs.
  return box;
}

gui::Handle button(const std::string& title, std::function<void()> action) {
  gui::Handle b = gui::button(title);
  gui::set(b, "SIZE", "80x");
  // The action is moved into the callback, which then owns it for as long as the callback exists.
  gui::set_callback(b, "ACTION", [action = std::move(action)](gui::Handle, const gui::Event&) {
    action();
    return gui::DEFAULT;
  });
  return b;
}

void build(TestWindow& w, const db::keyval_list& keydat, const std::string& runname,
           const db::testmeta& testmeta) {
  // Made before the panels, which receive them as arguments.
  const store_proc<db::test> store_label = make_store(updaters);
  const store_proc<db::testmeta> store_meta = make_store(meta_updaters);

  // The command box and its button come first, as the actions read the box.
  gui::Handle command = gui::text();
  gui::set(command, "EXPAND", "HORIZONTAL");
  gui::set(command, "FONT", "Courier New, -10");
  // The box must be known before the buttons can be pressed, since the actions take w.values
  // alone.
  w.values.command_box = command;
  gui::Handle execute_button = gui::button("Execute!");
  gui::set_callback(execute_button, "ACTION", [&w](gui::Handle, const gui::Event&) {
    execute(w.values);
    return gui::DEFAULT;
  });

  gui::Handle run_panel = run_info_panel(*w.dbs, keydat, w.testdat, runname, *w.area);
  gui::Handle test_panel = test_info_panel(w.testdat, store_label, updaters);
  gui::Handle meta_panel = test_meta_panel(testmeta, store_meta);
  gui::Handle host_panel = host_info_panel(w.testdat, store_label);

  gui::Handle buttons = gui::hbox({
      button("View Log", [&w] { viewlog(w.values); }),
      button("Start Xterm", [&w] { xterm(w.values); }),
      button("Run Test", [&w] { run_test(w.values); }),
      button("Clean Test", [&w] { remove_test(w.values); }),
      button("CleanRunExecute!", [&w] { clean_run_execute(w.values); }),
      button("Kill All Jobs", [&w] { kill_jobs(w.values); }),
      button("Close", [] { dashboard::exit_program(0); }),
  });
  gui::Handle actions = gui::frame(gui::vbox({buttons, gui::hbox({command, execute_button})}));
  gui::set(actions, "TITLE", "Actions");

  gui::Handle fields = set_fields_panel(w.run_id, static_cast<int>(w.test_id), w.testdat, *w.area);

  gui::Handle data_frame = gui::frame(test_data_box(w));
  gui::set(data_frame, "TITLE", "Test Data");
  // The titles below go by position, so the order here and the numbers 0 and 1 must change
  // together.
  gui::Handle tabs = gui::tabs({steps_matrix(w), data_frame});
  gui::set(tabs, "TABTITLE0", "Steps");
  gui::set(tabs, "TABTITLE1", "Test Data");

  w.dialog = gui::dialog(gui::vbox(
      {gui::hbox({run_panel, test_panel, meta_panel}), host_panel, actions, fields, tabs}));
  gui::set(w.dialog, "TITLE", w.values.fullname);
  // Closing the window ends the program with status 0, as the "Close" button does.
  gui::set_callback(w.dialog, "CLOSE_CB", [](gui::Handle, const gui::Event&) {
    dashboard::exit_program(0);
    return gui::DEFAULT;
  });
}

}  // namespace

// Without rows the result is the title and rule lines. There is no newline at the end, and
// refreshdat's comparison relies on the box returning the text as it was set.
std::string test_data_text(const std::vector<db::test_data>& rows) {
  std::string text = data_line({"Category", "Variable", "Value", "Expected", "Tol", "Status",
                                "Units", "Type", "Comment"}) +
                     "\n" +
                     data_line({"========", "========", "=====", "========", "===", "======",
                                "=====", "====", "======="});
  for (const auto& r : rows)
    text += "\n" + data_line({r.category, r.variable, r.value.display(), r.expected.display(),
                              r.tol.display(), r.status, r.units, r.type, r.comment});
  return text;
}

void examine_test(int run_id, std::int64_t test_id, const zelvar::area& area) {
  auto w = std::make_unique<TestWindow>();
  w->run_id = run_id;
  w->test_id = test_id;
  w->area = &area;
  w->run_db_file = db::dbfile_path(run_id, area);
  // This handle set is opened for the path that dbfile_path gives without a run id, while
  // run_db_file above is the path for this run.
  w->dbs = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);

  const std::optional<db::test> found = read_test(*w);
  // Both error exits come before the updater tables and the window pointer are touched, so a
  // failed call leaves an earlier window in place.
  if (!found) {
    debug::print(2, "ERROR: No test data found for test ", test_id, ", exiting");
    const std::string line = "ERROR: bad test info for " + std::to_string(test_id);
    std::cout << line << std::endl;
    throw zv::Fatal(line, 1);
  }
  w->testdat = *found;
  const db::keyval_list keydat = db::get_key_val_pairs(*w->dbs, area, run_id);
  const db::run_record runinfo = db::get_run_info(*w->dbs, area, run_id);
  if (!runinfo.row) {
    const std::string line =
        "ERROR: found test info but there is a problem with the run info for " +
        std::to_string(run_id);
    std::cout << line << std::endl;
    throw zv::Fatal(line, 1);
  }
  const std::optional<zv::Value> runname_value =
      db::get_value_by_header(*runinfo.row, runinfo.header, "runname");
  // A run without a "runname" column is shown with an empty name rather than refused.
  const std::string runname = runname_value ? runname_value->display() : "";
  // Makes testdat.db in the run directory when the directory is there.
  tdb::open_test_db_by_test_id_local(*w->dbs, area, run_id, test_id);

  w->values.area = &area;
  w->values.rundir = w->testdat.rundir;
  w->testdat_file = w->values.rundir + "/testdat.db";
  // Read once here so that the matrix has rows as soon as it is built, before the first timer
  // tick.
  w->steps = tests::get_compressed_steps(w->dbs.get(), run_id, test_id, area);
  w->values.step_names = step_names(w->steps);
  w->values.fullname = w->testdat.testname + "/" + w->testdat.item_path;
  w->values.testname = w->testdat.testname;
  w->values.item_path = w->testdat.item_path;
  w->values.runname = runname;
  std::vector<std::string> key_values;
  // A key without a value still takes its place in the path: "ubuntu" followed by a missing value
  // gives "ubuntu/-na-".
  for (const auto& kv : keydat) key_values.push_back(kv.second.value_or("-na-"));
  w->values.target = common::join(key_values, "/");
  const db::testmeta testmeta =
      db::testmeta_get_record(*w->dbs, area, w->testdat.testname).value_or(db::make_testmeta());

  // Entries of an earlier window would otherwise still run in refreshdat, with references to that
  // window's widgets.
  updaters.clear();
  meta_updaters.clear();
  // The pointer is taken before the move, which leaves w null. build then gets the object at its
  // final address.
  window = w.get();
  windows().push_back(std::move(w));
  build(*window, keydat, runname, testmeta);
  gui::show(window->dialog);
  // Set last, when the widgets and updaters that refreshdat uses exist. The callback captures
  // nothing and reaches the window through the global pointer.
  gui::set_callback(dashboard::tim, "ACTION_CB", [](gui::Handle, const gui::Event&) {
    refreshdat();
    return gui::DEFAULT;
  });
}

void refreshdat() {
  if (!window) return;
  TestWindow& w = *window;
  const std::int64_t run_time = db_mtime(w.run_db_file);
  std::int64_t data_time = 0;
  // The run directory may have changed in an earlier pass, so while the file is missing its path
  // is made again from the current one; its time then counts as 0 in this pass.
  if (file_exists(w.testdat_file))
    data_time = db_mtime(w.testdat_file);
  else
    w.testdat_file = w.values.rundir + "/testdat.db";
  const std::int64_t newest = std::max(run_time, data_time);
  const std::int64_t now = zv::clock::now_ms();
  // Equal file times count too, as whole seconds cannot separate two writes within one second.
  // With last_refresh at 5000, the file test can pass from 5251 and the time limit passes from
  // 15001. A newest time that went back, as when a file disappears, waits for that limit.
  const bool need = (newest >= w.last_db_update && now > w.last_refresh + 250) ||
                    now > w.last_refresh + 10000 || w.request;
  if (!need) return;

  // Row and steps are read into locals, so a failure halfway leaves the window's own data as it
  // was.
  std::optional<db::test> row;
  std::vector<tdb::step_row> steps;
  const auto report = [&w](const std::string& message) {
    debug::print_info(0, "test db access issue in examine test for run-id ", w.run_id, ", test-id ",
                      w.test_id, ": ", message);
  };
  // A file changed since a read found nothing (mended, put back or replaced)
  // is read through a new handle: the kept one would still read a file
  // replaced since, or the empty schema of a file that was emptied.
  if (w.failed_file && file_state(w.run_db_file) != w.failed_file) {
    // The remembered state is dropped as well; if the read below fails again, it is recorded anew.
    db::close_run_db(*w.dbs, *w.area, w.run_id);
    w.failed_file.reset();
  }
  try {
    row = read_test(w);
    if (row) steps = tests::get_compressed_steps(w.dbs.get(), w.run_id, w.test_id, *w.area);
  } catch (const zv::Fatal& f) {
    report(f.what());
    // The row may have been read before the steps failed. Dropping it makes the pass count as
    // failed, so a new row is not shown with old steps.
    row.reset();
  } catch (const std::exception& e) {
    report(e.what());
    row.reset();
  }
  if (row) {
    w.testdat = *row;
    w.steps = std::move(steps);
    w.values.step_names = step_names(w.steps);
    // examine_test does not set the log file; it is known from the first successful pass on.
    w.values.logfile = row->rundir + "/" + row->final_logf;
    w.values.rundir = row->rundir;
    w.values.fullname = row->testname + "/" + row->item_path;
    // The times were taken before the read, so a write that arrives during it is still seen as new
    // by a later pass.
    w.last_db_update = newest;
    w.last_refresh = now;
    w.request = false;
    w.failed_file.reset();
  } else {
    // Only the name changes; the other fields keep their last values, and the next successful read
    // restores the name. The times and the request flag are left alone, so once the 10 s limit has
    // passed, later ticks keep trying.
    w.testdat.testname = "DEAD OR DELETED TEST";
    w.failed_file = file_state(w.run_db_file);
  }
  // The updaters may be replaced while they run (a name registered again).
  const auto current = updaters;
  // The updaters run after a failed read too, since that is how the changed name reaches the
  // widgets.
  for (const auto& [name, update] : current) update(w.testdat);
  update_state_status_buttons(w.testdat);
}

}  // namespace dtests
