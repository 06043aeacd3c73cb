/*
 * Keeps the last result of a query per sync key and reduces each new result to what changed since.
 * On the server, server_get checks the request, build_items turns the rows into key and data
 * pairs, and get_delta compares them with the stored synchash while updating it. On the client,
 * client_get sends the request through an installed function, checks the reply and merges it into
 * its own table. Both sides stay equal only if each delta is applied once and in the order it was
 * made.
 */
#include "stores/synchash.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "db/files.hpp"
#include "db/runlist.hpp"
#include "db/test_queries.hpp"
#include "platform/guarded.hpp"
#include "platform/seam.hpp"

namespace synchash {

using zv::Value;

namespace {

// Elements after the second are allowed, but only the first two, key and data, are ever stored.
bool is_item(const Value& v) { return v.is_proper_list() && v.size() >= 2; }

// A server synchash and the mutex that keeps the requests on its sync key
// from interleaving. The synchash exists once a request built its items.
struct Entry {
  std::mutex m;
  std::optional<Synchash> sh;
};

// *synchashes*: sync key to its entry; entries are never removed.
zv::Guarded<std::unordered_map<Value, std::shared_ptr<Entry>, zv::ValueHash>> synchashes;

zv::Seam<SynchashGetFn> client_fn("synchash::set_synchash_get_fn");

// Only a text counts; a symbol, a number or false gives nothing.
std::optional<std::string> text_or_none(const Value& v) {
  if (v.is_text()) return v.as_text();
  return std::nullopt;
}

std::vector<std::string> texts(const Value& v) {
  std::vector<std::string> out;
  if (!v.is_proper_list() && !v.is_vector()) return out;
  for (const auto& s : v.items())
    out.push_back(s.is_text() || s.is_symbol() ? s.as_string() : s.display());
  return out;
}

// A missing trailing parameter reads as false, so short parameter lists are accepted. The static
// value keeps the returned reference valid.
const Value& param(const zv::ValueList& p, std::size_t i) {
  static const Value none(false);
  return i < p.size() ? p[i] : none;
}

// The query's result as items keyed by row[keynum], in result order.
zv::ValueList build_items(db::dbstruct& h, const zelvar::area& area, int run_id,
                          const std::string& name, std::size_t keynum, const zv::ValueList& p) {
  // The database is chosen by the request's run_id, even when the query's own first parameter
  // names a run.
  const db::dbdat d = db::get_db(h, area, run_id);
  zv::ValueList rows;
  zv::ValueList items;
  if (name == "db:get-runs") {
    std::vector<db::key_pattern> keypatts;
    const Value& kp = param(p, 3);
    if (kp.is_proper_list() || kp.is_vector()) {
      for (const auto& pair : kp.items()) {
        if (!(pair.is_proper_list() || pair.is_vector()) || pair.size() < 1)
          throw std::invalid_argument("a key pattern is a (key pattern) pair");
        keypatts.emplace_back(pair[0].as_string(),
                              pair.size() > 1 ? text_or_none(pair[1]) : std::nullopt);
      }
    }
    const db::header_rows r =
        db::get_runs(d, area, text_or_none(param(p, 0)), param(p, 1), param(p, 2), keypatts);
    zv::ValueList header;
    for (const auto& col : r.header) header.emplace_back(col);
    // The column names travel as an item of their own under the text key "header". They are
    // compared like a row, so they are sent the first time and then only when the columns change.
    items.push_back(Value::list({Value("header"), Value::list(std::move(header))}));
    for (const auto& row : r.rows) rows.push_back(Value::vector(row));
  } else if (name == "db:get-tests-for-run-mindata") {
    rows = db::get_tests_for_run_mindata(d, area, param(p, 0), param(p, 1), texts(param(p, 2)),
                                         texts(param(p, 3)), param(p, 4).is_true());
  } else {
    // This branch is db:get-test-info-by-ids, the one name left after server_get's check. Ids that
    // aren't integers are skipped, and the request's run_id is used when the first parameter isn't
    // an integer.
    const Value& rid = param(p, 0);
    std::vector<std::int64_t> ids;
    const Value& idv = param(p, 1);
    if (idv.is_proper_list() || idv.is_vector())
      for (const auto& id : idv.items())
        if (id.is_integer()) ids.push_back(id.as_integer());
    for (const auto& t : db::get_test_info_by_ids(
             d, area, rid.is_integer() ? static_cast<int>(rid.as_integer()) : run_id, ids))
      rows.push_back(t.to_value());
  }
  for (auto& row : rows) {
    if (!row.is_vector() || row.size() <= keynum)
      throw std::invalid_argument("a row of the sync query has no key at position " +
                                  std::to_string(keynum));
    // The key is copied out before the row is moved, and it also stays in the row. With keynum 0
    // the row (7 "a") becomes the item (7 (7 "a")).
    Value key = row[keynum];
    items.push_back(Value::list({std::move(key), std::move(row)}));
  }
  return items;
}

}  // namespace

// Compares and updates in one pass. With a=1 and b=2 stored and the items (a 1) (c 3) coming in, a
// is equal and left out, c is stored and reported as changed, and b, which was not seen, is erased
// and reported as removed.
Value get_delta(const zv::ValueList& indat, Synchash& sh) {
  std::vector<Value> old_keys;
  old_keys.reserve(sh.size());
  for (const auto& [k, v] : sh) old_keys.push_back(k);
  zv::ValueList changed;
  std::unordered_set<Value, zv::ValueHash> seen;
  seen.reserve(indat.size());
  const Value absent(false);
  for (const auto& item : indat) {
    if (!is_item(item)) throw std::invalid_argument("a sync item is a list of key and data");
    const Value& key = item[0];
    const Value& data = item[1];
    auto it = sh.find(key);
    const Value& stored = it == sh.end() ? absent : it->second;
    if (!(data == stored)) {
      changed.push_back(item);
      if (it == sh.end())
        sh.emplace(key, data);
      else
        it->second = data;
    }
    seen.insert(key);
  }
  // Only keys held before the pass can have disappeared. Walking the copied list lets the loop
  // erase from the synchash without disturbing an iteration over it.
  zv::ValueList removed;
  for (auto& k : old_keys) {
    if (seen.count(k)) continue;
    sh.erase(k);
    removed.push_back(std::move(k));
  }
  std::reverse(changed.begin(), changed.end());
  std::reverse(removed.begin(), removed.end());
  return Value::list({Value::list(std::move(changed)), Value::list(std::move(removed))});
}

Value server_get(db::dbstruct& h, const zelvar::area& area, const Value& run_id, const Value& proc,
                 const Value& synckey, const Value& keynum, const Value& params) {
  // The query name comes from peers: only these three are run.
  const std::string name = proc.is_symbol() ? proc.symbol_name() : proc.display();
  if (!proc.is_symbol() || (name != "db:get-runs" && name != "db:get-tests-for-run-mindata" &&
                            name != "db:get-test-info-by-ids")) {
    std::cout << "ERROR: sync for hash " << name << " not setup! Edits needed in synchash"
              << std::endl;
    throw std::invalid_argument("sync for hash " + name + " not setup");
  }
  // Checked before the cast to size_t, where a negative number would become a huge position.
  if (!keynum.is_integer() || keynum.as_integer() < 0)
    throw std::invalid_argument("synchash keynum must be a non-negative integer");
  const int rid = run_id.is_integer() ? static_cast<int>(run_id.as_integer()) : 0;
  const zv::ValueList no_params;
  const zv::ValueList& p =
      params.is_proper_list() || params.is_vector() ? params.items() : no_params;

  // The table's lock is held just long enough to find or make the entry, so a slow query holds up
  // requests on its own sync key but not those on others.
  std::shared_ptr<Entry> entry = synchashes.with([&](auto& t) {
    auto& e = t[synckey];
    if (!e) e = std::make_shared<Entry>();
    return e;
  });
  // The query runs under the key's mutex too, so that the results are
  // applied in the order they were read.
  std::lock_guard g(entry->m);
  const zv::ValueList items =
      build_items(h, area, rid, name, static_cast<std::size_t>(keynum.as_integer()), p);
  // Reached only when the query succeeded, so a first request that fails leaves the entry without
  // a synchash and server_synchash still gives nothing.
  if (!entry->sh) entry->sh.emplace();
  return get_delta(items, *entry->sh);
}

std::optional<Synchash> server_synchash(const Value& synckey) {
  // Uses find and not the index operator, so that asking about an unknown key doesn't create an
  // entry. The copy is made under the entry's mutex and therefore waits for a running request on
  // that key.
  std::shared_ptr<Entry> entry = synchashes.with([&](auto& t) {
    auto it = t.find(synckey);
    return it == t.end() ? nullptr : it->second;
  });
  if (!entry) return std::nullopt;
  std::lock_guard g(entry->m);
  return entry->sh;
}

void set_synchash_get_fn(SynchashGetFn fn) { client_fn.install(std::move(fn)); }

namespace {
// Checks the whole reply, each changed item included, before anything is stored, so a malformed
// one can't leave a synchash half updated.
void check_delta(const Value& delta) {
  if (!delta.is_proper_list() || delta.size() < 2 || !delta[0].is_proper_list() ||
      !delta[1].is_proper_list())
    throw std::invalid_argument("a sync reply is a list of changed items and removed keys");
  for (const auto& item : delta[0].items())
    if (!is_item(item)) throw std::invalid_argument("a sync item is a list of key and data");
}
}  // namespace

void apply_delta(const Value& delta, Synchash& sh) {
  check_delta(delta);
  for (const auto& item : delta[0].items()) sh.insert_or_assign(item[0], item[1]);
  // Erasing a key that the client doesn't hold does nothing.
  for (const auto& key : delta[1].items()) sh.erase(key);
}

Value client_get(const zelvar::area& area, const Value& proc, const Value& synckey,
                 const Value& keynum, ClientTable& synchash, const Value& run_id,
                 const zv::ValueList& params) {
  const SynchashGetFn fn = client_fn.get();
  Value reply = fn(run_id, proc, synckey, keynum, Value::list(params), area);
  check_delta(reply);  // before the client's table is touched
  // The index operator makes an empty synchash on first use. It comes after the check, so a bad
  // reply doesn't leave an empty entry behind.
  apply_delta(reply, synchash[synckey]);
  return Value::list({reply[0], reply[1]});
}

}  // namespace synchash
