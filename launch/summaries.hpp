// The HTML pages of a finished test: the test's own summary page in its run
// directory, and the roll-up page of an iterated test in its top-level
// directory, regenerated under a lock file by whichever item finishes and
// recorded as the top-level test's final log. Every field a page prints is
// escaped; each page is written beside its name and renamed into place, so a
// reader never sees half a page.
#pragma once

#include <cstdint>
#include <string>

#include "common/zelvar.hpp"

namespace tests {

// tests:summarize-test: writes test-summary.html into the test's run
// directory. Without a record of the test (or without a run directory) an
// ERROR line says so and nothing is written; other failures reach the caller.
void summarize_test(int run_id, std::int64_t test_id, const zelvar::area& area_dat);

// tests:summarize-items: regenerates zelvar-rollup-<test>.html in the
// top-level test's directory (the current directory when it has none) when
// the top-level final log is still the default or already this page, or when
// force is set; then records the page as that final log. A regeneration of
// another process that began at or after this call is left to do the work.
// Never changes the process's current directory.
void summarize_items(int run_id, std::int64_t test_id, const std::string& test_name, bool force,
                     const zelvar::area& area_dat);

// tests:generate-html-summary-for-iterated-test: writes the roll-up page of
// the test's items to outputfilename (relative to the current directory).
void generate_html_summary_for_iterated_test(int run_id, std::int64_t test_id,
                                             const std::string& test_name,
                                             const std::string& outputfilename,
                                             const zelvar::area& area_dat);

}  // namespace tests
