/*
 * Passes multi_db_sync a copy, since it takes a mutable area.
 */
#include "db/migrate.hpp"

#include "db/multi_sync.hpp"

namespace db {

void migrate_new_main_db(const zelvar::area& area) {
  zelvar::area a = area;
  multi_db_sync(std::nullopt, a, {"old2new"});
}

}  // namespace db
