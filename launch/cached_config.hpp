// The run's snapshot of the area's parsed main configuration, kept in the
// run's directory of the link tree, so that every test the run launches sees
// the configuration as it was when the run started; and the reading of the
// main file itself when there is no snapshot.
#pragma once

#include <memory>

#include "common/zelvar.hpp"

namespace launch {

// launch:cache-config: with -runtests, writes the area's table as
// LINKTREE/TARGET/RUNNAME/.zelvar.cfg.N (N the time in seconds) and points
// the link .zelvar.cfg there. A snapshot or link that cannot be written is
// reported, and the link to an older snapshot is removed. Target parts or a
// run name that would lead out of the link tree are refused with an ERROR
// line, and nothing is made.
void cache_config(const zelvar::area& area);

// launch:read-cached-config: in a launched test (ZV_CMDINFO set), the table
// of the run's snapshot with ZV_RUN_AREA_HOME as the top directory; null when
// there is no readable snapshot, or (with an ERROR line) when ZV_TARGET or
// ZV_RUNNAME would lead out of the link tree.
std::shared_ptr<configf::ConfigInfo> read_cached_config();

// launch:read-zelvar-config: the file of -config (default zelvar.config)
// found and read, only in ZV_RUN_AREA_HOME when that is set; exports
// ZV_RUNNAME from -runname or :runname.
std::shared_ptr<configf::ConfigInfo> read_zelvar_config();

}  // namespace launch
