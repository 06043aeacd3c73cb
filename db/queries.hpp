// The fixed set of named update statements on test rows that other
// processes may ask a run's database to perform by name, never by SQL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// db:queries, in table order.
const std::vector<std::pair<std::string, std::string>>& queries();
// db:special-queries: request names that have no statement.
const std::vector<std::string>& special_queries();
// db:lookup-query: the statement of that name; nothing when there is none.
std::optional<std::string> lookup_query(std::string_view name);

// db:general-call: runs the named statement once with the parameters bound
// in order, after the busy back-off. SQLite errors and unknown names are
// raised to the caller. Returns true.
bool general_call(const dbdat& d, std::string_view name, const zv::ValueList& params,
                  const zelvar::area& area);

// Test ids of run r lie from r * 30000 up to (r + 1) * 30000 - 1; an id past
// the range is reported (it would collide with the next run's tests).
void check_test_id_range(std::int64_t run_id, std::int64_t test_id);

}  // namespace db
