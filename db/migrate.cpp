#include "db/migrate.hpp"

#include "common/debug.hpp"

namespace db {

void migrate_new_main_db(const zelvar::area&) {
  // The multi-database maintenance (old2new) is not built yet; its call goes
  // here: multi_db_sync(all runs, area, {"old2new"}).
  debug::print_info(4, "no migration from zelvar.db into the new main.db");
}

}  // namespace db
