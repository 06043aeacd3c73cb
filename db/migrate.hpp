// The one place where a newly created main.db is filled from zelvar.db.
#pragma once

#include "common/zelvar.hpp"

namespace db {

// Runs the old2new step of the multi-database maintenance for every run of
// zelvar.db, for a main.db that this process has just created.
void migrate_new_main_db(const zelvar::area& area);

}  // namespace db
