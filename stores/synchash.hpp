// Result deltas of a repeated query: the server keeps, per sync key, the
// last result it sent and answers with the items whose data changed (or are
// new) and the keys that disappeared; the client applies them to its copy.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"

namespace synchash {

// A synchash: key to data, keys compared by structure (5 and "5" differ).
using Synchash = std::unordered_map<zv::Value, zv::Value, zv::ValueHash>;

// synchash:make
inline Synchash make() { return {}; }

// synchash:get-delta: indat is a list of items (key data ...). Afterwards
// the synchash holds exactly indat's keys with their data. Gives the delta
// (changed-items removed-keys), each list last first. An item that is not a
// list of two or more elements raises an error; earlier items stay applied.
zv::Value get_delta(const zv::ValueList& indat, Synchash& sh);

// synchash:server-get: runs the query named by proc (the symbol
// db:get-runs, db:get-tests-for-run-mindata or db:get-test-info-by-ids) on
// run_id's database with params, builds items keyed by row[keynum], and
// gives their delta against the synchash kept for synckey. Requests on one
// sync key are served one at a time. Another name prints "ERROR: sync for
// hash NAME not setup! Edits needed in synchash" on standard output and
// fails; a failing query stores nothing.
zv::Value server_get(db::dbstruct& h, const zelvar::area& area, const zv::Value& run_id,
                     const zv::Value& proc, const zv::Value& synckey, const zv::Value& keynum,
                     const zv::Value& params);

// A copy of the server synchash this process keeps for synckey; nothing
// when it has none.
std::optional<Synchash> server_synchash(const zv::Value& synckey);

// The client's synchashes, by sync key.
using ClientTable = std::unordered_map<zv::Value, Synchash, zv::ValueHash>;

// What synchash:client-get sends through (rmt:synchash-get of the remote
// layer): run-id, proc, synckey, keynum, params, area; gives the reply.
using SynchashGetFn = std::function<zv::Value(const zv::Value& run_id, const zv::Value& proc,
                                              const zv::Value& synckey, const zv::Value& keynum,
                                              const zv::Value& params, const zelvar::area& area)>;
// seam: synchash::set_synchash_get_fn (no default: used unset, it ends the
// program naming itself). An empty function removes it.
void set_synchash_get_fn(SynchashGetFn fn);

// Applies a delta to a client's synchash: each changed item's data stored
// under its key, then each removed key deleted. A reply that is not a list
// of two lists raises an error before anything changes.
void apply_delta(const zv::Value& delta, Synchash& sh);

// synchash:client-get: sends the request, applies the reply to the client's
// synchash for synckey (made on first use) and gives the reply. Raises an
// error when no remote call is installed.
zv::Value client_get(const zelvar::area& area, const zv::Value& proc, const zv::Value& synckey,
                     const zv::Value& keynum, ClientTable& synchash, const zv::Value& run_id,
                     const zv::ValueList& params);

}  // namespace synchash
