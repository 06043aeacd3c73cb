// The dashboard's state record: the fields the Run Control tab reads and
// writes, with their readers and writers, the target as one text, and the
// list filler the tab's lists share. GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/gui.hpp"

namespace dashboard {

struct data_record {
  // Comma-separated test patterns; unset reads as "".
  std::optional<std::string> test_patts;
  std::optional<std::vector<std::string>> states;
  std::optional<std::vector<std::string>> statuses;
  gui::Handle logs_textbox;
  // The chosen action name.
  std::optional<std::string> command;
  gui::Handle command_tb;
  // One value per key, in key order; unset until chosen.
  std::optional<std::vector<std::string>> target;
  std::optional<std::string> run_name;
};

// The one record of the process.
extern data_record data;

// Sets item 1, 2, ... of the list to the items and, when one equals
// selected_item, VALUE to its number (the last such wins); removes nothing.
// The number of items plus 1.
int iuplistbox_fill_list(gui::Handle lb, const std::vector<std::string>& items,
                         const std::optional<std::string>& selected_item = std::nullopt);

}  // namespace dashboard

namespace dboard {

// An empty text stores unset.
void data_set_test_patts(dashboard::data_record& d, const std::string& v);
std::string data_get_test_patts(const dashboard::data_record& d);
inline void data_set_states(dashboard::data_record& d, std::optional<std::vector<std::string>> v) {
  d.states = std::move(v);
}
inline const std::optional<std::vector<std::string>>& data_get_states(
    const dashboard::data_record& d) {
  return d.states;
}
inline void data_set_statuses(dashboard::data_record& d,
                              std::optional<std::vector<std::string>> v) {
  d.statuses = std::move(v);
}
inline const std::optional<std::vector<std::string>>& data_get_statuses(
    const dashboard::data_record& d) {
  return d.statuses;
}
inline void data_set_logs_textbox(dashboard::data_record& d, gui::Handle h) { d.logs_textbox = h; }
inline gui::Handle data_get_logs_textbox(const dashboard::data_record& d) { return d.logs_textbox; }
inline void data_set_command(dashboard::data_record& d, std::optional<std::string> v) {
  d.command = std::move(v);
}
inline const std::optional<std::string>& data_get_command(const dashboard::data_record& d) {
  return d.command;
}
inline void data_set_command_tb(dashboard::data_record& d, gui::Handle h) { d.command_tb = h; }
inline gui::Handle data_get_command_tb(const dashboard::data_record& d) { return d.command_tb; }
inline void data_set_target(dashboard::data_record& d, std::optional<std::vector<std::string>> v) {
  d.target = std::move(v);
}
inline const std::optional<std::vector<std::string>>& data_get_target(
    const dashboard::data_record& d) {
  return d.target;
}
inline void data_set_run_name(dashboard::data_record& d, std::optional<std::string> v) {
  d.run_name = std::move(v);
}
inline const std::optional<std::string>& data_get_run_name(const dashboard::data_record& d) {
  return d.run_name;
}

// The target values joined with "/"; "no-target-specified" when unset.
std::string data_get_target_string(const dashboard::data_record& d);

}  // namespace dboard
