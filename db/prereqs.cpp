/*
 * Answers questions about tests in relation to other tests and runs: which awaited tests still
 * hold one back, what earlier results exist under the same keys, how many items a test has and
 * where matching tests lie. get_prereqs_not_met judges the state rows of each awaited test, using
 * compare_itempaths to pair items. get_matching_previous_test_run_records first finds runs with
 * equal key values in the main database, then reads their tests through each run's own handle set.
 * The last two functions are single queries on one run's file.
 */
#include "db/prereqs.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/debug.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/runkeys.hpp"
#include "db/runlist.hpp"
#include "db/test_queries.hpp"
#include "db/tests_match.hpp"
#include "platform/regex.hpp"
#include "platform/sqlite.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;
using zv::sqlite::Row;

namespace {

bool has(const std::vector<std::string>& mode, const char* sym) {
  return std::find(mode.begin(), mode.end(), sym) != mode.end();
}

// Decides whether a completed test satisfies those waiting for it; a status outside this list,
// such as FAIL or an empty one, does not.
bool good_status(const std::string& s) {
  return s == "PASS" || s == "WARN" || s == "CHECK" || s == "WAIVED" || s == "SKIP";
}

// Anything that is not text reads as empty. For the item path that matters: such a row is then
// taken for a parent.
std::string text_at(const Value& row, std::size_t i) {
  const Value& v = row[i];
  return v.is_text() ? v.as_text() : std::string();
}

// Place of the fields in a state/status row (laid out like a widened short
// row).
constexpr std::size_t ss_state = 3, ss_status = 4, ss_item_path = 11;

// Runs of blanks separate words and yield no empty ones, so a map made of blanks alone gives an
// empty list and counts as no map.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// The map is a pattern, optionally followed by a replacement; further words are ignored. Both
// paths are rewritten before they are compared, so with the map "x/" and no replacement, "x/1" and
// "1" both become "1" and match. Without a map, or with a pattern that does not compile, the paths
// must be equal.
bool compare_itempaths(const std::string& patha, const std::string& pathb,
                       const std::optional<std::string>& itemmap) {
  debug::print_info(6, "ITEMMAP is ", itemmap);
  const auto w = itemmap ? words(*itemmap) : std::vector<std::string>{};
  if (w.empty()) return patha == pathb;
  const std::string repl = w.size() > 1 ? w[1] : std::string();
  try {
    const auto p = zv::regex::Pattern::get(w[0]);
    return p.replace(patha, repl, false) == p.replace(pathb, repl, false);
  } catch (const zv::regex::Error& e) {
    if (common::low_noise_print(60, "itemmap", w[0]))
      debug::print(0, "ERROR: item map pattern \"", w[0], "\" does not compile: ", e.what());
    return patha == pathb;
  }
}

// An empty result means that nothing holds the test back. An awaited test that is not met
// contributes its state rows, or a one-element list with its name when it has no rows.
zv::ValueList get_prereqs_not_met(dbstruct& h, const zelvar::area& area, int run_id,
                                  const std::vector<std::string>& waitons,
                                  const std::string& ref_item_path,
                                  const std::vector<std::string>& mode,
                                  const std::optional<std::string>& itemmap) {
  zv::ValueList result;
  if (waitons.empty()) return result;
  const bool toplevel = has(mode, "toplevel");
  const bool itemwait = has(mode, "itemwait");
  const bool itemmatch = has(mode, "itemmatch");
  for (const auto& waiton : waitons) {
    const zv::ValueList tests = get_tests_for_run_state_status(h, area, run_id, Value(waiton));
    bool ever_seen = false, parent_waiton_met = false, item_waiton_met = false;
    for (const Value& t : tests) {
      const std::string state = text_at(t, ss_state);
      const std::string status = text_at(t, ss_status);
      const std::string item_path = text_at(t, ss_item_path);
      const bool is_completed = state == "COMPLETED";
      const bool is_running = state == "RUNNING";
      const bool is_killed = state == "KILLED";
      const bool is_ok = good_status(status);
      const bool is_parent = item_path.empty();
      const bool same_itempath = compare_itempaths(ref_item_path, item_path, itemmap);
      ever_seen = true;
      // The order of the branches matters, as a row takes the first that fits. A parent that is
      // COMPLETED with FAIL satisfies the wait in toplevel mode; otherwise it has to qualify
      // through a later branch.
      if (is_parent && is_completed && (is_ok || toplevel)) {
        parent_waiton_met = true;
      } else if (is_parent && is_killed && toplevel) {
        parent_waiton_met = true;
      } else if ((itemwait || itemmatch) && same_itempath) {
        // With itemwait and the reference path "1", an item "1" that is COMPLETED and PASS meets
        // the wait even while its parent is still RUNNING.
        if (is_completed && is_ok) item_waiton_met = true;
        if (is_parent && (is_completed || is_running)) parent_waiton_met = true;
      } else if (is_completed && is_ok && itemmatch) {
        item_waiton_met = true;
      }
    }
    // Either flag is enough. When neither is set, the whole set of rows is handed back, including
    // those that passed, so the result is not a list of failures.
    if (!parent_waiton_met && !item_waiton_met) {
      if (tests.empty())
        result.push_back(Value::list({waiton}));
      else
        result.insert(result.end(), tests.begin(), tests.end());
    }
    if (!ever_seen) result.push_back(Value::list({waiton}));
  }
  // Removes repeats while keeping the first of each in place. They do arise: an awaited test
  // without rows is added once as unmet and once as never seen, and a name given twice in waitons
  // adds its rows twice.
  zv::ValueList unique;
  std::unordered_set<Value, zv::ValueHash> seen;
  for (auto& v : result)
    if (seen.insert(v).second) unique.push_back(std::move(v));
  return unique;
}

// Gives the newest record for each test name and item path among the other runs with the same key
// values. Runs are chosen by having a different id, not by being older. An unknown run, key names
// that fail the check or no such runs give an empty result.
std::vector<test> get_matching_previous_test_run_records(dbstruct& h, const zelvar::area& area,
                                                         int run_id, const std::string& test_name,
                                                         const std::string& item_path) {
  dbdat d = get_db(h, area, 0);
  const auto keys = get_keys(h, area);
  const auto cols = checked_key_columns(keys, keys);
  // Column names cannot be bound as parameters and become part of the SQL text, hence the check
  // before they are used.
  if (!cols) return {};
  std::string selstr, keystr;
  // Keys A and B give "A,B" to select and "A=? AND B=? AND " to filter; the trailing AND joins on
  // to the "id != ?" added below.
  for (std::size_t i = 0; i < cols->size(); ++i) {
    selstr += (i ? "," : "") + (*cols)[i];
    keystr += (*cols)[i] + "=? AND ";
  }
  ConnPtr c = delay_if_busy(d, area);
  // Without keys the run's own id tells whether it exists.
  std::optional<Row> keyvals;
  {
    auto st = c->prepare("SELECT " + (keys.empty() ? std::string("id") : selstr) +
                         " FROM runs WHERE id=? ORDER BY event_time DESC;");
    st.bind(1, Cell(std::int64_t{run_id}));
    while (st.step()) keyvals = st.row();
  }
  if (!keyvals) return {};
  // Without keys the row read holds the id, for which the next statement has no placeholder;
  // leaving it in would shift the binding.
  if (keys.empty()) keyvals->clear();
  std::vector<std::int64_t> prev_run_ids;
  {
    auto st = c->prepare("SELECT id FROM runs WHERE " + keystr + "id != ?;");
    // The key values come first and the run id last, in the order of the placeholders.
    Row params = *keyvals;
    params.emplace_back(std::int64_t{run_id});
    st.bind_all(params);
    while (st.step()) {
      const Cell id = st.column(0);
      if (auto* n = std::get_if<std::int64_t>(&id)) prev_run_ids.insert(prev_run_ids.begin(), *n);
    }
  }
  zv::ValueList kv;
  for (const auto& cell : *keyvals) kv.push_back(cell_to_value(cell));
  debug::print(4, "selstr: ", keys, ", qrystr: ", keystr, ", keyvals: ", Value::list(kv),
               ", previous run ids found: ", prev_run_ids);
  if (prev_run_ids.empty()) return {};
  std::unordered_map<std::string, test> latest;
  // The map has no order of its own, so this list keeps the keys in the order they were first met
  // for the result.
  std::vector<std::string> order;
  const std::string patt = test_name + "/" + item_path;
  for (std::int64_t prev : prev_run_ids) {
    const int prev_id = static_cast<int>(prev);
    const zv::ValueList rows =
        get_tests_for_run(run_handle_set(h, area, prev_id), area, Value(prev), Value(patt));
    std::string shown;
    for (const auto& r : rows) shown += "\n" + r.write();
    debug::print(4, "Got tests for run-id ", run_id, ", test-name ", test_name, ", item-path ",
                 item_path, " results: ", shown);
    for (const auto& r : rows) {
      test t = test::from_value(r);
      const std::string key = t.testname + "/" + t.item_path;
      auto it = latest.find(key);
      if (it == latest.end()) {
        order.push_back(key);
        latest.emplace(key, std::move(t));
      } else if (t.event_time > it->second.event_time) {
        it->second = std::move(t);
      }
    }
  }
  std::vector<test> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(latest.at(k));
  return out;
}

// Leaves out the parent record by its empty item path, and rows in state DELETED. SQL comparisons
// with NULL are not true, so a row with a NULL state or item path is not counted either.
std::int64_t test_toplevel_num_items(dbstruct& h, const zelvar::area& area, int run_id,
                                     const std::string& testname) {
  std::int64_t res = 0;
  with_db(
      h, area, run_id, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(
            "SELECT count(id) FROM tests WHERE run_id=? AND testname=? AND item_path != '' AND "
            "state NOT IN ('DELETED');");
        st.bind_all({Cell(std::int64_t{run_id}), Cell(testname)});
        while (st.step()) {
          const Cell n = st.column(0);
          if (auto* i = std::get_if<std::int64_t>(&n)) res = *i;
        }
      },
      "db:test-toplevel-num-items");
  return res;
}

// Returns the run directories of the matching tests, newest event first, followed by the entries
// passed in res. Directories a and b at times 1 and 2 with c in res give b, a, c.
std::vector<std::string> test_get_paths_matching_keynames_target_new(
    dbstruct& h, const zelvar::area& area, int run_id, const std::vector<std::string>&,
    const std::string&, const std::vector<std::string>& res, const Value& testpatt,
    const std::string& statepatt, const std::string& statuspatt, const std::string&) {
  std::string sql = "SELECT rundir FROM tests WHERE ";
  Row params;
  if (auto cond = tests::match_to_sqlqry_params(tests::pattern_of(testpatt))) {
    // The parentheses keep an OR inside the condition from combining wrongly with the AND that
    // follows. Its parameters are taken first because its placeholders stand before those for
    // state and status.
    sql += "(" + cond->sql + ") AND ";
    params = cond->params;
  }
  sql += "state LIKE ? AND status LIKE ? ORDER BY event_time ASC;";
  params.emplace_back(statepatt);
  params.emplace_back(statuspatt);
  std::vector<std::string> dirs;
  with_db(
      h, area, run_id, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(sql);
        st.bind_all(params);
        while (st.step()) dirs.push_back(zv::sqlite::to_text(st.column(0)));
      },
      "db:test-get-paths-matching-keynames-target-new");
  std::reverse(dirs.begin(), dirs.end());
  dirs.insert(dirs.end(), res.begin(), res.end());
  return dirs;
}

}  // namespace db
