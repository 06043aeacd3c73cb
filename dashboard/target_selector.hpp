// The Run Control tab's target selector: one list with an edit field per
// key, side by side, each offering the values that follow, among the known
// targets, the values chosen to its left. The known targets are the runs'
// key values in the database, then the sections of runconfigs.config.
// GUI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/gui.hpp"

namespace dashboard {

// One text per key, in key order.
using target_row = std::vector<std::string>;

// The database's targets, then one row per section of the area's
// runconfigs.config (sorted, "default" included), split at "/", padded with
// "na" and cut to the number of keys; a missing file gives no sections.
// The key names come with the database's header.
struct known_targets {
  std::vector<std::string> keys;
  std::vector<target_row> rows;
};
known_targets read_known_targets();

// The section names as target rows of `nkeys` values.
std::vector<target_row> runconfig_rows(const std::vector<std::string>& sections, std::size_t nkeys);

struct selector {
  std::vector<gui::Handle> key_lists;
  // The columns (a label over the list); empty on a refresh.
  std::vector<gui::Handle> columns;
};

// Without key lists, makes one per key (its ACTION and CARET_CB call
// action_proc) and its column; with them, refills each from the left.
selector update_target_selector(const std::optional<std::vector<gui::Handle>>& key_lbs,
                                std::function<void()> action_proc = nullptr);

// Refills the list with the values that follow referent_vals in the
// targets, each once, keeping its edit field; the key's value, its edit
// field's text.
std::optional<std::string> populate_target_dropdown(gui::Handle lb,
                                                    const std::vector<std::string>& referent_vals,
                                                    const std::vector<target_row>& targets);

}  // namespace dashboard
