// The Summary tab: what the run area is (its path, keys, user and version),
// the servers registered for it, the sections "setup", "server" and "disks"
// of its zelvar.config as the file reads at the time the tab is built, and
// the run statistics. The servers table and the statistics leave their
// updaters in the dashboard's state; the rest stays as built.
//
// GUI thread only.
#pragma once

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "gui/gui.hpp"

namespace dashboard {

// The tab's outermost box. The configuration is read with its commands not
// run; a file gone since start-up gives matrices with titles and no rows.
// db must live as long as the tab (the program's local handle set does).
gui::Handle summary(db::dbstruct& db, const zelvar::area& area_dat);

}  // namespace dashboard
