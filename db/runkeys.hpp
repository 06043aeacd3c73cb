// The keys of a run area as stored in main.db, a run's key values in the
// shapes callers want, and the area's named variables (table metadat).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"

namespace db {

// A (key name, value) pair of a run; no value stands for NULL (false).
using keyval = std::pair<std::string, std::optional<std::string>>;
using keyval_list = std::vector<keyval>;

// db:get-keys: the key names from table keys, in key order. An error is
// printed and gives the names read before it; `ok` (when given) tells
// whether the read succeeded, for callers that must not go on without keys.
std::vector<std::string> get_keys(const dbdat& db, const zelvar::area& area, bool* ok = nullptr);
std::vector<std::string> get_keys(dbstruct& h, const zelvar::area& area, bool* ok = nullptr);

// Key names go into SQL text as column names: each must be one of `keys`
// (the area's own). Gives the names quoted; for any other name prints an
// ERROR line naming it and gives nothing.
std::optional<std::vector<std::string>> checked_key_columns(const std::vector<std::string>& names,
                                                            const std::vector<std::string>& keys);

// db:get-key-vals: the run's key values in key order (empty for an unknown
// run); the result is also kept in common::keyvals.
std::vector<std::optional<std::string>> get_key_vals(dbstruct& h, const zelvar::area& area,
                                                     int run_id);
// db:get-key-val-pairs
keyval_list get_key_val_pairs(dbstruct& h, const zelvar::area& area, int run_id);
// db:get-target: the values joined by "/", "-na-" for NULL; "" for an
// unknown run.
std::string get_target(dbstruct& h, const zelvar::area& area, int run_id);
// db:get-run-key-val: false for an unknown run, a NULL value or a name that
// is not a key.
zv::Value get_run_key_val(dbstruct& h, const zelvar::area& area, int run_id,
                          const std::string& key);

// db:get-var: the value, a number when its text reads as one; false when
// missing. Updates the launch throttle estimate.
zv::Value get_var(dbstruct& h, const zelvar::area& area, const std::string& var);
// db:set-var, db:del-var
void set_var(dbstruct& h, const zelvar::area& area, const std::string& var, const zv::Value& val);
void del_var(dbstruct& h, const zelvar::area& area, const std::string& var);

}  // namespace db
