/*
 * Brings the grid's controls in line with the loaded runs. update_buttons asks grid_layout for the
 * columns, has update_labels write the row names, then fills each column's header labels and
 * cells. A cell's test is found by its row name, and cell_title and the colour lookup turn its
 * state and status into what is shown. The records in buttondat keep what each cell last showed
 * and which run and test it stands for.
 */
#include "dashboard/grid_draw.hpp"

#include <array>
#include <string_view>

#include "dashboard/grid_ops.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/gutils.hpp"

namespace dashboard {

namespace {

constexpr std::array<std::string_view, 7> shown_statuses{
    "ZERO_ITEMS", "BLOCKED",     "PREQ_FAIL",  "PREQ_DISCARDED",
    "TIMED_OUT",  "KEEP_TRYING", "TEN_STRIKES"};

// Stands in for the test of a cell that has none, with -1 as both ids. Being static, it can be
// returned by reference.
const db::test& empty_test() {
  static const db::test t = [] {
    db::test e;
    e.id = -1;
    e.run_id = -1;
    return e;
  }();
  return t;
}

std::string value_text(const std::optional<zv::Value>& v) {
  if (!v || v->is_false()) return "";
  if (v->is_text()) return v->as_text();
  if (v->is_integer()) return std::to_string(v->as_integer());
  return "";
}

}  // namespace

std::string cell_title(const std::string& state, const std::string& status) {
  // A finished test shows its result, so "COMPLETED" with "PASS" gives "PASS". "NOT_STARTED" with
  // "BLOCKED" gives "BLOCKED", but with an unlisted status it stays "NOT_STARTED".
  if (state == "COMPLETED" || state == "ARCHIVED") return status;
  if (state == "NOT_STARTED") {
    for (const auto s : shown_statuses)
      if (status == s) return status;
  }
  return state;
}

void update_labels(grid_handles& ui) {
  const std::size_t rows = ui.row_controls.size();
  if (ui.row_names.size() < rows) ui.row_names.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    static const std::string none;
    const std::string& value = i < alltestnamelst.size() ? alltestnamelst[i] : none;
    const gui::Handle control = ui.row_controls[i];
    if (gui::get(control, "TITLE").value_or("") != value) {
      ui.row_names[i] = value;
      const auto open = value.find('(');
      if (open == std::string::npos) {
        gui::set(control, "TITLE", value);
      } else {
        // "build(linux)" is shown as "  linux", while row_names keeps the full name. Without a ")"
        // the text runs to the end.
        const auto close = value.find(')', open + 1);
        gui::set(control, "TITLE",
                 "  " + value.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                          : close - open - 1));
      }
    }
    gui::set(control, "FGCOLOR", collapsed.count(value) ? "0 112 112" : "0 0 0");
  }
}

void update_buttons(grid_handles& ui, int numruns, int /*numtests*/) {
  // This has to come first: it sets alltestnamelst, which update_labels and the cell loop below
  // read.
  const std::vector<run_ptr> columns = grid_layout(numruns);
  update_labels(ui);
  static const std::vector<std::string> no_header;
  const std::vector<std::string>& hdr = header ? *header : no_header;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const run_record* run = columns[c];
    std::optional<int> run_id;
    std::string runname;
    std::vector<std::string> keylist;
    std::unordered_map<std::string, std::size_t> by_name;
    if (run) {
      const auto id = db::get_value_by_header(run->run, hdr, "id");
      if (id && id->is_integer()) run_id = static_cast<int>(id->as_integer());
      runname = value_text(db::get_value_by_header(run->run, hdr, "runname"));
      if (run->unreadable) runname += " (unreadable)";
      by_name = index_by_name(*run);
      keylist = run->key_vals;
    } else {
      // An empty column gets one blank per key, and a blank run name is added below, so labels of
      // an earlier run are cleared.
      keylist.assign(keys.size(), "");
    }
    keylist.push_back(runname);
    std::string run_key;
    for (std::size_t k = 0; k < keylist.size(); ++k) {
      if (k) run_key += '\n';
      run_key += keylist[k];
    }
    if (c < ui.run_headers.size()) {
      const auto& labels = ui.run_headers[c];
      for (std::size_t k = 0; k < keylist.size() && k < labels.size(); ++k)
        if (gui::get(labels[k], "TITLE").value_or("") != keylist[k])
          gui::set(labels[k], "TITLE", keylist[k]);
    }
    for (std::size_t r = 0; r < alltestnamelst.size(); ++r) {
      const auto it = buttondat.find(mkstr(static_cast<int>(c), static_cast<int>(r)));
      if (it == buttondat.end()) continue;
      if (c >= ui.run_cells.size() || r >= ui.run_cells[c].size()) continue;
      // An empty column yields by_name.end(), so the next line takes empty_test() and does not
      // touch the null run. Padding rows with an empty name normally end there too.
      const auto found = run ? by_name.find(alltestnamelst[r]) : by_name.end();
      const db::test& test = found != by_name.end() ? run->tests[found->second] : empty_test();
      std::string title = cell_title(test.state, test.status);
      std::string color = gutils::get_color_for_state_status(test.state, test.status).first;
      cell_record& rec = it->second;
      const gui::Handle control = ui.run_cells[c][r];
      // The comparison is with the record, not the control, so the record must be updated after
      // these two checks and match what was set.
      if (color != rec.color) gui::set(control, "BGCOLOR", color);
      if (title != rec.title) gui::set(control, "TITLE", title);
      rec.run_id = run_id;
      rec.color = std::move(color);
      rec.title = std::move(title);
      rec.test = test;
      rec.run_key = run_key;
    }
  }
}

}  // namespace dashboard
