/*
 * Reads a run area's key names, uses them as column names to fetch a run's values from table runs,
 * and keeps the named variables of table metadat, on the database opened for run id 0. Key names
 * are read by get_keys and quoted by checked_key_columns before they go into SQL text, while
 * values are bound. read_key_vals is the common source of the pair list, the value list and,
 * through the latter, the target string. get_var also feeds a delay estimate shared under
 * global_delta_mutex.
 */
#include "db/runkeys.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "platform/clock.hpp"
#include "platform/sqlite.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;

namespace {

// Leaves the names in ascending id order by reversing a descending read. When a step throws, the
// reverse is skipped and `out` stays in descending order, which get_keys_from counts on. `out`
// must come in empty, since all of it is reversed.
void read_keys(Connection& c, std::vector<std::string>& out) {
  auto st = c.prepare("SELECT fieldname FROM keys ORDER BY id DESC;");
  while (st.step()) out.push_back(zv::sqlite::to_text(st.column(0)));
  std::reverse(out.begin(), out.end());
}

template <class Src>
std::vector<std::string> get_keys_from(Src& src, const zelvar::area& area, bool* ok) {
  // Declared outside the lambda so that the names read before a failure survive it.
  std::vector<std::string> res;
  const bool good = with_db(
      src, area, 0, rw::read, [&](Connection& c) { read_keys(c, res); }, "db:get-keys");
  // The rows read before a failure were collected newest id first.
  if (!good) std::reverse(res.begin(), res.end());
  if (ok) *ok = good;
  return res;
}

std::optional<std::string> text_or_null(const Cell& c) {
  if (zv::sqlite::is_null(c)) return std::nullopt;
  return zv::sqlite::to_text(c);
}

// The run's key values in key order, one per key that has a row.
keyval_list read_key_vals(dbstruct& h, const zelvar::area& area, int run_id) {
  const auto keys = get_keys(h, area);
  keyval_list out;
  // Checking the keys against themselves rejects none; the call is made for the quoting.
  auto cols = checked_key_columns(keys, keys);
  if (!cols) return out;
  dbdat d = get_db(h, area, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // An unknown run matches no row for any key, so the list stays empty. get_prev_run_ids
    // recognises such a run by that length.
    ConnPtr c = delay_if_busy(d, area);
    auto st = c->prepare("SELECT " + (*cols)[i] + " FROM runs WHERE id=?;");
    st.bind(1, Cell(static_cast<std::int64_t>(run_id)));
    while (st.step()) out.emplace_back(keys[i], text_or_null(st.column(0)));
  }
  return out;
}

}  // namespace

std::vector<std::string> get_keys(const dbdat& db, const zelvar::area& area, bool* ok) {
  return get_keys_from(db, area, ok);
}

std::vector<std::string> get_keys(dbstruct& h, const zelvar::area& area, bool* ok) {
  return get_keys_from(h, area, ok);
}

// Order and duplicates are kept, so entry i of the result belongs to names[i], and callers pair
// them by index. One unknown name drops the whole result; an empty `names` gives an empty list,
// not nothing.
std::optional<std::vector<std::string>> checked_key_columns(const std::vector<std::string>& names,
                                                            const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    if (std::find(keys.begin(), keys.end(), n) == keys.end()) {
      debug::print(0, "ERROR: \"", n, "\" is not a key of this run area");
      return std::nullopt;
    }
    out.push_back(zv::sqlite::quote_identifier(n));
  }
  return out;
}

std::vector<std::optional<std::string>> get_key_vals(dbstruct& h, const zelvar::area& area,
                                                     int run_id) {
  std::vector<std::optional<std::string>> res;
  std::vector<std::string> cached;
  for (auto& [k, v] : read_key_vals(h, area, run_id)) {
    // Must copy before the next line moves `v` away.
    cached.push_back(v.value_or(""));
    res.push_back(std::move(v));
  }
  // Stored for an unknown run too, as an empty list replacing whatever was kept under that id.
  common::keyvals.with([&](auto& t) { t[run_id] = std::move(cached); });
  return res;
}

keyval_list get_key_val_pairs(dbstruct& h, const zelvar::area& area, int run_id) {
  return read_key_vals(h, area, run_id);
}

std::string get_target(dbstruct& h, const zelvar::area& area, int run_id) {
  std::string out;
  bool first = true;
  for (const auto& v : get_key_vals(h, area, run_id)) {
    // The flag, not the length of `out`, decides on the separator, so an empty first value still
    // gets its slash. Values a, NULL, b give "a/-na-/b".
    if (!first) out += '/';
    first = false;
    out += v ? *v : std::string("-na-");
  }
  return out;
}

Value get_run_key_val(dbstruct& h, const zelvar::area& area, int run_id, const std::string& key) {
  auto col = checked_key_columns({key}, get_keys(h, area));
  if (!col) return Value(false);
  Value res(false);
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        auto st = c.prepare("SELECT " + col->front() + " FROM runs WHERE id=?;");
        st.bind(1, Cell(static_cast<std::int64_t>(run_id)));
        while (st.step()) res = cell_to_value(st.column(0));
      },
      "db:get-run-key-val");
  return res;
}

Value get_var(dbstruct& h, const zelvar::area& area, const std::string& var) {
  // Taken before the database is fetched, so time spent waiting in delay_if_busy counts as load.
  const std::int64_t start = zv::clock::now_ms();
  std::optional<double> throttle;
  if (auto t = configf::lookup(area.configdat.get(), "setup", "throttle"))
    if (auto n = common::text_to_number(*t)) throttle = n->as_real();
  dbdat d = get_db(h, area, 0);
  ConnPtr c = delay_if_busy(d, area);
  Value res(false);
  {
    auto st = c->prepare("SELECT val FROM metadat WHERE var=?;");
    st.bind(1, Cell(var));
    while (st.step()) res = cell_to_value(st.column(0));
  }
  // A text "12" comes back as the number 12, even if set_var was given it as text.
  if (res.is_text())
    if (auto n = common::text_to_number(res.as_text())) res = *n;
  const double elapsed = static_cast<double>(zv::clock::now_ms() - start);
  const double factor = throttle ? *throttle : 0.01;
  std::optional<double> to_print;
  {
    std::lock_guard lock(global_delta_mutex);
    // Each call halves the weight of the past. From 0, a 40 ms read with the factor 0.01 gives (0
    // + 0.4) / 2 = 0.2; a second one gives (0.2 + 0.4) / 2 = 0.3. Both steps exceed 0.08, so both
    // are printed; a third gives 0.35 and is not. The value is copied out so that printing happens
    // after the lock is released.
    global_delta = (global_delta + elapsed * factor) / 2;
    if (std::fabs(last_global_delta_printed - global_delta) > 0.08) {
      last_global_delta_printed = global_delta;
      to_print = global_delta;
    }
  }
  if (to_print) debug::print_info(4, "launch throttle factor=", *to_print);
  return res;
}

void set_var(dbstruct& h, const zelvar::area& area, const std::string& var, const Value& val) {
  dbdat d = get_db(h, area, 0);
  ConnPtr c = delay_if_busy(d, area);
  // REPLACE removes an old row only where a unique constraint on the table is violated.
  c->run("INSERT OR REPLACE INTO metadat (var,val) VALUES (?,?);", {Cell(var), value_to_cell(val)});
}

void del_var(dbstruct& h, const zelvar::area& area, const std::string& var) {
  with_db(
      h, area, 0, rw::mod,
      [&](Connection& c) { c.run("DELETE FROM metadat WHERE var=?;", {Cell(var)}); }, "db:del-var");
}

}  // namespace db
