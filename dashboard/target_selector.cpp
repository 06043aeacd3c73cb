/*
 * Fills one list per key from a table of known targets, working from left to right.
 * read_known_targets gathers the rows from the database and from runconfigs.config, and
 * update_target_selector then calls populate_target_dropdown for each key with the values already
 * chosen to its left. Each result joins that prefix, so a change in one list can alter what the
 * lists to its right offer, and a refresh has to go through them in key order.
 */
#include "dashboard/target_selector.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/configf.hpp"
#include "common/keys.hpp"
#include "common/utils.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "db/runlist.hpp"

namespace dashboard {

namespace {

// A false value gives an empty text, not its display form.
std::string cell_text(const zv::Value& v) {
  if (v.is_text()) return v.as_string();
  if (v.is_false()) return "";
  return v.display();
}

// Empty parts are dropped, so "x86//linux/" gives x86 and linux.
std::vector<std::string> split_slashes(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

gui::Handle new_key_list(const std::function<void()>& action_proc) {
  gui::Handle lb = gui::list();
  gui::set(lb, "SIZE", "45x50");
  gui::set(lb, "FONTSIZE", "10");
  gui::set(lb, "EXPAND", "YES");
  gui::set(lb, "EDITBOX", "YES");
  if (action_proc) {
    // The lambda holds its own copy of action_proc, since the callbacks outlive this call.
    auto cb = [action_proc](gui::Handle, const gui::Event&) {
      action_proc();
      return gui::DEFAULT;
    };
    gui::set_callback(lb, "ACTION", cb);
    gui::set_callback(lb, "CARET_CB", cb);
  }
  return lb;
}

}  // namespace

std::vector<target_row> runconfig_rows(const std::vector<std::string>& sections,
                                       std::size_t nkeys) {
  std::vector<target_row> rows;
  for (const auto& name : sections) {
    target_row row = split_slashes(name);
    // With two keys, "default" becomes default, na and "x86/linux/extra" becomes x86, linux.
    row.resize(nkeys, "na");
    rows.push_back(std::move(row));
  }
  return rows;
}

known_targets read_known_targets() {
  known_targets k;
  // Read by its absolute path: the area's top, not whatever directory the
  // process is in.
  // A missing file names no targets, quietly.
  std::vector<std::string> sections;
  const std::string runconfigs = area_dat.path + "/runconfigs.config";
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as absent instead of
  // throwing.
  if (std::filesystem::exists(runconfigs, ec))
    if (const auto table = configf::read_config(runconfigs, nullptr, configf::AllowSystem::yes))
      sections = common::get_runconfig_targets(table.get());
  const auto db_targets = db::get_targets(*dbstruct_local, area_dat);
  if (db_targets) {
    k.keys = db_targets->header;
    for (const auto& r : db_targets->rows) {
      target_row row;
      for (const auto& v : r) row.push_back(cell_text(v));
      k.rows.push_back(std::move(row));
    }
  } else {
    k.keys = keys;
  }
  // These rows go after the database's, so where both match, the database's values are offered
  // first and supply the default.
  for (auto& row : runconfig_rows(sections, k.keys.size())) k.rows.push_back(std::move(row));
  return k;
}

std::optional<std::string> populate_target_dropdown(gui::Handle lb,
                                                    const std::vector<std::string>& referent_vals,
                                                    const std::vector<target_row>& targets) {
  std::vector<std::string> candidates;
  // For referent_vals {x86} and the rows {x86, linux}, {arm, bsd}, {x86, linux}, the value at
  // index 1 is taken from the first and third rows, and linux is offered once.
  for (const auto& row : targets) {
    if (row.size() <= referent_vals.size()) continue;
    if (!common::list_is_sublist(referent_vals, row)) continue;
    const std::string& next = row[referent_vals.size()];
    if (std::find(candidates.begin(), candidates.end(), next) == candidates.end())
      candidates.push_back(next);
  }
  // The edit field is the choice; refilling the items leaves it as it is.
  gui::set(lb, "REMOVEITEM", "ALL");
  for (std::size_t n = 0; n < candidates.size(); ++n)
    gui::set(lb, std::to_string(n + 1), candidates[n]);
  const auto value = gui::get(lb, "VALUE");
  // Only an absent value is replaced by the first candidate; text already in the field stays, even
  // when no target has it.
  if (!value && !candidates.empty()) {
    gui::set(lb, "VALUE", candidates.front());
    return candidates.front();
  }
  return value;
}

selector update_target_selector(const std::optional<std::vector<gui::Handle>>& key_lbs,
                                std::function<void()> action_proc) {
  const known_targets all = read_known_targets();
  selector out;
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < all.keys.size(); ++i) {
    gui::Handle lb;
    if (key_lbs && i < key_lbs->size()) lb = (*key_lbs)[i];
    if (!lb) {
      lb = new_key_list(action_proc);
      gui::set(lb, "NAME", "target:" + all.keys[i]);
    }
    // An absent value is pushed as an empty text, so chosen holds exactly i values when list i is
    // filled.
    chosen.push_back(populate_target_dropdown(lb, chosen, all.rows).value_or(""));
    out.key_lists.push_back(lb);
  }
  if (!key_lbs)
    for (std::size_t i = 0; i < all.keys.size(); ++i)
      out.columns.push_back(gui::vbox({gui::label(all.keys[i]), out.key_lists[i]}));
  return out;
}

}  // namespace dashboard
