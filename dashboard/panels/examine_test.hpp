// The test examination window: one test of one run in a window of its own,
// in a dashboard process of its own. It shows the run, the test, its
// metadata and host, the action buttons with the command line, the state,
// status and comment fields, and the tabs of the test's steps and recorded
// data; the shared timer re-reads the test while the window is open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace dtests {

// Builds and shows the window of test test_id of run run_id, and sets the
// shared timer's ACTION_CB to its re-reading pass. A test that is not in the
// run's database, or whose run has no row, ends the process (zv::Fatal,
// status 1) after its ERROR line on standard output; nothing is created for
// a run whose database file is not there. The area must outlive the window.
// GUI thread.
void examine_test(int run_id, std::int64_t test_id, const zelvar::area& area);

// The re-reading pass of the window built last: re-reads the test when its
// files changed and 250 ms have passed since the last re-read, when 10 s have
// passed, or when a re-read is requested (as after the build), and then
// brings every widget up to date. Does nothing without a window.
void refreshdat();

// The text of the Test Data view: a title line, a rule line and one line per
// row, joined by "\n".
std::string test_data_text(const std::vector<db::test_data>& rows);

}  // namespace dtests
