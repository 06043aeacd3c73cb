/*
 * Builds the menu bar, fetches runs for the current tab and turns rows into what the views show.
 * main_menu asks the function stored by set_main_menu first and builds its own bar when none is
 * stored. The built-in "Open" item shares source_tb with the rest of the program. populate_steps
 * addresses cells as "line:column" text through cell, writes the new rows first and then erases
 * what older, longer contents left below them.
 */
#include "dashboard/panels/dcommon.hpp"

#include <charconv>
#include <iostream>
#include <string>

#include "remote/rmt_db.hpp"

namespace dcommon {

gui::Handle source_tb;

namespace {

// The function lives in a local static, so it is constructed on first use and can be set from
// another file's start-up code.
std::function<gui::Handle()>& program_menu() {
  static std::function<gui::Handle()> fn;
  return fn;
}

int open_directory(gui::Handle, const gui::Event&) {
  if (!source_tb) {
    source_tb = gui::text();
    gui::set(source_tb, "EXPAND", "HORIZONTAL");
  }
  const gui::Handle chooser = gui::file_dialog();
  gui::set(chooser, "DIALOGTYPE", "DIR");
  gui::popup(chooser);
  // With another status the box keeps its text. The value is read before the chooser is destroyed
  // below.
  if (gui::get(chooser, "STATUS") == "0") {
    if (const auto dir = gui::get(chooser, "VALUE")) gui::set(source_tb, "VALUE", *dir);
  }
  gui::destroy(chooser);
  return gui::DEFAULT;
}

gui::Handle item(const std::string& title, gui::Callback cb) {
  const gui::Handle h = gui::item(title);
  gui::set_callback(h, "ACTION", std::move(cb));
  return h;
}

std::string cell(int line, int column) {
  return std::to_string(line) + ":" + std::to_string(column);
}

// A step value as a cell shows it: false as an empty cell.
std::string shown(const zv::Value& v) { return v.is_false() ? std::string() : v.display(); }

}  // namespace

gui::Handle main_menu(const dboard::data& data) {
  (void)data;
  if (program_menu()) return program_menu()();
  const gui::Handle files = gui::menu({
      item("Open", open_directory),
      item("Save",
           [](gui::Handle h, const gui::Event&) {
             std::cout << "File->save " << gui::to_text(h) << std::endl;
             return gui::DEFAULT;
           }),
      item("Exit",
           [](gui::Handle, const gui::Event&) {
             gui::quit(0);
             return gui::DEFAULT;
           }),
  });
  const gui::Handle tools = gui::menu({
      item("Create new blah",
           [](gui::Handle, const gui::Event&) {
             std::cout << "Tools->new blah" << std::endl;
             return gui::DEFAULT;
           }),
  });
  return gui::menu({gui::submenu("Files", files), gui::submenu("Tools", tools)});
}

void set_main_menu(std::function<gui::Handle()> fn) { program_menu() = std::move(fn); }

void run_update(const dboard::data& data) {
  const std::string& area_key = data.tab_ids.at(data.current_tab_id);
  const dboard::tab& tab = data.areas.at(area_key);
  // The two lookups above run before this test, so a bad tab id or area key throws even when no
  // update is needed.
  if (!data.update_needed) return;
  const zv::Value all_runs_dat =
      rmt::get_runs("%", zv::Value(false), zv::Value(false), zv::Value::nil(), tab.area_dat);
  std::cout << "all-runs-dat: " << all_runs_dat.write() << std::endl;
}

zv::ValueList minimize_test_data(const zv::ValueList& tests_dat) {
  zv::ValueList out;
  out.reserve(tests_dat.size());
  // Each row needs at least five elements. For example (7 "build" "" "COMPLETED" "PASS") becomes
  // ("build" "" (7 "COMPLETED" "PASS")).
  for (const auto& row : tests_dat)
    out.push_back(zv::Value::list({row[1], row[2], zv::Value::list({row[0], row[3], row[4]})}));
  return out;
}

void populate_steps(const std::vector<tdb::step_row>& steps, gui::Handle matrix) {
  if (steps.empty()) {
    gui::set(matrix, "CLEARVALUE", "CONTENTS");
    return;
  }
  // A matrix of fewer lines would drop the later steps.
  const auto numlin_text = gui::get(matrix, "NUMLIN").value_or("0");
  // from_chars leaves this 0 when the text does not start with a number, and NUMLIN is then set to
  // the row count.
  std::size_t numlin = 0;
  std::from_chars(numlin_text.data(), numlin_text.data() + numlin_text.size(), numlin);
  if (steps.size() > numlin) gui::set(matrix, "NUMLIN", std::to_string(steps.size()));

  int count = 0;
  for (const auto& step : steps) {
    ++count;
    const zv::Value values[] = {step.stepname, step.start,    step.end,
                                step.status,   step.duration, step.logfile};
    for (int c = 1; c <= 6; ++c) gui::set(matrix, cell(count, c), shown(values[c - 1]));
  }

  // Blank the rest of longer earlier contents: line by line until one in
  // which nothing was blanked; a blank in column 6 carries into the next.
  int line = count + 1, column = 0;
  bool deleted = false;
  while (true) {
    const auto v = gui::get(matrix, cell(line, column));
    if (v && !v->empty()) {
      gui::set(matrix, cell(line, column), "");
      deleted = true;
    } else if (column == 6) {
      if (!deleted) break;
      deleted = false;
    }
    if (column < 6) {
      ++column;
    } else {
      ++line;
      column = 1;
    }
  }
  gui::set(matrix, "REDRAW", "ALL");
}

}  // namespace dcommon
