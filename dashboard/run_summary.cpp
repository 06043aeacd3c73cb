/*
 * Shows the runs as a tree and the tests of the selected run as a matrix, with test names as
 * columns and item paths as lines. run_summary_update queries both, adds new runs to the tree
 * through record_runs, and refills the matrix along with the map from cells to test ids. Selecting
 * a node turns its path into a run id by way of data.path_run_ids, stores it as the current run
 * and updates again; clicking a cell looks its test up in the map and opens a test window. one_run
 * wires these together around one shared view.
 */
#include "dashboard/run_summary.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "common/utils.hpp"
#include "dashboard/grid_data.hpp"
#include "dashboard/main_window.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/dcommon.hpp"
#include "dashboard/panels/gutils.hpp"
#include "dashboard/panels/run_files.hpp"
#include "dashboard/panels/tree.hpp"
#include "dashboard/state.hpp"
#include "db/runlist.hpp"
#include "db/test_queries.hpp"

namespace dashboard {

namespace {

std::string text_of(const zv::Value& v) {
  return v.is_text() || v.is_symbol() ? v.as_string() : v.display();
}

std::string cell_key(int line, int column) {
  return std::to_string(line) + ":" + std::to_string(column);
}

std::string current(gui::Handle m, const std::string& key) { return gui::get(m, key).value_or(""); }

// An empty index still counts as 1, so the matrix keeps a column when there are no tests.
int largest(const common::SparseIndex& index) {
  if (index.empty()) return 1;
  zv::ValueList numbers;
  for (const auto& e : index) numbers.emplace_back(e.second);
  return static_cast<int>(common::max(numbers).as_integer());
}

int number_in(const common::SparseIndex& index, const zv::Value& key) {
  for (const auto& e : index)
    if (e.first == key) return e.second;
  return 0;
}

// The runs of the result by id, oldest event first.
std::vector<std::pair<int, const zv::ValueList*>> runs_oldest_first(const db::header_rows& runs) {
  std::map<int, const zv::ValueList*> by_id;
  for (const auto& row : runs.rows) {
    const auto id = db::get_value_by_header(row, runs.header, "id");
    if (id && id->is_integer()) by_id[static_cast<int>(id->as_integer())] = &row;
  }
  std::vector<std::pair<int, const zv::ValueList*>> out(by_id.begin(), by_id.end());
  const auto time_of = [&](const zv::ValueList* row) {
    const auto t = db::get_value_by_header(*row, runs.header, "event_time");
    return t && t->is_number() ? t->as_real() : 0.0;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    return time_of(a.second) < time_of(b.second);
  });
  return out;
}

// Records the runs not seen yet and adds their nodes. A recorded path whose
// run is no longer listed moves to the listed run of that path (the newest,
// as the runs come oldest first), so a run made again after a removal can be
// reached; the tree keeps its nodes.
void record_runs(gui::Handle tree, const db::header_rows& runs) {
  const auto ordered = runs_oldest_first(runs);
  std::set<int> live;
  for (const auto& r : ordered) live.insert(r.first);
  std::set<std::vector<std::string>> moved;
  // Say a path is recorded for run 3, which is gone, while runs 5 and 8 now have it. Run 5 takes
  // the path because 3 is not live, and 8 then takes it because the path is in moved. Had 3 still
  // been listed, neither would have.
  for (const auto& [run_id, row] : ordered) {
    std::vector<std::string> path;
    for (const auto& key : keys) {
      const auto v = db::get_value_by_header(*row, runs.header, key);
      path.push_back(v ? text_of(*v) : std::string());
    }
    const auto name = db::get_value_by_header(*row, runs.header, "runname");
    path.push_back(name ? text_of(*name) : std::string());
    const auto found = data.path_run_ids.find(path);
    if (found == data.path_run_ids.end()) {
      data.run_keys[run_id] = path;
      tree::add_node(tree, "Runs", path, "run-id: " + std::to_string(run_id));
      data.path_run_ids[path] = run_id;
    } else if (found->second != run_id && (!live.count(found->second) || moved.count(path))) {
      // run_keys and path_run_ids mirror each other, so the old id leaves one map as the new id
      // enters both.
      data.run_keys.erase(found->second);
      data.run_keys[run_id] = path;
      found->second = run_id;
      moved.insert(path);
    }
  }
}

std::optional<double> number_of(const zv::Value& v) {
  if (!v.is_text()) return std::nullopt;
  const auto n = common::text_to_number(v.as_text());
  if (!n) return std::nullopt;
  return n->as_real();
}

}  // namespace

// Orders the tests by their element 2, the item path: two numbers by value, so 9 comes before 10,
// and other pairs by their text. Each test must have at least three elements.
void sort_by_item_path(zv::ValueList& tests) {
  // The mixed order is not transitive ("10" < "1a" < "9" < "10"); a stable
  // sort stays within the range whatever a strict less-than answers.
  std::vector<std::pair<std::optional<double>, zv::Value>> keyed;
  keyed.reserve(tests.size());
  // number_of reads t[2] before t is emptied: std::move is only a cast here, and the move itself
  // happens inside emplace_back.
  for (auto& t : tests) keyed.emplace_back(number_of(t[2]), std::move(t));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first < *b.first;
    return text_of(a.second[2]) < text_of(b.second[2]);
  });
  // Such a cycle can leave two numbers out of order (a text between them
  // compares either way). The places of the numbers then take the numbers
  // in order of value, ties as they came.
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < keyed.size(); ++i)
    if (keyed[i].first) places.push_back(i);
  std::vector<std::pair<std::optional<double>, zv::Value>> numbers;
  numbers.reserve(places.size());
  for (std::size_t i : places) numbers.push_back(std::move(keyed[i]));
  std::stable_sort(numbers.begin(), numbers.end(),
                   [](const auto& a, const auto& b) { return *a.first < *b.first; });
  // For example, 10, 1a, 9 can come out of the first sort unchanged. The numbers hold places 0 and
  // 2, so they are put back as 9, 1a, 10 and the text keeps its place.
  for (std::size_t k = 0; k < places.size(); ++k) keyed[places[k]] = std::move(numbers[k]);
  for (std::size_t i = 0; i < tests.size(); ++i) tests[i] = std::move(keyed[i].second);
}

// The path comes without the tree's top title. An empty one stands for the top node, and a partial
// one, from a node above the runs, is not in the map; both give nothing.
std::optional<int> tree_path_to_run_id(const std::vector<std::string>& path) {
  if (path.empty()) return std::nullopt;
  const auto found = data.path_run_ids.find(path);
  if (found == data.path_run_ids.end()) return std::nullopt;
  return found->second;
}

void run_summary_update(run_summary_view& v) {
  const db::header_rows runs =
      db::get_runs_by_patt(*v.db, area_dat, keys, "%", std::nullopt, false, false);
  const std::optional<int> run_id = data.curr_run_id;
  const auto patt = searchpatts.find("test-name");
  const std::string testpatt = patt == searchpatts.end() ? "%/%" : patt->second;
  const std::vector<std::string> states(state_ignore_hash.begin(), state_ignore_hash.end());
  const std::vector<std::string> statuses(status_ignore_hash.begin(), status_ignore_hash.end());
  // A run whose file cannot be read shows no tests.
  zv::ValueList tests;
  if (!run_id || !run_file_unreadable(*run_id)) {
    try {
      tests = db::get_tests_for_run(*v.db, area_dat, run_id ? zv::Value(*run_id) : zv::Value(false),
                                    testpatt, states, statuses, false, false, hide_not_hide, false,
                                    false, "id,testname,item_path,state,status");
    } catch (const std::exception& e) {
      // Without a selected run there is none to mark as unreadable, so the error goes on to the
      // caller.
      if (!run_id) throw;
      note_unreadable_run_file(*run_id, e);
    }
  }
  std::erase_if(tests, [](const zv::Value& t) {
    return t.is_vector() && t.size() > 1 && t[1].is_text() && is_placeholder(t[1].as_text());
  });
  sort_by_item_path(tests);
  const zv::ValueList entries = dcommon::minimize_test_data(tests);
  std::vector<common::SparseEntry> sparse;
  sparse.reserve(entries.size());
  // Each entry is test name, item path and the details (id, state, status); the first gives the
  // column and the second the line.
  for (const auto& e : entries) sparse.push_back({e[0], e[1], e[2]});
  const auto [column_index, line_index] = common::sparse_list_generate_index(sparse);
  const int line_count = largest(line_index);
  const int column_count = largest(column_index);
  // Keeps the matrix filled out when tests are few: a num_tests of 40 gives at least 25 lines, and
  // one of 10 gives 3.
  const int min_lines = std::max(num_tests - 15, 3);
  bool changed = false;

  record_runs(v.tree, runs);

  // Clearing comes before the new size and the new contents, so nothing of the previous run shows
  // through. The comparisons below therefore see emptied cells, and only texts that differ from
  // those count as changes.
  gui::set(v.matrix, "CLEARVALUE", "ALL");
  gui::set(v.matrix, "CLEARATTRIB", "CONTENTS");
  gui::set(v.matrix, "RESIZEMATRIX", "YES");
  gui::set(v.matrix, "NUMCOL", std::to_string(column_count));
  gui::set(v.matrix, "NUMLIN", std::to_string(std::max(line_count, min_lines)));
  // A cell keeps no test of an earlier run: a click on it must open nothing.
  v.cells.clear();

  for (const auto& [item_path, n] : line_index) {
    const std::string key = cell_key(n, 0);
    const std::string title = text_of(item_path);
    if (current(v.matrix, key) != title) {
      changed = true;
      gui::set(v.matrix, key, title);
    }
  }
  for (const auto& e : entries) {
    const zv::Value& info = e[2];
    const auto [color, label] =
        gutils::get_color_for_state_status(text_of(info[1]), text_of(info[2]));
    const std::string key = cell_key(number_in(line_index, e[1]), number_in(column_index, e[0]));
    // Only a cell recorded here reacts to a click; one without an integer id stays inert.
    if (info[0].is_integer()) v.cells[key] = info[0].as_integer();
    if (current(v.matrix, key) != label) {
      changed = true;
      gui::set(v.matrix, key, label);
      gui::set(v.matrix, "BGCOLOR" + key, color);
    }
  }
  for (const auto& [test_name, n] : column_index) {
    const std::string key = cell_key(0, n);
    const std::string title = text_of(test_name);
    if (current(v.matrix, key) != title) {
      changed = true;
      gui::set(v.matrix, key, title);
      gui::set(v.matrix, "FITTOTEXT", "C" + std::to_string(n));
    }
  }
  if (changed) gui::set(v.matrix, "REDRAW", "ALL");
}

void run_summary_select(run_summary_view& v, int node_id) {
  std::vector<std::string> path = tree::node_to_path(v.tree, node_id);
  if (path.empty()) return;
  // Drops the top title "Runs", which record_runs passes to add_node separately and leaves out of
  // the recorded paths.
  path.erase(path.begin());
  const auto run_id = tree_path_to_run_id(path);
  if (!run_id) return;
  // Stored before the update, which reads the current run from data.
  dboard::data_set_curr_run_id(data, run_id);
  if (update_run_summary_tab) update_run_summary_tab();
}

void run_summary_click(const run_summary_view& v, int line, int column) {
  if (line <= 0 || column <= 0 || !data.curr_run_id) return;
  const auto found = v.cells.find(cell_key(line, column));
  if (found == v.cells.end()) return;
  // The window gets run id and test id as one argument: run 12 and test 345 give 12,345.
  start_test_window({program_path, "-test",
                     std::to_string(*data.curr_run_id) + "," + std::to_string(found->second)});
}

gui::Handle one_run(db::dbstruct& db) {
  auto view = std::make_shared<run_summary_view>();
  // Only the address is kept, so db must outlive the tab's callbacks and update_run_summary_tab,
  // which share the view.
  view->db = &db;
  view->tree = gui::tree();
  gui::set(view->tree, "VALUE", "0");
  gui::set(view->tree, "NAME", "Runs");
  gui::set(view->tree, "EXPAND", "YES");
  gui::set(view->tree, "ADDEXPANDED", "NO");
  gui::set_callback(view->tree, "SELECTION_CB", [view](gui::Handle, const gui::Event& ev) {
    run_summary_select(*view, ev.id);
    return gui::DEFAULT;
  });
  view->matrix = gui::matrix();
  gui::set(view->matrix, "EXPAND", "YES");
  gui::set(view->matrix, "NAME", "run-matrix");
  gui::set_callback(view->matrix, "CLICK_CB", [view](gui::Handle, const gui::Event& ev) {
    run_summary_click(*view, ev.line, ev.column);
    return gui::DEFAULT;
  });
  update_run_summary_tab = [view] { run_summary_update(*view); };
  dboard::data_set_runs_tree(data, view->tree);
  return gui::split(view->tree, view->matrix);
}

}  // namespace dashboard
