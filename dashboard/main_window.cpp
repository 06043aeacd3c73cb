#include "dashboard/main_window.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <system_error>
#include <utility>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "dashboard/grid_ops.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/dcommon.hpp"
#include "stores/identity.hpp"

namespace dashboard {

namespace {

std::function<void(const std::vector<std::string>&)>& start_override() {
  static std::function<void(const std::vector<std::string>&)> fn;
  return fn;
}

// A number attribute of a control; 0 when it holds none.
double number_of(gui::Handle h, const std::string& name) {
  const auto text = gui::get(h, name);
  if (!text) return 0;
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return 0;
  }
}

// A scroller over offsets 0..last, value the offset, a page of page
// columns or rows; only what changed is written.
void set_scroller(gui::Handle s, long last, long value, long page) {
  const auto put = [s](const char* name, long v) {
    const std::string text = std::to_string(v);
    if (gui::get(s, name) != text) gui::set(s, name, text);
  };
  put("MIN", 0);
  put("MAX", std::max(0L, last));
  put("STEP", 1);
  put("PAGESTEP", std::max(1L, page));
  put("VALUE", std::clamp(value, 0L, std::max(0L, last)));
}

// The first test row shown: the next Runs redraw keeps it within the rows.
void set_test_offset(int offset) {
  start_test_offset = std::max(0, offset);
  please_update_buttons = true;
  debug::print(6, "*start-test-offset* " + std::to_string(start_test_offset));
}

// Test rows moved by one turn of the wheel.
constexpr int wheel_rows = 3;

void on(gui::Handle h, const std::string& name, std::function<void(const gui::Event&)> fn) {
  gui::set_callback(h, name, [fn = std::move(fn)](gui::Handle, const gui::Event& e) {
    fn(e);
    return gui::DEFAULT;
  });
}

gui::Handle with(gui::Handle h, const std::vector<std::pair<std::string, std::string>>& attrs) {
  for (const auto& [n, v] : attrs) gui::set(h, n, v);
  return h;
}

// A filter text box under name; a change stores the text as typed.
gui::Handle filter_box(const std::string& name, const std::string& size) {
  const gui::Handle tb = with(gui::text(), {{"SIZE", size}, {"FONTSIZE", "10"}, {"VALUE", "%"}});
  gui::set(tb, "NAME", "filter:" + name);
  on(tb, "ACTION", [name](const gui::Event& e) {
    mark_for_update();
    update_search(name, e.text);
  });
  return tb;
}

// One toggle per name; switching it on adds the name to the set.
gui::Handle ignore_toggles(const std::vector<std::string>& names, std::set<std::string>& set) {
  std::vector<gui::Handle> toggles;
  for (const auto& name : names) {
    const gui::Handle t = gui::toggle(name);
    on(t, "ACTION", [name, &set](const gui::Event& e) {
      mark_for_update();
      if (e.state == 1)
        set.insert(name);
      else
        set.erase(name);
      set_bg_on_filter();
    });
    toggles.push_back(t);
  }
  return gui::hbox(toggles);
}

gui::Handle control_strip(gui::Handle& run_scroller_out) {
  const gui::Handle test_filter = filter_box("test-name", "120x15");
  const gui::Handle filter_frame = gui::frame(gui::hbox({test_filter}));
  gui::set(filter_frame, "TITLE", "filter test and items");

  const gui::Handle sort_list = with(gui::list(), {{"EXPAND", "HORIZONTAL"}, {"DROPDOWN", "YES"}});
  std::vector<std::string> words;
  for (const auto& [word, index] : tests_sort_type_index) words.emplace_back(word);
  std::optional<std::string> selected;
  if (tests_sort_reverse >= 0 && tests_sort_reverse < static_cast<int>(words.size()))
    selected = words[tests_sort_reverse];
  iuplistbox_fill_list(sort_list, words, selected);
  mark_for_update();
  on(sort_list, "ACTION", [](const gui::Event& e) {
    tests_sort_reverse = e.item - 1;
    mark_for_update();
  });

  const gui::Handle hide_empty = gui::button("HideEmpty");
  on(hide_empty, "ACTION", [hide_empty](const gui::Event&) {
    hide_empty_runs = !hide_empty_runs;
    gui::set(hide_empty, "TITLE", hide_empty_runs ? "+HideE" : "-HideE");
    mark_for_update();
  });
  const gui::Handle hide_tests = gui::button("HideTests");
  hide_not_hide_button = hide_tests;
  on(hide_tests, "ACTION", [hide_tests](const gui::Event&) {
    hide_not_hide = !hide_not_hide;
    gui::set(hide_tests, "TITLE", hide_not_hide ? "HideTests" : "NotHide");
    mark_for_update();
  });

  const gui::Handle quit = gui::button("Quit");
  on(quit, "ACTION", [](const gui::Event&) { exit_program(0); });
  const gui::Handle refresh = gui::button("Refresh");
  on(refresh, "ACTION", [](const gui::Event&) { mark_for_update(); });
  const gui::Handle collapse = gui::button("Collapse");
  on(collapse, "ACTION", [collapse](const gui::Event&) {
    if (gui::get(collapse, "TITLE").value_or("") == "Collapse") {
      for (const auto& name : all_item_test_names) collapsed.insert(name);
      gui::set(collapse, "TITLE", "Expand");
    } else {
      collapsed.clear();
      gui::set(collapse, "TITLE", "Collapse");
    }
    mark_for_update();
  });

  std::vector<std::string> statuses, states;
  for (const auto& [n, s] : common::std_statuses) statuses.emplace_back(s);
  for (const auto& [n, s] : common::std_states) states.emplace_back(s);

  const gui::Handle run_scroller = gui::valuator("HORIZONTAL");
  with(run_scroller, {{"EXPAND", "HORIZONTAL"}, {"NAME", "run-scroller"}});
  set_scroller(run_scroller, 0, 0, num_runs);
  on(run_scroller, "VALUECHANGED_CB", [run_scroller](const gui::Event&) {
    start_run_offset = std::max(0, static_cast<int>(std::lround(number_of(run_scroller, "VALUE"))));
    mark_for_update();
    debug::print(6, "*start-run-offset* " + std::to_string(start_run_offset) +
                        " maxruns: " + std::to_string(tot_run_count));
  });
  run_scroller_out = run_scroller;
  const gui::Handle status_frame =
      gui::frame(gui::vbox({ignore_toggles(statuses, status_ignore_hash),
                            ignore_toggles(states, state_ignore_hash), run_scroller}));
  gui::set(status_frame, "TITLE", "state/status filter");

  return gui::hbox(
      {gui::vbox({filter_frame, gui::vbox({gui::hbox({sort_list, hide_empty, hide_tests}),
                                           gui::hbox({quit, refresh, collapse})})}),
       status_frame});
}

gui::Handle test_scroller() {
  const gui::Handle s = gui::valuator("VERTICAL");
  with(s, {{"EXPAND", "VERTICAL"}, {"NAME", "test-scroller"}});
  set_scroller(s, 0, 0, num_tests);
  on(s, "VALUECHANGED_CB", [s](const gui::Event&) {
    set_test_offset(static_cast<int>(std::lround(number_of(s, "VALUE"))));
  });
  return s;
}

// A "WxH" attribute as its two numbers.
std::pair<int, int> size_of(gui::Handle h, const char* name) {
  const std::string v = gui::get(h, name).value_or("0x0");
  const auto x = v.find('x');
  try {
    return {std::stoi(v.substr(0, x)), std::stoi(v.substr(x + 1))};
  } catch (const std::exception&) {
    return {0, 0};
  }
}

// A test-name button of row r.
gui::Handle row_button(int r) {
  const gui::Handle b = with(gui::button(), {{"FLAT", "YES"},
                                             {"ALIGNMENT", "ALEFT"},
                                             {"SIZE", "x15"},
                                             {"EXPAND", "HORIZONTAL"},
                                             {"FONTSIZE", "10"}});
  gui::set(b, "NAME", "row:" + std::to_string(r));
  on(b, "ACTION", [r](const gui::Event&) {
    mark_for_update();
    toggle_hide(r);
  });
  return b;
}

// The header label of key k of run column c.
gui::Handle header_label(int c, int k) {
  const gui::Handle l =
      with(gui::label(), {{"SIZE", "60x15"}, {"FONTSIZE", "10"}, {"EXPAND", "HORIZONTAL"}});
  gui::set(l, "NAME", "header:" + std::to_string(c) + "," + std::to_string(k));
  return l;
}

// The cell of run column c and test row r, with the record the next
// redraw fills.
gui::Handle cell_button(int c, int r) {
  const std::string key = mkstr(c, r);
  const gui::Handle b =
      with(gui::button(), {{"SIZE", "60x15"}, {"EXPAND", "HORIZONTAL"}, {"FONTSIZE", "10"}});
  gui::set(b, "NAME", "cell:" + key);
  on(b, "ACTION", [c, r](const gui::Event&) { cell_click(c, r); });
  buttondat[key] = cell_record{0, "100 100 100", key, std::nullopt, std::nullopt};
  return b;
}

// The boxes the grid's rows and columns are built into: the test-name
// buttons' column, the row of header columns, the row of cell columns, and
// each run column's header box and cell box.
struct grid_boxes {
  gui::Handle row_box, header_row, cell_row;
  std::vector<gui::Handle> header_cols, cell_cols;
  int nkeys = 0;
};

// A run column c of rows cells: its header box and cell box, added to the
// grid's handles and boxes.
void add_column(grid_handles& g, grid_boxes& b, int c, int rows) {
  std::vector<gui::Handle> labels, cells;
  for (int k = 0; k < b.nkeys; ++k) labels.push_back(header_label(c, k));
  for (int r = 0; r < rows; ++r) cells.push_back(cell_button(c, r));
  g.run_headers.push_back(labels);
  g.run_cells.push_back(cells);
  b.header_cols.push_back(gui::vbox(labels));
  b.cell_cols.push_back(gui::vbox(cells));
}

// Builds the rows and run columns that a larger window has room for, up to
// rows and cols; those built stay.
void build_more(grid_handles& g, grid_boxes& b, int rows, int cols) {
  const int built_rows = static_cast<int>(g.row_controls.size());
  for (int r = built_rows; r < rows; ++r) {
    g.row_controls.push_back(row_button(r));
    gui::append(b.row_box, g.row_controls.back());
    for (std::size_t c = 0; c < g.run_cells.size(); ++c) {
      g.run_cells[c].push_back(cell_button(static_cast<int>(c), r));
      gui::append(b.cell_cols[c], g.run_cells[c].back());
    }
  }
  g.row_names.resize(g.row_controls.size());
  const int all_rows = static_cast<int>(g.row_controls.size());
  for (int c = static_cast<int>(g.run_cells.size()); c < cols; ++c) {
    add_column(g, b, c, all_rows);
    gui::append(b.header_row, b.header_cols.back());
    gui::append(b.cell_row, b.cell_cols.back());
  }
}

// The rows and columns of the grid that fit in the Runs tab's place, at
// least 3 rows and one column (or those shown when fewer): what no longer
// fits is hidden, and rows and columns are shown, or built, where the
// window has room for more. The next pass fills them.
void fit_grid(grid_boxes& b, gui::Handle runs_tab, gui::Handle grid) {
  if (!uidat || uidat->row_controls.empty() || uidat->run_cells.empty()) return;
  grid_handles& g = *uidat;
  const auto shown_now = [](const std::vector<gui::Handle>& hs) {
    return static_cast<int>(std::count_if(hs.begin(), hs.end(), [](gui::Handle h) {
      return gui::get(h, "VISIBLE").value_or("YES") != "NO";
    }));
  };
  const int rows_now = shown_now(g.row_controls);
  std::vector<gui::Handle> firsts;
  for (const auto& col : g.run_cells) firsts.push_back(col[0]);
  const int cols_now = shown_now(firsts);
  const gui::Rect place = gui::geometry(runs_tab);
  // The height the whole tab needs; the width the grid needs (the control
  // strip below may be wider).
  const int need_h = size_of(runs_tab, "NATURALSIZE").second;
  const int need_w = size_of(grid, "NATURALSIZE").first;
  const auto [cell_w, cell_h] = size_of(g.run_cells[0][0], "NATURALSIZE");
  if (cell_w <= 0 || cell_h <= 0) return;
  const auto fits = [](int now, int room, int pitch, int least) {
    const int more = room >= 0 ? room / pitch : -((-room + pitch - 1) / pitch);
    return std::max(now + more, std::min(least, now));
  };
  const int rows = fits(rows_now, place.h - need_h, cell_h, 3);
  const int cols = fits(cols_now, place.w - need_w, cell_w, 1);
  if (rows == rows_now && cols == cols_now) return;
  build_more(g, b, rows, cols);
  const auto show = [](gui::Handle h, bool on) {
    const std::string v = on ? "YES" : "NO";
    if (gui::get(h, "VISIBLE").value_or("YES") != v) gui::set(h, "VISIBLE", v);
  };
  const int built_rows = static_cast<int>(g.row_controls.size());
  const int built_cols = static_cast<int>(g.run_cells.size());
  for (int r = 0; r < built_rows; ++r) show(g.row_controls[r], r < rows);
  for (int c = 0; c < built_cols; ++c) {
    for (const gui::Handle h : g.run_headers[c]) show(h, c < cols);
    for (int r = 0; r < built_rows; ++r) show(g.run_cells[c][r], c < cols && r < rows);
  }
  num_tests = rows;
  num_runs = cols;
  please_update_buttons = true;
}

}  // namespace

void sync_scrollers(grid_handles& ui) {
  if (ui.test_scroller) {
    const long rows = static_cast<long>(test_row_total);
    set_scroller(ui.test_scroller, rows - num_tests, start_test_offset, num_tests);
  }
  if (ui.run_scroller) {
    const long last = static_cast<long>(tot_run_count) - num_runs;
    if (start_run_offset > std::max(0L, last)) {
      // Runs went away: the last page of them is shown on the next pass.
      start_run_offset = static_cast<int>(std::max(0L, last));
      mark_for_update();
    }
    set_scroller(ui.run_scroller, last, start_run_offset, num_runs);
  }
}

tab_builders& main_tabs() {
  static tab_builders builders;
  return builders;
}

void start_test_window(const std::vector<std::string>& args) {
  if (start_override()) {
    start_override()(args);
    return;
  }
  common::SpawnRequest req;
  req.argv = args;
  req.in = common::Stream::null;
  req.new_session = true;
  try {
    common::run_in_background(req);
  } catch (const std::system_error& e) {
    std::cerr << "ERROR: cannot start " << (args.empty() ? std::string() : args[0]) << ": "
              << e.what() << std::endl;
  }
}

void set_start_test_window(std::function<void(const std::vector<std::string>&)> fn) {
  start_override() = std::move(fn);
}

void cell_click(int c, int r) {
  const auto it = buttondat.find(mkstr(c, r));
  if (it == buttondat.end() || !it->second.test) return;
  const db::test& test = *it->second.test;
  if (test.id == -1 || test.run_id == -1) return;
  start_test_window(
      {program_path, "-test", std::to_string(test.run_id) + "," + std::to_string(test.id)});
}

grid_handles make_dashboard_buttons(db::dbstruct& db, int nruns, int ntests,
                                    const std::vector<std::string>& keynames,
                                    const zelvar::area& area) {
  if (hooks.make_dashboard_buttons)
    return hooks.make_dashboard_buttons(db, nruns, ntests, keynames, area);
  const std::string area_path = area.path;
  const int nkeys = static_cast<int>(keynames.size());
  grid_handles g;
  g.row_names.assign(ntests, std::string());

  const gui::Handle strip = control_strip(g.run_scroller);

  // The left column: the key filters, then the test scroller beside the
  // test-name buttons.
  std::vector<gui::Handle> filter_rows;
  for (const auto& name : keynames) {
    const gui::Handle l =
        with(gui::label(name), {{"SIZE", "x15"}, {"FONTSIZE", "10"}, {"EXPAND", "HORIZONTAL"}});
    const gui::Handle tb = filter_box(name, "x15");
    gui::set(tb, "EXPAND", "HORIZONTAL");
    filter_rows.push_back(with(gui::hbox({l, tb}), {{"EXPAND", "HORIZONTAL"}}));
  }
  auto boxes = std::make_shared<grid_boxes>();
  boxes->nkeys = nkeys;
  for (int r = 0; r < ntests; ++r) g.row_controls.push_back(row_button(r));
  boxes->row_box = gui::vbox(g.row_controls);
  const gui::Handle left =
      gui::vbox({gui::hbox({gui::label(), gui::vbox(filter_rows)}),
                 with(gui::hbox({g.test_scroller = test_scroller(), boxes->row_box}),
                      {{"EXPAND", "HORIZONTAL"}})});

  for (int c = 0; c < nruns; ++c) add_column(g, *boxes, c, ntests);
  boxes->header_row = gui::hbox(boxes->header_cols);
  boxes->cell_row = gui::hbox(boxes->cell_cols);

  // The user as seen at start-up; the login name when USER was not set.
  const std::string title =
      "Zelvar dashboard " + common::user.get().value_or(stores::login_name()) + ":" + area_path;
  const gui::Handle menu = dcommon::main_menu(dboard::data{});

  const gui::Handle grid = gui::hbox({left, gui::vbox({boxes->header_row, boxes->cell_row})});
  // The wheel over the grid moves the rows, as over any scrolled list.
  on(grid, "WHEEL_CB", [](const gui::Event& e) {
    const int notches = static_cast<int>(std::lround(e.delta));
    if (notches == 0) return;
    set_test_offset(start_test_offset - notches * wheel_rows);
  });
  gui::set(grid, "NAME", "grid");
  // The tab fills its page, so that its place tells how much room the grid has.
  const gui::Handle runs_tab = with(gui::vbox({grid, strip}), {{"EXPAND", "YES"}});

  tab_builders& b = main_tabs();
  const gui::Handle summary_tab = b.summary ? b.summary(db, area) : gui::vbox({});
  const gui::Handle one_run_tab = b.one_run ? b.one_run(db) : gui::vbox({});
  const gui::Handle control_tab = b.run_controls ? b.run_controls() : gui::vbox({});
  const gui::Handle tabs = gui::tabs({summary_tab, runs_tab, one_run_tab, control_tab});
  with(tabs, {{"TABTITLE0", "Summary"},
              {"TABTITLE1", "Runs"},
              {"TABTITLE2", "Run Summary"},
              {"TABTITLE3", "Run Control"},
              {"BGCOLOR", "190 190 190"},
              {"NAME", "tabs"}});
  gui::set_callback(tabs, "TABCHANGEPOS_CB", [](gui::Handle, const gui::Event& e) {
    please_update_buttons = true;
    current_tab_number = e.pos;
    return gui::DEFAULT;
  });
  hide_not_hide_tabs = tabs;

  const gui::Handle dlg = gui::dialog(tabs);
  gui::set(dlg, "TITLE", title);
  gui::set(dlg, "MENU", gui::to_text(menu));
  // Resizable down to a sensible size; the grid shows the rows and columns
  // that fit.
  if (ntests > 0 && nruns > 0) {
    gui::set_callback(dlg, "RESIZE_CB", [boxes, runs_tab, grid](gui::Handle, const gui::Event&) {
      fit_grid(*boxes, runs_tab, grid);
      return gui::DEFAULT;
    });
  }
  gui::set(dlg, "MINSIZE", "640x480");
  gui::show(dlg);
  return g;
}

}  // namespace dashboard
