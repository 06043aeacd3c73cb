/*
 * Builds the queries that list and count runs, and gathers test statistics from the runs' own
 * databases. Questions about table runs go to the database of run id 0; only get_run_stats visits
 * each run's database, reached through run_handle_set. Key names enter SQL text after
 * checked_key_columns has quoted them, while patterns, ids and page sizes are bound, so parameters
 * must be appended in the order of their question marks. Many listings reverse the rows after
 * reading, so the order returned is the opposite of the order queried.
 */
#include "db/runlist.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "common/debug.hpp"
#include "common/keys.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "db/files.hpp"
#include "db/helpers.hpp"
#include "db/rundb.hpp"
#include "db/runs.hpp"
#include "platform/sqlite.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;

// The cheap cases come first and need no lock. The extra set is made on the first request for
// another run and then reused; creating it under the lock of `fields` keeps two threads from both
// making one. The returned reference is used after the lock is gone, which works because `h` keeps
// the set and this function never replaces an existing one.
dbstruct& run_handle_set(dbstruct& h, const zelvar::area&, int run_id) {
  if (run_id == 0) return h;
  const auto served = common::run_id.get();
  if (served && *served == run_id) return h;
  auto f = h.fields.lock();
  if (f->local) return h;
  if (!f->others) f->others = make_dbstruct(f->path, true);
  return *f->others;
}

// The same run id goes to both calls: it picks the handle set first and then the database within
// it.
dbdat get_run_db(dbstruct& h, const zelvar::area& area, int run_id) {
  return get_db(run_handle_set(h, area, run_id), area, run_id);
}

std::optional<std::vector<std::int64_t>> get_all_run_ids(dbstruct& h, const zelvar::area& area) {
  return with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        std::vector<std::int64_t> ids;
        // In SQL a NULL state compared with 'deleted' is not true, so runs without a state are
        // left out too, here and in the other queries with this condition. Unlike most listings
        // below, the rows are not reversed.
        auto st =
            c.prepare("SELECT id FROM runs WHERE state != 'deleted' ORDER BY event_time DESC;");
        while (st.step()) {
          const Cell v = st.column(0);
          if (auto* i = std::get_if<std::int64_t>(&v)) ids.push_back(*i);
        }
        return ids;
      },
      "db:get-all-run-ids");
}

}  // namespace db

namespace db {

namespace {

using zv::sqlite::Row;

using common::join;

// The selected columns of a run listing: the quoted keys, then the standard
// fields.
std::string run_columns(const std::vector<std::string>& quoted_keys) {
  // The column order has to agree with the header from std_header, since rows carry values only.
  std::vector<std::string> cols = quoted_keys;
  cols.insert(cols.end(), std_run_fields.begin(), std_run_fields.end());
  return join(cols, ",");
}

// " LIMIT ?" and " OFFSET ?" for the integers among them, bound in `params`.
// SQLite takes no OFFSET without a LIMIT: an offset alone gets LIMIT -1.
std::string paging(const Value& limit, const Value& offset, Row& params) {
  // Call it last, after all the conditions have added their parameters, because its question marks
  // end the query. A limit of false with an offset of 20 gives " LIMIT -1 OFFSET ?" and appends
  // 20.
  std::string out;
  if (limit.is_integer()) {
    out += " LIMIT ?";
    params.emplace_back(limit.as_integer());
  } else if (offset.is_integer()) {
    out += " LIMIT -1";
  }
  if (offset.is_integer()) {
    out += " OFFSET ?";
    params.emplace_back(offset.as_integer());
  }
  return out;
}

zv::ValueList row_values(const zv::sqlite::Statement& st) {
  zv::ValueList row;
  const int n = st.column_count();
  row.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) row.push_back(cell_to_value(st.column(i)));
  return row;
}

std::vector<std::string> std_header(const std::vector<std::string>& keys) {
  return runs::get_std_run_fields(keys, std_run_fields).second;
}

// Used for the debug lines only; a missing pattern shows as false.
Value keypatts_value(const std::vector<key_pattern>& kps) {
  zv::ValueList l;
  for (const auto& [k, p] : kps) l.push_back(Value::list({k, p ? Value(*p) : Value(false)}));
  return Value::list(std::move(l));
}

// Shared body of both get_runs overloads. The result of with_db is not looked at, so rows
// collected before a reported failure are returned as a shorter listing.
template <class Src>
header_rows get_runs_on(Src& src, const zelvar::area& area,
                        const std::optional<std::string>& runpatt, const Value& count,
                        const Value& offset, const std::vector<key_pattern>& keypatts) {
  const auto keys = get_keys(src, area);
  header_rows res{std_header(keys), {}};
  std::vector<std::string> names;
  for (const auto& kp : keypatts) names.push_back(kp.first);
  // A pattern on an unknown key must stop the query: leaving the condition out would widen the
  // listing instead.
  const auto kcols = checked_key_columns(names, keys);
  const auto cols = checked_key_columns(keys, keys);
  if (!kcols || !cols) return res;
  // The run-name parameters come first, then those of each key pattern in turn, then the page,
  // matching the text of `q`.
  auto [runcond, params] = patt_to_like_params("runname", runpatt);
  std::string q = "SELECT " + run_columns(*cols) + " FROM runs WHERE (" + runcond + ") ";
  // Each key condition is a list of alternatives joined by OR: parenthesised,
  // so that no alternative escapes the other conditions.
  for (std::size_t i = 0; i < keypatts.size(); ++i) {
    auto [cond, ps] = patt_to_like_params((*kcols)[i], keypatts[i].second);
    q += " AND (" + cond + ")";
    params.insert(params.end(), ps.begin(), ps.end());
  }
  // Sorting newest first makes LIMIT pick the newest runs; the reverse after reading then puts the
  // page oldest first. With event times 1 to 5, a count of 2 and an offset of 1, the query yields
  // 4, 3 and the caller gets 3, 4.
  q += " AND state != 'deleted' ORDER BY event_time DESC ";
  q += paging(count, offset, params);
  debug::print_info(11, "db:get-runs START qrystr: ", q, " keypatts: ", keypatts_value(keypatts),
                    " offset: ", offset, " limit: ", count);
  with_db(
      src, area, 0, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(q);
        st.bind_all(params);
        while (st.step()) res.rows.push_back(row_values(st));
      },
      "db:get-runs");
  std::reverse(res.rows.begin(), res.rows.end());
  debug::print_info(11, "db:get-runs END qrystr: ", q, " keypatts: ", keypatts_value(keypatts),
                    " offset: ", offset, " limit: ", count);
  return res;
}

// Ids and counts that are not stored as integers give nothing, which callers skip or take as 0.
std::optional<std::int64_t> int_cell(const Cell& c) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return *i;
  return std::nullopt;
}

}  // namespace

header_rows get_runs(dbstruct& h, const zelvar::area& area,
                     const std::optional<std::string>& runpatt, const Value& count,
                     const Value& offset, const std::vector<key_pattern>& keypatts) {
  return get_runs_on(h, area, runpatt, count, offset, keypatts);
}

header_rows get_runs(const dbdat& d, const zelvar::area& area,
                     const std::optional<std::string>& runpatt, const Value& count,
                     const Value& offset, const std::vector<key_pattern>& keypatts) {
  return get_runs_on(d, area, runpatt, count, offset, keypatts);
}

// The query sorts by ascending event time and the rows are reversed afterwards, so a limit counts
// from the oldest run. With event times 1 to 5, a limit of 2 and an offset of 1, the query yields
// 2, 3 and the caller gets 3, 2.
header_rows get_runs_by_patt(dbstruct& h, const zelvar::area& area,
                             const std::vector<std::string>& keys, const std::string& runnamepatt,
                             const std::optional<std::string>& targpatt, const Value& offset,
                             const Value& limit) {
  header_rows res{std_header(keys), {}};
  const auto cols = checked_key_columns(keys, get_keys(h, area));
  if (!cols) return res;
  // Decided for each pattern by itself, so one query can mix both. "v1%" is compared with like;
  // "v1*" goes to glob, as does a plain "v1", which then matches only that exact text, case
  // included.
  const auto like_or_glob = [](const std::string& p) {
    return p.find('%') != std::string::npos ? " like " : " glob ";
  };
  // The name pattern is the first question mark in the query, ahead of the key conditions.
  Row params{Cell(runnamepatt)};
  std::string keyconds;
  if (targpatt) {
    const auto parts = keys::target_to_keyval(keys, *targpatt);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Columns and target parts are paired by index, which works because `cols` keeps the order
      // of `keys`.
      keyconds += " AND " + (*cols)[i] + like_or_glob(parts[i].second) + "?";
      params.emplace_back(parts[i].second);
    }
  }
  std::string q = "SELECT " + run_columns(*cols) +
                  " FROM runs WHERE state != 'deleted' AND runname" + like_or_glob(runnamepatt) +
                  "?" + keyconds + " ORDER BY event_time ";
  q += paging(limit, offset, params) + ";";
  debug::print_info(4, "runs:get-runs-by-patt qry=", q, " ", runnamepatt);
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(q);
        st.bind_all(params);
        while (st.step()) res.rows.push_back(row_values(st));
      },
      "db:get-runs-by-patt");
  std::reverse(res.rows.begin(), res.rows.end());
  return res;
}

std::vector<std::int64_t> get_run_ids_matching_target(dbstruct& h, const zelvar::area& area,
                                                      const std::vector<std::string>& keynames,
                                                      const std::string& target, const Value&,
                                                      const std::string& runname, const Value&,
                                                      const Value&, const Value&) {
  std::vector<std::int64_t> res;
  const auto cols = checked_key_columns(keynames, get_keys(h, area));
  if (!cols) return res;
  std::vector<std::string> pieces;
  std::string cur;
  // The added slash flushes the last piece. Empty pieces are dropped rather than kept as blanks,
  // so "a//b" gives a and b, and b is compared with the second key.
  for (char ch : target + "/") {
    if (ch != '/') {
      cur += ch;
    } else if (!cur.empty()) {
      pieces.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      cur.clear();
    }
  }
  std::vector<std::string> conds;
  Row params;
  // The shorter list decides: keys beyond the pieces are not compared, and surplus pieces are
  // ignored. An empty target leaves the run name as the only condition.
  for (std::size_t i = 0; i < cols->size() && i < pieces.size(); ++i) {
    conds.push_back((*cols)[i] + " LIKE ?");
    params.emplace_back(pieces[i]);
  }
  conds.push_back("runname LIKE ?");
  params.emplace_back(runname);
  dbdat d = get_db(h, area, 0);
  // Runs without with_db, so an exception from the query goes straight to the caller.
  auto st = d.db->prepare("SELECT id FROM runs WHERE " + join(conds, " AND ") + ";");
  st.bind_all(params);
  while (st.step())
    if (auto id = int_cell(st.column(0))) res.push_back(*id);
  std::reverse(res.begin(), res.end());
  return res;
}

header_rows get_run_ids_matching(dbstruct& h, const zelvar::area& area,
                                 const std::vector<std::string>& keynames,
                                 const std::optional<std::string>& target, const Value&) {
  // "%" selects like and matches any run name that is not NULL; the two false values switch paging
  // off.
  return get_runs_by_patt(h, area, keynames, "%", target, Value(false), Value(false));
}

std::optional<header_rows> get_targets(dbstruct& h, const zelvar::area& area) {
  const auto keys = get_keys(h, area);
  const auto cols = checked_key_columns(keys, keys);
  if (!cols) return std::nullopt;
  // Without keys every run has the one empty target.
  const std::string q = keys.empty()
                            ? std::string("SELECT count(id) FROM runs WHERE state != 'deleted';")
                            : "SELECT " + join(*cols, ",") + " FROM runs WHERE state != 'deleted';";
  auto out = with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        header_rows res{keys, {}};
        auto st = c.prepare(q);
        if (keys.empty()) {
          if (st.step() && int_cell(st.column(0)).value_or(0) > 0) res.rows.emplace_back();
          return res;
        }
        std::unordered_set<Value, zv::ValueHash> seen;
        while (st.step()) {
          zv::ValueList row = row_values(st);
          // The set receives a copy of the row, which leaves `row` intact to be moved into the
          // result when it is new. The first occurrence counts: rows A, B, A keep A, B and are
          // returned as B, A.
          if (seen.insert(Value::vector(row)).second) res.rows.push_back(std::move(row));
        }
        std::reverse(res.rows.begin(), res.rows.end());
        return res;
      },
      "db:get-targets");
  debug::print_info(11, "db:get-targets END qrystr: ", q);
  return out;
}

// The pattern is one LIKE pattern, not the comma-separated list that get_runs accepts. A failed
// read gives nothing, which is distinct from a count of 0.
std::optional<std::int64_t> get_num_runs(dbstruct& h, const zelvar::area& area,
                                         const std::string& runpatt) {
  debug::print_info(11, "db:get-num-runs START ", runpatt);
  auto res = with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        std::int64_t n = 0;
        auto st =
            c.prepare("SELECT COUNT(id) FROM runs WHERE runname LIKE ? AND state != 'deleted';");
        st.bind(1, Cell(runpatt));
        while (st.step()) n = int_cell(st.column(0)).value_or(0);
        return n;
      },
      "db:get-num-runs");
  debug::print_info(11, "db:get-num-runs END ", runpatt);
  return res;
}

std::vector<run_stat> get_run_stats(dbstruct& h, const zelvar::area& area,
                                    const run_file_guard* guard) {
  dbdat d = get_db(h, area, 0);
  std::vector<std::pair<std::int64_t, std::string>> runs;
  {
    // The run list is read completely in its own scope, so the statement is finished before the
    // first run database is opened.
    ConnPtr c = delay_if_busy(d, area);
    auto st = c->prepare("SELECT id,runname FROM runs WHERE state != 'deleted';");
    while (st.step())
      if (auto id = int_cell(st.column(0)))
        runs.emplace_back(*id, zv::sqlite::to_text(st.column(1)));
  }
  std::map<std::string, std::int64_t> totals;
  std::vector<run_stat> res;
  // Runs in retrieval order, each one's states in ascending order, after the
  // totals.
  for (const auto& [id, name] : runs) {
    std::map<std::string, std::int64_t> counts;
    const int run_id = static_cast<int>(id);
    // Asked before the run's database is reached, so a skipped run adds nothing to the totals
    // either.
    if (guard && guard->skip && guard->skip(run_id)) continue;
    try {
      with_db(
          run_handle_set(h, area, run_id), area, run_id, rw::read,
          [&](Connection& c) {
            auto st = c.prepare(
                // The run file's placeholder row is no test.
                "SELECT state,status,count(id) FROM tests AS t WHERE testname != 'bogustest' "
                "GROUP BY state,status ORDER BY state,status DESC;");
            while (st.step()) {
              const Cell state = st.column(0);
              const Cell status = st.column(1);
              // Completed tests are told apart by status, others by state alone. Groups
              // RUNNING/WARN 2, RUNNING/FAIL 1 and COMPLETED/PASS 5 thus become RUNNING 3 and PASS
              // 5, which is why the counts are added up rather than assigned.
              const Cell& counted = (std::holds_alternative<std::string>(state) &&
                                     std::get<std::string>(state) == "COMPLETED")
                                        ? status
                                        : state;
              // A NULL or non-text name cannot serve as a map key, so its group is not counted.
              if (!std::holds_alternative<std::string>(counted)) continue;
              const std::int64_t n = int_cell(st.column(2)).value_or(0);
              counts[std::get<std::string>(counted)] += n;
              totals[std::get<std::string>(counted)] += n;
            }
          },
          "db:get-run-stats");
    } catch (const std::exception& e) {
      // Without a `failed` handler the first failure ends the whole call; with one, the handler is
      // told and the loop goes on to the next run.
      if (!guard || !guard->failed) throw;
      guard->failed(run_id, e);
      continue;
    }
    // The map hands out the states in ascending order, whatever order the query used.
    for (const auto& [state, n] : counts) res.push_back({name, state, n});
  }
  // The totals are complete only after the last run, so the list is assembled here to put them in
  // front.
  std::vector<run_stat> out;
  out.reserve(totals.size() + res.size());
  for (const auto& [state, n] : totals) out.push_back({"Totals", state, n});
  out.insert(out.end(), res.begin(), res.end());
  return out;
}

// Compares all keys for equality, without patterns. In an area without keys both lists are empty
// and pass the size check, so all other runs not deleted are returned.
std::vector<std::int64_t> get_prev_run_ids(dbstruct& h, const zelvar::area& area, int run_id) {
  std::vector<std::int64_t> res;
  const auto keys = get_keys(h, area);
  const auto pairs = get_key_val_pairs(h, area, run_id);
  const auto cols = checked_key_columns(keys, keys);
  // An unknown run has no values to compare with.
  if (!cols || pairs.size() != keys.size()) return res;
  std::vector<std::string> conds;
  Row params;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    conds.push_back((*cols)[i] + "=?");
    params.push_back(pairs[i].second ? Cell(*pairs[i].second) : Cell());
  }
  conds.push_back("state != 'deleted' AND id != ?");
  // Bound last, as its question mark follows the key conditions; it keeps the run itself out of
  // the result.
  params.emplace_back(static_cast<std::int64_t>(run_id));
  const std::string q = "SELECT id FROM runs WHERE " + join(conds, " AND ") + ";";
  with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        auto st = c.prepare(q);
        st.bind_all(params);
        while (st.step())
          if (auto id = int_cell(st.column(0))) res.push_back(*id);
      },
      "db:get-prev-run-ids");
  std::reverse(res.begin(), res.end());
  return res;
}

}  // namespace db
