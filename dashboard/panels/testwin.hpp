// The values that the parts of the test examination window share: the
// window's own values that its actions read, the tables of label updaters
// that each re-reading pass calls, the recolouring procedures of the state
// and status buttons and the comment box that follows the stored comment.
//
// Everything here belongs to the GUI thread and takes no lock.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "gui/gui.hpp"

namespace dtests {

// What the window's actions read when they run. The window owns it and
// refreshes the log file, run directory, full name and step names on each
// re-read; the others are fixed when it is built.
struct window_values {
  // The run area; it must outlive the window.
  const zelvar::area* area = nullptr;
  std::string target;  // the run's key values joined with "/"
  std::string runname;
  std::string testname;
  std::string item_path;
  // Until the first re-read a path that is never there.
  std::string logfile = "/this/dir/better/not/exist";
  std::string rundir;
  std::string fullname;
  gui::Handle command_box;
  std::vector<std::string> step_names;
};

// Updater name to the procedure that brings one widget up to date from a
// new row. Registering a name again replaces the earlier updater.
template <class Row>
using updater_table = std::unordered_map<std::string, std::function<void(const Row&)>>;

// The window's tables: one called with each re-read test row, one for the
// metadata labels (which nothing calls after the build).
extern updater_table<db::test> updaters;
extern updater_table<db::testmeta> meta_updaters;

// A registration procedure: (name, label, value getter) enters an updater
// and gives the label back, so that a panel registers and places it at once.
template <class Row>
using store_proc = std::function<gui::Handle(const std::string& name, gui::Handle label,
                                             std::function<std::string(const Row&)> value)>;

// The registration procedure over a table: its updaters set the label's
// TITLE to the new value only when that differs from the TITLE shown.
template <class Row>
store_proc<Row> make_store(updater_table<Row>& table) {
  return [&table](const std::string& name, gui::Handle label,
                  std::function<std::string(const Row&)> value) {
    table[name] = [label, value = std::move(value)](const Row& row) {
      std::string v = value(row);
      if (gui::get(label, "TITLE").value_or("") != v) gui::set(label, "TITLE", v);
    };
    return label;
  };
}

// A recolouring procedure of a row of buttons: (name, colour).
using recolour_proc = std::function<void(const std::string& name, const std::string& colour)>;

// Slot 0 recolours the state buttons, slot 1 the status buttons; slot 2
// stays empty. Empty until the Set fields panel is built.
extern std::array<recolour_proc, 3> state_status;

// The Set fields panel's comment box, from the panel's making on; the test
// panel keeps it in step with the stored comment.
extern gui::Handle dashboard_comment_share_slot;

// Every text written from the shared box (or by an applied waiver) since
// the box last took one from the database, and the one it took (or was
// built with) until one of its own writes has reached the database. A
// re-read that shows one of these is a write-back still on its way, not a
// change made elsewhere, so the box keeps what the user typed; a change
// made elsewhere is shown even when its text is one the box showed before.
extern std::vector<std::string> written_comments;
extern std::optional<std::string> taken_comment;

}  // namespace dtests
