// The information panels of the test examination window: the test, its
// metadata, the host and resources of its last execution, and its run. Each
// is a titled frame of caption and value labels built once; the test, host
// and metadata panels register one updater per value label, through which
// the window keeps them current.
#pragma once

#include <string>

#include "common/zelvar.hpp"
#include "dashboard/panels/testwin.hpp"
#include "db/records.hpp"
#include "db/runkeys.hpp"
#include "gui/gui.hpp"

namespace dtests {

// "Test Info". Registers testname, item-path, teststate, testcomment, testid
// and testdate through store_label and enters teststatus into widgets
// itself: it recolours (FGCOLOR first) and retitles the status label only
// when the status text changes. The comment updater also brings the shared
// comment box (dashboard_comment_share_slot) to a comment written elsewhere.
gui::Handle test_info_panel(const db::test& testdat, const store_proc<db::test>& store_label,
                            updater_table<db::test>& widgets);

// "Test Meta Data": author, owner, reviewed, tags and the wrapped description.
gui::Handle test_meta_panel(const db::testmeta& testmeta,
                            const store_proc<db::testmeta>& store_meta);

// The description wrapped at white space into lines of at most 40 columns,
// joined by newlines; a longer word stands alone on its line, uncut.
std::string test_meta_panel_get_description(const db::testmeta& testmeta);

// "Remote host and Test Run Info": host, uname, disk free, CPU load, run
// duration, log file and top process id.
gui::Handle host_info_panel(const db::test& testdat, const store_proc<db::test>& store_label);

// "Zelvar Run Info": the key values, run name, run id and run date of the
// test's run (slot run_id), read once from the handle set.
gui::Handle run_info_panel(db::dbstruct& db, const db::keyval_list& keydat, const db::test& testdat,
                           const std::string& runname, const zelvar::area& area_dat);

}  // namespace dtests
