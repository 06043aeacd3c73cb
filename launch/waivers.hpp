// Whether a failing test keeps the waiver of its previous run: each waiver
// of the test's [waivers] section compares files of the new run directory
// with the same files of the previous one through a command, and the waiver
// carries over only when every comparison succeeds.
#pragma once

#include <string>
#include <string_view>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace tests {

inline constexpr std::string_view diff_rule = "diff %file1% %file2%";
inline constexpr std::string_view rulesift_rule =
    "diff %file1% %file2% | rulesift %waivername%.rulesift %waivername%.html";

// The template with %waivername%, %file1% and %file2% replaced in one pass
// (so an inserted value is never searched again). The directories and the
// waiver name are shell-quoted; the file pattern stays bare for the shell
// to expand.
std::string waiver_command(std::string_view templ, const std::string& waiver_name,
                           const std::string& rundir, const std::string& prevdir,
                           const std::string& file_pattern);

// tests:check-waiver-eligibility: testdat's testname and rundir, prev's
// rundir. The commands run in the run directory, through the shell; the
// process's own directory never changes.
bool check_waiver_eligibility(const db::test& testdat, const db::test& prev_testdat,
                              const zelvar::area& area_dat);

}  // namespace tests
