/*
 * Answers each tolerance look-up with a default-built record, reading no argument.
 */
#include "db/prev_tol.hpp"

namespace tdb {

prev_tol get_prev_tol_for_test(const db::dbdat&, std::int64_t, const std::string&,
                               const std::string&) {
  return {};
}

}  // namespace tdb
