// The Summary tab's table of the servers in the area's monitor database.
#include <array>
#include <stdexcept>

#include "common/time_text.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/summary_views.hpp"
#include "db/rundb.hpp"
#include "platform/clock.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"

namespace dcommon {

namespace {

// The order must match that of shown, since update places each text by its position alone.
constexpr std::array<const char*, 8> titles{"Id",      "ZVver", "Pid",  "Host", "Interface:OutPort",
                                            "RunTime", "State", "RunId"};

std::string cell(int line, int column) {
  return std::to_string(line) + ":" + std::to_string(column);
}

// The run time is worked out from the clock on each call, so it moves on between updates even when
// the server's row has not changed.
std::array<std::string, 8> shown(const tasks::server_row& s) {
  return {std::to_string(s.id),
          s.zv_version,
          std::to_string(s.pid),
          s.hostname,
          s.interface + ":" + std::to_string(s.port),
          common::seconds_to_hr_min_sec(zv::clock::now_seconds() - s.start_time),
          s.state,
          std::to_string(s.run_id)};
}

// Keeps its own copies of the area and the database handle, because the view lives on in the
// update callback after servers_table has returned.
class ServersView {
 public:
  ServersView(gui::Handle matrix, zelvar::area area, db::dbdat mdb)
      : matrix_(matrix), area_(std::move(area)), mdb_(std::move(mdb)) {}

  void update() {
    const db::ConnPtr conn = db::delay_if_busy(mdb_, area_);
    // Thrown before the matrix is touched, so a failed update leaves the earlier contents in
    // place.
    if (!conn)
      throw std::runtime_error("the monitor database of " + area_.path + " could not be opened");
    const auto servers = tasks::get_all_servers(*conn);
    gui::set(matrix_, "NUMLIN", std::to_string(servers.size()));
    int line = 1;
    for (const auto& server : servers) {
      int column = 0;
      for (const auto& text : shown(server)) {
        const std::string at = cell(line, column);
        if (gui::get(matrix_, at).value_or("") != text) {
          gui::set(matrix_, at, text);
          gui::set(matrix_, "FITTOTEXT", "C" + std::to_string(column));
        }
        ++column;
      }
      ++line;
      gui::set(matrix_, "REDRAW", "ALL");
    }
  }

 private:
  gui::Handle matrix_;
  zelvar::area area_;
  db::dbdat mdb_;
};

}  // namespace

gui::Handle servers_table(const zelvar::area& area_dat) {
  db::dbdat mdb = tasks::open_db(area_dat);
  const gui::Handle matrix = gui::matrix();
  gui::set(matrix, "EXPAND", "YES");
  // Column 0 is not counted, so the eight titles in columns 0 to 7 need a count of 7.
  gui::set(matrix, "NUMCOL", "7");
  gui::set(matrix, "NUMCOL_VISIBLE", "7");
  gui::set(matrix, "NUMLIN_VISIBLE", "5");
  int column = 0;
  for (const char* title : titles) {
    gui::set(matrix, cell(0, column), title);
    gui::set(matrix, "FITTOTEXT", "C" + std::to_string(column));
    ++column;
  }
  auto view = std::make_shared<ServersView>(matrix, area_dat, std::move(mdb));
  // The callback owns the view and keeps it alive. Nothing is read from the database until it is
  // first called; up to then the table has only its titles.
  dashboard::update_servers_table = [view] { view->update(); };
  return matrix;
}

}  // namespace dcommon
