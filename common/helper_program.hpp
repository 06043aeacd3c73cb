// Where the system's own helper programs are found: one routine for every
// program that starts oprelay, rulesift, zv_ezstep, zv_xterm or zelvar.
#pragma once

#include <optional>
#include <string>

namespace common {

// The program to start for the helper `name`, looked for in this order:
//  1. ZV_ZELVAR for "zelvar" (taken as it is, even empty), ZV_PROGRAM_<NAME>
//     for the others (NAME upper-cased: ZV_PROGRAM_OPRELAY, ZV_PROGRAM_ZV_EZSTEP);
//  2. the directory of the running program;
//  3. the build tree's harness directory, only for a program run from the
//     build tree (zv::build_tree; never for an installed one);
//  4. PATH.
// The variable's program is the user's own choice and is taken as given. A
// program found in 2-4 must be owned by root or this user and not writable
// by others; another is skipped with a WARNING (once per file). An
// executable found is given by its absolute path; when none is found the
// bare name is returned, so that starting it reports the failure.
std::string helper_program(const std::string& name);

// The same, with nothing when no program is found (a variable that is set
// counts as found).
std::optional<std::string> find_helper_program(const std::string& name);

}  // namespace common
