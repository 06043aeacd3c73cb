/*
 * Loads runs with their tests from the local database and works out the columns and row names of a
 * repaint. update_rundat fills allruns, allruns_by_id and header, unless a hook takes over.
 * grid_layout then takes pointers into allruns, gathers the test names of those columns and passes
 * them through collapse_rows, which splits them with run_item_name_to_vectors and groups them with
 * bubble_up. One page of the result lands in alltestnamelst. After a load, grid_layout must run
 * again before the columns are used.
 */
#include "dashboard/grid_data.hpp"

#include <algorithm>
#include <deque>
#include <regex>
#include <unordered_set>

#include "common/debug.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/run_files.hpp"
#include "db/runkeys.hpp"
#include "db/test_queries.hpp"

namespace dashboard {

namespace {

// all_item_test_names as a set, for the membership test; rebuilt when the
// list was reset.
std::unordered_set<std::string>& item_test_names_set() {
  static std::unordered_set<std::string> set;
  if (set.size() != all_item_test_names.size())
    set = std::unordered_set<std::string>(all_item_test_names.begin(), all_item_test_names.end());
  return set;
}

}  // namespace

std::unordered_map<std::string, std::size_t> index_by_name(const run_record& run) {
  std::unordered_map<std::string, std::size_t> out;
  out.reserve(run.tests.size());
  // full_test_name also builds the row names in grid_layout, so lookups match by plain string
  // equality. For a repeated name, try_emplace keeps the earlier index.
  for (std::size_t i = 0; i < run.tests.size(); ++i)
    out.try_emplace(full_test_name(run.tests[i].testname, run.tests[i].item_path), i);
  return out;
}

std::string full_test_name(const std::string& testname, const std::string& item_path) {
  return item_path.empty() ? testname : testname + "(" + item_path + ")";
}

int update_rundat(const std::string& runnamepatt, int numruns, const std::string& testnamepatt,
                  const key_patterns& keypatts) {
  // A set hook replaces the whole load and nothing below runs. Without one, dbstruct_local must be
  // set, as it is dereferenced next.
  if (hooks.update_rundat) return hooks.update_rundat(runnamepatt, numruns, testnamepatt, keypatts);
  db::dbstruct& local = *dbstruct_local;
  const std::vector<db::key_pattern> patts(keypatts.begin(), keypatts.end());
  const db::header_rows runs =
      db::get_runs(local, area_dat, runnamepatt, numruns, start_run_offset, patts);
  const std::vector<std::string>& hdr = db::get_header(runs);

  const std::vector<std::string> states(state_ignore_hash.begin(), state_ignore_hash.end());
  const std::vector<std::string> statuses(status_ignore_hash.begin(), status_ignore_hash.end());
  const sort_option sort = get_curr_sort();
  const zv::Value column = zv::Value::symbol(sort.column);
  const zv::Value direction(sort.direction);
  const zv::Value testpatt(testnamepatt);

  std::size_t maxtests = 0;
  std::vector<run_record> result;
  for (const zv::ValueList& row : db::get_rows(runs)) {
    // A row that yields no id gives false here, which leaves id empty. A failing test query is
    // then rethrown, as there is no run number to mark; allruns and header keep their old
    // contents, being assigned after the loop.
    const zv::Value run_id = db::get_value_by_header(row, hdr, "id").value_or(false);
    run_record rec;
    rec.run = row;
    // A run whose file cannot be read is a column marked so; the others
    // show as usual.
    const std::optional<int> id = run_id.is_integer()
                                      ? std::optional<int>(static_cast<int>(run_id.as_integer()))
                                      : std::nullopt;
    rec.unreadable = id && run_file_unreadable(*id);
    zv::ValueList tests;
    if (!rec.unreadable) {
      try {
        tests =
            db::get_tests_for_run(local, area_dat, run_id, testpatt, states, statuses, false, false,
                                  hide_not_hide, column, direction, zv::Value::symbol("shortlist"));
      } catch (const std::exception& e) {
        if (!id) throw;
        note_unreadable_run_file(*id, e);
        rec.unreadable = true;
      }
    }
    rec.tests.reserve(tests.size());
    for (const zv::Value& t : tests) {
      db::test test = db::test::from_value(t);
      // Placeholder rows are dropped before the count and the empty-run check, so a run holding
      // nothing else counts as empty.
      if (!is_placeholder(test.testname)) rec.tests.push_back(std::move(test));
    }
    // A missing key value becomes "" instead of being skipped, so later values keep the positions
    // by which update_buttons matches them to header labels.
    if (run_id.is_integer())
      for (const auto& v : db::get_key_vals(local, area_dat, static_cast<int>(run_id.as_integer())))
        rec.key_vals.push_back(v.value_or(""));
    maxtests = std::max(maxtests, rec.tests.size());
    if (!hide_empty_runs || !rec.tests.empty()) {
      if (run_id.is_integer()) allruns_by_id[static_cast<int>(run_id.as_integer())] = rec;
      result.push_back(std::move(rec));
    }
  }
  // The query gives the runs oldest first; the grid wants the newest first.
  std::reverse(result.begin(), result.end());
  allruns = std::move(result);
  header = hdr;
  debug::print_info(6, "*allruns* has ", allruns.size(), " runs");
  return static_cast<int>(maxtests);
}

std::vector<run_ptr> grid_layout(int numruns) {
  const std::size_t n = numruns > 0 ? static_cast<std::size_t>(numruns) : 0;
  std::vector<run_ptr> columns;
  // Takes the last n entries of allruns and pads with nullptr. With n = 4, six runs give entries 2
  // to 5; two runs give entries 0 and 1 and two empty columns.
  const std::size_t first = allruns.size() > n ? allruns.size() - n : 0;
  for (std::size_t i = first; i < allruns.size(); ++i) columns.push_back(&allruns[i]);
  columns.resize(std::max(columns.size(), n), nullptr);

  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const run_ptr run : columns) {
    if (!run) continue;
    if (hide_empty_runs && run->tests.empty()) continue;
    for (const db::test& t : run->tests) {
      std::string name = full_test_name(t.testname, t.item_path);
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  std::vector<std::string> rows = collapse_rows(names);

  // The offset stays within the rows the filters give now: the last page
  // shows the last row, and a filter with fewer rows starts at the first.
  const std::size_t wanted = num_tests > 0 ? static_cast<std::size_t>(num_tests) : 0;
  // With 30 rows and 20 wanted the last offset is 10, so a start_test_offset of 15 becomes 10 and
  // a negative one 0. This bound also keeps the iterator taken from rows below in range.
  const std::size_t last_offset = rows.size() > wanted ? rows.size() - wanted : 0;
  start_test_offset = static_cast<int>(std::min(
      start_test_offset > 0 ? static_cast<std::size_t>(start_test_offset) : 0, last_offset));
  test_row_total = rows.size();
  std::vector<std::string> shown(std::make_move_iterator(rows.begin() + start_test_offset),
                                 std::make_move_iterator(rows.end()));
  shown.resize(wanted);
  alltestnamelst = std::move(shown);
  return columns;
}

std::vector<std::string> collapse_rows(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (std::regex_match(name, blank_line_rx)) continue;
    const std::string tname = name.substr(0, name.find('('));
    // With "build" in collapsed, "build(linux)" is dropped but "build" itself stays, so the folded
    // test still has its row.
    if (name == tname || !collapsed.count(tname)) kept.push_back(name);
  }
  std::vector<std::string> out;
  for (const auto& [test, item] : bubble_up(run_item_name_to_vectors(kept), priority::itempath))
    out.push_back(full_test_name(test, item));
  return out;
}

std::vector<name_vector> run_item_name_to_vectors(const std::vector<std::string>& names) {
  std::vector<name_vector> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (from <= name.size() && pieces.size() < 2) {
      // "build(linux/x86)" gives "build" and "linux/x86)", and the cut at ")" below leaves
      // "linux/x86". Without a further "(", at is the name's length and from steps past it, ending
      // the loop.
      const std::size_t at = std::min(name.find('(', from), name.size());
      if (at > from) pieces.push_back(name.substr(from, at - from));
      from = at + 1;
    }
    name_vector v;
    if (!pieces.empty()) v.first = pieces[0];
    if (pieces.size() > 1) v.second = pieces[1].substr(0, pieces[1].find(')'));
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> get_itemized_tests(const std::vector<name_vector>& vectors) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& [test, item] : vectors)
    if (!item.empty() && seen.insert(test).second) out.push_back(test);
  return out;
}

std::vector<name_vector> bubble_up(const std::vector<name_vector>& vectors, priority p) {
  if (vectors.empty()) return {};
  const std::vector<std::string> itemized_list = get_itemized_tests(vectors);
  const std::unordered_set<std::string> itemized(itemized_list.begin(), itemized_list.end());
  std::vector<std::string> order;
  std::unordered_set<std::string> in_order;
  std::unordered_map<std::string, std::deque<name_vector>> groups;
  for (const name_vector& v : vectors) {
    const auto& [test, item] = v;
    // Decides where a test's group goes. An itemized test is placed at its first item row under
    // itempath and at its own row under testname; a test without items is placed at its first row.
    // For a, b, a(x) the order is b, a under itempath and a, b under testname.
    if (!in_order.count(test) &&
        ((p == priority::itempath && !item.empty()) || (p == priority::testname && item.empty()) ||
         !itemized.count(test))) {
      order.push_back(test);
      in_order.insert(test);
    }
    auto& group = groups[test];
    // Inserting at the front puts the test's own row above its items even when it comes later in
    // the input; items keep their input order.
    if (item.empty())
      group.push_front(v);
    else
      group.push_back(v);
  }
  std::vector<name_vector> out;
  out.reserve(vectors.size());
  auto& known = item_test_names_set();
  for (const std::string& test : order) {
    const auto& group = groups[test];
    // The set and the list grow together, so their sizes stay equal and item_test_names_set need
    // not rebuild the set on the next call.
    if (group.size() > 1 && known.insert(test).second) all_item_test_names.push_back(test);
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

}  // namespace dashboard
