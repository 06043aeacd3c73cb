// The read-only configuration views of the Summary tab.
#include <iostream>

#include "common/state.hpp"
#include "dashboard/panels/summary_views.hpp"
#include "stores/identity.hpp"

namespace dcommon {

namespace {

std::string cell(std::size_t line, int column) {
  return std::to_string(line) + ":" + std::to_string(column);
}

// Every matrix here: column 1 left-aligned, taking the room it is given.
gui::Handle config_matrix(std::size_t lines, bool scrollbar) {
  const gui::Handle m = gui::matrix();
  gui::set(m, "ALIGNMENT1", "ALEFT");
  gui::set(m, "EXPAND", "YES");
  gui::set(m, "NUMCOL", "1");
  gui::set(m, "NUMLIN", std::to_string(lines));
  gui::set(m, "NUMCOL_VISIBLE", "1");
  // As many lines are asked to be visible as exist, so the natural size shows the whole table; the
  // scrollbar serves a view that may get less room.
  gui::set(m, "NUMLIN_VISIBLE", std::to_string(lines));
  if (scrollbar) gui::set(m, "SCROLLBAR", "YES");
  return m;
}

int print_click(gui::Handle h, const gui::Event& ev) {
  std::cout << "obj: " << gui::to_text(h) << " lin: " << ev.line << " col: " << ev.column
            << " status: " << ev.status << std::endl;
  return gui::DEFAULT;
}

}  // namespace

// One line per variable of [fields], in the order section_vars gives them, with its running number
// in column 0. A section without variables leaves just the heading.
gui::Handle keys_matrix(const configf::ConfigTable& rawconfig) {
  const auto keys = configf::section_vars(rawconfig, "fields");
  const gui::Handle m = config_matrix(keys.size(), false);
  gui::set_callback(m, "CLICK_CB", print_click);
  gui::set(m, "WIDTH0", "0");
  gui::set(m, "0:1", "Key Name");
  std::size_t line = 1;
  for (const auto& key : keys) {
    gui::set(m, cell(line, 0), std::to_string(line));
    gui::set(m, cell(line, 1), key);
    ++line;
  }
  gui::set(m, "WIDTHDEF", "40");
  return m;
}

gui::Handle section_matrix(const configf::ConfigTable& rawconfig, const std::string& sectionname,
                           const std::string& varcolname, const std::string& valcolname,
                           const std::optional<std::string>& title) {
  const auto vars = configf::section_vars(rawconfig, sectionname);
  const gui::Handle m = config_matrix(vars.size(), true);
  gui::set(m, "0:0", varcolname);
  gui::set(m, "0:1", valcolname);
  gui::set(m, "WIDTH1", "200");
  std::size_t line = 1;
  for (const auto& var : vars) {
    gui::set(m, cell(line, 0), var);
    // A variable for which the lookup finds no value still gets its line, with an empty cell
    // beside the name.
    gui::set(m, cell(line, 1), configf::lookup(rawconfig, sectionname, var).value_or(""));
    ++line;
  }
  // A given title is used as it is, even an empty one; without one, section "setup" is headed
  // "Settings from [setup]".
  const gui::Handle lbl = gui::label(title ? *title : "Settings from [" + sectionname + "]");
  gui::set(lbl, "EXPAND", "HORIZONTAL");
  return gui::vbox({lbl, m});
}

gui::Handle general_info() {
  // The line count is fixed here, so a further row below needs a larger number.
  const gui::Handle m = config_matrix(2, false);
  gui::set(m, "WIDTH1", "150");
  gui::set(m, "0:1", "About this Zelvar area");
  gui::set(m, "1:0", "User");
  gui::set(m, "1:1", stores::login_name());
  gui::set(m, "2:0", "Version");
  gui::set(m, "2:1", common::version_signature());
  return m;
}

}  // namespace dcommon
