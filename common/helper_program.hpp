// Where the system's own helper programs are found: one routine for every
// program that starts oprelay, rulesift, zv_ezstep, zv_xterm or zelvar.
#pragma once

#include <string>

namespace common {

// The program to start for the helper `name`, looked for in this order:
//  1. ZV_ZELVAR for "zelvar" (taken as it is, even empty), ZV_PROGRAM_<NAME>
//     for the others (NAME upper-cased: ZV_PROGRAM_OPRELAY, ZV_PROGRAM_ZV_EZSTEP);
//  2. the directory of the running program;
//  3. the build tree's harness directory, when this build's still exists;
//  4. PATH.
// An executable found in 2-4 is given by its absolute path; when none is
// found the bare name is returned, so that starting it reports the failure.
std::string helper_program(const std::string& name);

}  // namespace common
