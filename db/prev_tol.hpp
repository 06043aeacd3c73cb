// The tolerance look-up of the per-test database, which the run database's
// CSV import asks when a record brings no expected value, tolerance or
// units. It lives here because the stores build on the run database.
#pragma once

#include <cstdint>
#include <string>

#include "db/records.hpp"
#include "platform/value.hpp"

namespace tdb {

// The previous expected value, tolerance and units of a variable.
struct prev_tol {
  zv::Value expected = false;
  zv::Value tol = false;
  zv::Value units = false;
};

// tdb:get-prev-tol-for-test: no earlier values are kept, so all three are
// false for any arguments; the database is not read.
prev_tol get_prev_tol_for_test(const db::dbdat& testdb, std::int64_t test_id,
                               const std::string& category, const std::string& variable);

}  // namespace tdb
