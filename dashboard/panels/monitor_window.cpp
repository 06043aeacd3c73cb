/*
 * Builds the run-control window and keeps it current from a timer. One shared MonitorWindow record
 * ties the parts together: the text boxes write into its tables, the buttons turn those tables
 * into queued tasks, and each tick runs pass on it to refill the lists and process the queue.
 * gui_monitor registers the task handlers before control_panel builds the window, so they are in
 * place when the first tick can process a task.
 */
#include "dashboard/panels/monitor_window.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/debug.hpp"
#include "common/program.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/monitor_handlers.hpp"
#include "db/files.hpp"
#include "db/runkeys.hpp"
#include "platform/clock.hpp"
#include "stores/monitor.hpp"
#include "stores/monitors.hpp"
#include "stores/tasks_queue.hpp"

namespace monitor {

namespace {

using Table = std::unordered_map<std::string, std::string>;

// The window's state, held by its callbacks.
struct MonitorWindow {
  db::dbstruct* db = nullptr;
  // Empty when the monitor database did not open; pass then lists no monitors and skips
  // monitors_update.
  db::dbdat tdb;
  std::vector<std::string> keys;
  zelvar::area area;
  std::string area_path;
  // Watched: the area's top zelvar.db and monitor.db, and where the monitor
  // database and the task queue really are, so that the window sees its own
  // queue change.
  std::vector<std::string> watched;
  Table key_values;
  Table run_vars;
  // A file time, not a clock reading: the newest one found when the queue was last processed.
  // Starting at 0, it makes the first pass refresh as soon as a watched file exists.
  double last_db_update = 0;
  double next_monitor_update = 0;
  window_parts parts;
  // Set by Quit: the handles are closed, and no later tick opens them again.
  bool ended = false;
  // The tasks this monitor will not run, each reported once.
  std::set<std::int64_t> refused;
};

// The window that ticks work on. The callbacks hold references of their own, so reset or a second
// window does not free a record still in use.
std::shared_ptr<MonitorWindow> window;

const std::string initial_view = "None" + std::string(47, '.');

// A file that cannot be examined counts as time 0, older than any real change, so a missing
// database triggers nothing.
double file_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The "-wal" companion counts as well, because in SQLite's write-ahead mode a commit can go there
// and leave the main file's time as it was.
double newest_time(const std::vector<std::string>& files) {
  double t = 0;
  for (const auto& f : files) t = std::max({t, file_time(f), file_time(f + "-wal")});
  return t;
}

void pass(MonitorWindow& w) {
  db::dbstruct& db = *w.db;
  if (newest_time(w.watched) > w.last_db_update) {
    const auto tasks = tasks::get_tasks(db, w.area);
    const auto monitors =
        w.tdb ? tasks::get_monitors(*w.tdb.db) : std::vector<tasks::monitor_row>{};
    gui::set(w.parts.monitors_view, "VALUE", tasks::monitors_to_text_table(monitors));
    gui::set(w.parts.tasks_view, "VALUE", tasks::tasks_to_text(tasks));
    tasks::process_queue(db, w.area, &w.refused);
    // Read again after process_queue, so that what this pass has written up to here does not look
    // like a new change on the next tick.
    w.last_db_update = newest_time(w.watched);
    tasks::reset_stuck_tasks(db, w.area);
  }
  // This part goes by the clock instead of file changes, so stuck tasks are still looked for while
  // the databases are quiet. The due time starts at 0, which makes the first pass run it at once.
  const double now = zv::clock::now();
  if (now > w.next_monitor_update) {
    if (w.tdb) tasks::monitors_update(*w.tdb.db);
    tasks::reset_stuck_tasks(db, w.area);
    w.next_monitor_update = now + 10;
  }
}

// A row of a label (SIZE 60x15) and a text box whose edits go to table[name].
gui::Handle field_row(const std::shared_ptr<MonitorWindow>& w, Table MonitorWindow::*table,
                      const std::string& name) {
  gui::Handle label = gui::label(name);
  gui::set(label, "SIZE", "60x15");
  gui::Handle box = gui::text();
  gui::set(box, "EXPAND", "HORIZONTAL");
  // Found by its name from outside the process (the test probe).
  gui::set(box, "NAME", name);
  // The pointer to member lets one function serve both key_values and run_vars. A field that was
  // never edited has no entry in its table.
  gui::set_callback(box, "ACTION", [w, table, name](gui::Handle, const gui::Event& ev) {
    ((*w).*table)[name] = ev.text;
    return gui::DEFAULT;
  });
  return gui::hbox({label, box});
}

gui::Handle wide_button(const std::string& title) {
  gui::Handle b = gui::button(title);
  gui::set(b, "EXPAND", "HORIZONTAL");
  return b;
}

// The fixed-width font keeps the columns of the text tables aligned. The placeholder stays until a
// pass fills the view.
gui::Handle text_view() {
  gui::Handle v = gui::text();
  gui::set(v, "EXPAND", "YES");
  gui::set(v, "MULTILINE", "YES");
  gui::set(v, "READONLY", "YES");
  gui::set(v, "FONT", "Courier New, -10");
  gui::set(v, "VALUE", initial_view);
  return v;
}

void on_action(gui::Handle b, std::function<void()> action) {
  gui::set_callback(b, "ACTION", [action = std::move(action)](gui::Handle, const gui::Event&) {
    action();
    return gui::DEFAULT;
  });
}

// Comma-separated whole numbers, blanks allowed around each.
bool is_id_list(const std::string& text) {
  std::size_t from = 0;
  for (;;) {
    const auto comma = text.find(',', from);
    std::string piece = text.substr(from, comma == std::string::npos ? comma : comma - from);
    const auto b = piece.find_first_not_of(" \t");
    const auto e = piece.find_last_not_of(" \t");
    piece = b == std::string::npos ? "" : piece.substr(b, e - b + 1);
    // An empty piece is accepted, so "1, 2,,3" passes as "1", "2", "" and "3". "1 2" fails,
    // because only the blanks at the ends of a piece are trimmed and the one inside is not a
    // digit.
    if (!piece.empty() && !std::all_of(piece.begin(), piece.end(),
                                       [](unsigned char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

}  // namespace

void gui_monitor(db::dbstruct& db, const zelvar::area& area) {
  const std::vector<std::string> keys = db::get_keys(db, area);
  const db::dbdat tdb = tasks::open_db(area);
  if (tdb) tasks::register_monitor(nullptr, *tdb.db);
  // A monitor whose window never opens (no display) takes its row away
  // again as it ends, so that no monitor that never ran stays listed.
  struct unregister_unless_shown {
    // A reference is enough here: the guard is declared after tdb and is therefore destroyed
    // before it.
    const db::dbdat& tdb;
    bool shown = false;
    ~unregister_unless_shown() {
      if (shown || !tdb) return;
      // The destructor may run while another exception unwinds, and one escaping from it would end
      // the program, so a failure is only logged.
      try {
        tasks::remove_monitor_record(*tdb.db);
      } catch (const std::exception& e) {
        debug::print(0, "ERROR: cannot remove this monitor's row: ", e.what());
      }
    }
  } row{tdb};
  tasks::set_monitor_handlers(area);
  control_panel(db, tdb, keys, area);
  // Reached only when control_panel has returned; an exception before this leaves shown false, and
  // the guard removes the row.
  row.shown = true;
}

void control_panel(db::dbstruct& db, const db::dbdat& tdb, const std::vector<std::string>& keys,
                   const zelvar::area& area) {
  auto w = std::make_shared<MonitorWindow>();
  w->db = &db;
  w->tdb = tdb;
  w->keys = keys;
  w->area = area;
  w->area_path = area.path;
  w->watched = {w->area_path + "/monitor.db", w->area_path + "/zelvar.db",
                tasks::get_task_db_path(area) + "/monitor.db", db::dbfile_path(0, area)};

  std::vector<gui::Handle> key_rows;
  for (const auto& k : keys) key_rows.push_back(field_row(w, &MonitorWindow::key_values, k));
  gui::Handle keys_box = gui::vbox(key_rows);
  std::vector<gui::Handle> var_rows;
  for (const char* v : {"runname", "testpatts", "params"})
    var_rows.push_back(field_row(w, &MonitorWindow::run_vars, v));

  gui::Handle keys_frame = gui::frame(keys_box);
  gui::set(keys_frame, "TITLE", "Keys");
  gui::Handle vars_frame = gui::frame(gui::vbox(var_rows));
  gui::set(vars_frame, "TITLE", "Run Vars");

  gui::Handle start = wide_button("Start");
  gui::Handle remove = wide_button("Remove");
  gui::Handle rollup = wide_button("Rollup");
  gui::Handle quit = wide_button("Quit");
  gui::Handle runs_frame = gui::frame(gui::hbox({start, remove, rollup}));
  gui::set(runs_frame, "TITLE", "Runs");
  gui::Handle misc_frame = gui::frame(gui::hbox({quit}));
  gui::set(misc_frame, "TITLE", "Misc");
  gui::Handle controls = gui::frame(gui::hbox({runs_frame, misc_frame}));
  gui::set(controls, "TITLE", "Controls");

  gui::Handle remove_ids = gui::button("Remove tasks by id");
  gui::Handle ids = gui::text();
  gui::set(ids, "EXPAND", "HORIZONTAL");
  gui::Handle tasks_view = text_view();
  gui::Handle monitors_view = text_view();
  gui::Handle actions =
      gui::vbox({gui::hbox({remove_ids, ids, gui::label("(comma separated)")}), tasks_view});
  gui::Handle tabs = gui::tabs({actions, monitors_view});
  gui::set(tabs, "TABTITLE0", "Actions");
  gui::set(tabs, "TABTITLE1", "Monitors");

  gui::Handle dialog =
      gui::dialog(gui::vbox({gui::hbox({keys_frame, vars_frame}), controls, tabs}));
  gui::set(dialog, "TITLE", "Run Controls");
  // Filled in before the timer gets its action, since pass takes the view handles from here.
  w->parts = {dialog, keys_box, tasks_view, monitors_view, ids};

  // Reads the tables at the moment of the click, so a task carries the fields as they stand then.
  // All three run buttons share it and differ only in the action's name.
  const auto queue = [w](const std::string& action) {
    tasks::add_from_params(*w->db, w->area, action, w->keys, w->key_values, w->run_vars);
  };
  on_action(start, [queue] {
    queue("run");
    std::cout << "Launch Run" << std::endl;
  });
  on_action(remove, [queue] {
    std::cout << "Remove Run" << std::endl;
    queue("remove");
  });
  on_action(rollup, [queue] {
    std::cout << "Rollup Run" << std::endl;
    queue("rollup");
  });
  on_action(quit, [w] {
    // Marked first, so that a tick arriving during the closing returns at once instead of using
    // the handles. The record's own hold on the monitor database is dropped before close_db is
    // called.
    w->ended = true;
    db::close_all(*w->db, w->area);
    w->tdb = {};
    tasks::close_db(w->area);
    dashboard::exit_program(0);
  });
  on_action(remove_ids, [w] {
    const std::string text = gui::get(w->parts.ids_field, "VALUE").value_or("");
    // The text is handed on exactly as typed, so anything other than digits, commas, blanks and
    // tabs has to be stopped here.
    if (!is_id_list(text)) {
      program::message_window("Task ids must be whole numbers separated by commas: " + text);
      return;
    }
    tasks::remove_queue_entries(*w->db, w->area, text);
  });
  gui::set_callback(dialog, "CLOSE_CB", [](gui::Handle, const gui::Event&) {
    dashboard::exit_program(0);
    return gui::DEFAULT;
  });

  // Set before the timer's action, so the first tick finds this window. An earlier window gets no
  // more ticks from here on.
  window = w;
  gui::show(dialog);
  // Captures nothing: refreshdat looks up the current window on each tick, so after reset the
  // ticks simply do nothing.
  gui::set_callback(dashboard::tim, "ACTION_CB", [](gui::Handle, const gui::Event&) {
    refreshdat();
    return gui::DEFAULT;
  });
}

void refreshdat() {
  // The pass may replace the window (a test building another); it keeps its own.
  const std::shared_ptr<MonitorWindow> w = window;
  if (!w || w->ended) return;
  // The window outlives one failed call: the next tick tries again.
  try {
    pass(*w);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: the monitor window's refresh failed: ", e.what());
  }
}

window_parts parts() { return window ? window->parts : window_parts{}; }

void reset() { window.reset(); }

}  // namespace monitor
