// Readying a run area for the process: its configuration loaded into the
// run-area record once, the transport checked, the link tree and the
// database directory made (the link tree kept absolute in the record), and
// ZV_LINKTREE and ZV_RUN_AREA_HOME exported for children.
#pragma once

#include <string>

#include "common/zelvar.hpp"

namespace launch {

// launch:setup-for-run: the area's top directory. When the record already
// holds a configuration and force is false, nothing is done and the record's
// path is returned. Every failure that leaves the area unusable prints its
// ERROR line and ends the process with status 1.
std::string setup_for_run(zelvar::area& area, bool force = false);

}  // namespace launch
