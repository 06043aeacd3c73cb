/*
 * Gathers the remote layer's paged answers into whole lists, and filters test names against the
 * queue records. The two paged queries ask again at a growing offset until a page comes back that
 * does not hold exactly page_size rows, so a short, empty or misshapen page ends them. Test rows
 * are decoded into db::test, while run rows stay raw values that are read through the header
 * returned beside them.
 */
#include "runs/fetch.hpp"

#include <algorithm>

#include "common/debug.hpp"
#include "remote/rmt_db.hpp"

namespace zv {

namespace {

Value text_list(const std::vector<std::string>& texts) {
  ValueList out(texts.begin(), texts.end());
  return Value::list(std::move(out));
}

// Checked before items() or size() is used on a reply, so an answer of another shape counts as no
// rows.
bool is_sequence(const Value& v) { return v.is_proper_list() || v.is_vector(); }

}  // namespace

std::vector<db::test> get_tests_for_run(const Value& run_id,
                                        const std::optional<std::string>& testpatt,
                                        const std::vector<std::string>& states,
                                        const std::vector<std::string>& statuses,
                                        const zelvar::area& area, const TestsQueryOptions& opts) {
  // No pattern travels as false, which keeps it distinct from an empty pattern.
  const Value patt = testpatt ? Value(*testpatt) : Value(false);
  const Value states_v = text_list(states), statuses_v = text_list(statuses);
  std::vector<db::test> all;
  // With 1200 tests the offsets are 0, 500 and 1000, and the page of 200 ends the loop. With
  // exactly 1000 a third call is needed, and its empty page ends it.
  for (long long offset = 0;; offset += page_size) {
    if (offset > 0)
      debug::print_info(4, "More than ", page_size, " tests, have ", all.size(), " tests so far.");
    const Value page =
        rmt::get_tests_for_run(run_id, patt, states_v, statuses_v, offset, page_size, opts.not_in,
                               opts.sort_by, opts.sort_order, opts.qryvals, area);
    // What earlier pages gave is still returned.
    if (!is_sequence(page)) break;
    for (const Value& row : page.items()) all.push_back(db::test::from_value(row));
    if (page.size() != static_cast<std::size_t>(page_size)) break;
  }
  return all;
}

db::header_rows get_runs_by_patt(const std::vector<std::string>& keys,
                                 const std::string& runnamepatt, const std::string& targpatt,
                                 const zelvar::area& area) {
  const Value keys_v = text_list(keys);
  db::header_rows out;
  // Appends one page to out and returns how many rows it added. A misshapen page gives 0, which
  // ends the loop below.
  auto take = [&](const Value& page) {
    // A page is #((column ...) (#(row) ...)).
    std::size_t n = 0;
    if (!is_sequence(page) || page.size() < 2) return n;
    // Each page brings the header again, so it is replaced; appending would repeat the columns.
    out.header.clear();
    if (is_sequence(page[0]))
      for (const Value& col : page[0].items()) out.header.push_back(col.display());
    if (!is_sequence(page[1])) return n;
    for (const Value& row : page[1].items()) {
      // A bare value becomes a row of one column.
      out.rows.push_back(is_sequence(row) ? row.items() : ValueList{row});
      ++n;
    }
    return n;
  };
  long long offset = 0;
  Value page = rmt::get_runs_by_patt(keys_v, runnamepatt, targpatt, offset, page_size, area);
  while (take(page) == static_cast<std::size_t>(page_size)) {
    offset += page_size;
    page = rmt::get_runs_by_patt(keys_v, runnamepatt, targpatt, offset, page_size, area);
    debug::print_info(4, "More than ", page_size, " runs, have ", out.rows.size(), " runs so far.");
    debug::print_info(0, "next-batch: ", page);
  }
  return out;
}

std::string testqueue_display(const tests::testqueue& rec) {
  return debug::concat("testqueue ", rec.name, " waitons: ", rec.waitons,
                       " item-path: ", rec.item_path);
}

std::vector<std::string> discard_blocked_tests(const Value& /*run_id*/,
                                               const std::string& failed_test,
                                               const std::vector<std::string>& tests,
                                               const tests::TestRecords& test_records) {
  if (tests.empty()) return {};
  debug::print_info(1, "Discarding tests from ", tests, " that are waiting on ", failed_test);
  std::vector<std::string> kept;
  kept.reserve(tests.size());
  // Only direct waits count: if B waits on the failed A, and C on B, this call drops B and keeps
  // C. A name without a record is kept.
  for (const auto& name : tests) {
    auto it = test_records.find(name);
    const bool blocked =
        it != test_records.end() && std::find(it->second.waitons.begin(), it->second.waitons.end(),
                                              failed_test) != it->second.waitons.end();
    if (blocked) {
      debug::print(0, "Discarding test ", name, "(", testqueue_display(it->second), ") due to ",
                   failed_test);
      continue;
    }
    kept.push_back(name);
  }
  return kept;
}

std::vector<db::run_stat> get_run_stats(db::dbstruct& dbstruct, const zelvar::area& area) {
  return db::get_run_stats(dbstruct, area);
}

}  // namespace zv
