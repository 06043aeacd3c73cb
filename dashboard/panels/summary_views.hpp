// The views of the dashboard's Summary tab: the area's key names, one
// section of its configuration, the user and version, the run statistics
// and the server registry. The configuration views are filled once; the
// statistics and the servers leave an updater in the dashboard's state,
// which its refresh calls. GUI thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "gui/gui.hpp"

namespace dcommon {

// The key names of section "fields": the counter in the hidden column 0,
// the name in column 1 under "Key Name". A click prints the control, the
// cell and the mouse status on standard output.
gui::Handle keys_matrix(const configf::ConfigTable& rawconfig);

// A vertical box: a label ("Settings from [section]", or title) above a
// matrix of the section's variables and values under the given column
// titles. A variable without a value shows an empty cell.
gui::Handle section_matrix(const configf::ConfigTable& rawconfig, const std::string& sectionname,
                           const std::string& varcolname, const std::string& valcolname,
                           const std::optional<std::string>& title = std::nullopt);

// "About this Zelvar area": the login name of the process's account and the
// version signature.
gui::Handle general_info();

// A vertical box holding the table of test counts, a "Totals" line and one
// line per run, one column per state (per status for completed tests).
// Filled once here; the updater, stored in dashboard::update_summary_tab,
// reads the statistics of dashboard::area_dat over dbstruct afresh on each
// call and throws what the query throws.
gui::Handle run_stats(std::shared_ptr<db::dbstruct> dbstruct);

// The servers registered in the area's monitor database, one line each,
// under the titles written here. The updater, stored in
// dashboard::update_servers_table and not run here, rewrites only the cells
// whose text changed. It throws std::runtime_error when the monitor
// database could not be opened.
gui::Handle servers_table(const zelvar::area& area_dat);

}  // namespace dcommon
