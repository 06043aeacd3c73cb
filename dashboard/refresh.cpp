/*
 * Decides on each pass whether the databases have changed and repaints just the tab on screen.
 * run_update takes the newest file time, lets recalc weigh it against the times kept from the last
 * redraw, and on a yes picks the updater by current_tab_number. The kept times and the
 * please_update_buttons request are shared dashboard state, written back after the redraw. The
 * servers table of tab 0 has its own time and is updated even when no redraw is due.
 */
#include "dashboard/refresh.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/debug.hpp"
#include "dashboard/dashboardrc.hpp"
#include "dashboard/grid_data.hpp"
#include "dashboard/grid_draw.hpp"
#include "dashboard/main_window.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/state.hpp"
#include "db/records.hpp"
#include "db/runlist.hpp"
#include "platform/clock.hpp"

namespace dashboard {

namespace {

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The file's time with its fraction; nothing when it cannot be read.
std::optional<double> file_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return mtime_of(st);
}

// The newest time of main.db, monitor.db and the files of the runs on
// screen (the grid's and the Run Summary tab's), with their -wal files: a
// pass costs the same whatever number of runs the area holds. A new run
// writes main.db, so it is seen too.
double youngest_or_throw() {
  std::vector<std::string> names{"main.db", "monitor.db"};
  for (const run_record& run : allruns)
    if (const auto id =
            db::get_value_by_header(run.run, header ? *header : std::vector<std::string>{}, "id");
        id && id->is_integer())
      names.push_back(std::to_string(id->as_integer()) + ".db");
  if (data.curr_run_id) names.push_back(std::to_string(*data.curr_run_id) + ".db");
  std::optional<double> youngest;
  for (const std::string& name : names) {
    const std::string path = dbdir + "/" + name;
    const auto t = file_time(path);
    if (!t) {
      // main.db comes first in the list and its absence throws, so youngest holds a value when it
      // is dereferenced at the end; other files may be absent.
      if (name == "main.db") throw std::runtime_error(path + ": " + std::strerror(errno));
      continue;
    }
    double when = *t;
    // With write-ahead logging a commit can touch the -wal file alone, so the later of the two
    // times counts.
    if (const auto w = file_time(path + "-wal")) when = std::max(when, *w);
    youngest = youngest ? std::max(*youngest, when) : when;
  }
  return *youngest;
}

}  // namespace

double get_youngest_run_db_mod_time() {
  try {
    return youngest_or_throw();
  } catch (const std::exception& e) {
    debug::print(
        0, "WARNING: error in accessing databases in get-youngest-run-db-mod-time: ", e.what());
    // The current time passes for a fresh change, so while the failure lasts recalc lets a redraw
    // through about once a second.
    return zv::clock::now();
  }
}

bool recalc(double modtime, bool please_update, double last_db_update) {
  if (please_update) return true;
  if (zv::clock::now_ms() <= last_recalc_ended_time + 150) return false;
  if (modtime <= last_db_update) return false;
  return zv::clock::now() > last_db_update + 1;
}

void set_db_update_time() {
  if (const auto t = file_time(db_file_path)) last_db_update_time = *t;
}

key_patterns grid_key_patterns() {
  key_patterns out;
  for (const std::string& key : dbkeys) {
    // The run name pattern reaches update_rundat as an argument of its own.
    if (key == "runname") continue;
    const auto it = searchpatts.find(key);
    if (it != searchpatts.end()) out.insert(out.begin(), {key, it->second});
  }
  return out;
}

void run_update(int x) {
  if (hooks.run_update) return hooks.run_update(x);
  const double modtime = get_youngest_run_db_mod_time();
  const double monitor_modtime = file_time(monitor_db_path).value_or(-1);
  const double run_update_time = zv::clock::now();
  const bool due = recalc(modtime, please_update_buttons, last_db_update_time);

  // A missing monitor.db gives -1, which leaves the five-second limit to trigger the update.
  if (current_tab_number == 0 && (monitor_modtime > last_monitor_update_time ||
                                  run_update_time - last_monitor_update_time > 5)) {
    last_monitor_update_time = run_update_time;
    if (update_servers_table) update_servers_table();
  }
  if (!due) return;

  switch (current_tab_number) {
    case 0:
      if (update_summary_tab) update_summary_tab();
      break;
    case 1:
      // Without the main window (a test window's process) there is no grid.
      if (uidat) {
        const auto patt = [](const char* key, const char* dflt) {
          const auto it = searchpatts.find(key);
          return it == searchpatts.end() ? std::string(dflt) : it->second;
        };
        update_rundat(patt("runname", "%"), num_runs, patt("test-name", "%/%"),
                      grid_key_patterns());
        update_buttons(*uidat, num_runs, num_tests);
        // Runs added since the start stay reachable.
        if (dbstruct_local)
          tot_run_count = db::get_num_runs(*dbstruct_local, area_dat, "%").value_or(tot_run_count);
        sync_scrollers(*uidat);
      }
      break;
    case 2:
      if (update_run_summary_tab) update_run_summary_tab();
      break;
    default:
      call_tab_updater(current_tab_number);
      break;
  }
  // An updater that throws skips these lines, so its redraw stays due. modtime was taken before
  // the redraw, so a write made during it counts as newer on a later pass.
  please_update_buttons = false;
  last_db_update_time = modtime;
  last_recalc_ended_time = zv::clock::now_ms();
}

}  // namespace dashboard
