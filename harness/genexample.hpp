// The two dialogues on the terminal that start a user off: a new run area
// (its directories, zelvar.config and runconfigs.config) and the skeleton of
// one test in an existing area (testconfig, a rules file and a placeholder
// script per step).
//
// Prompts go to standard output, flushed before each read; answers are read
// from standard input one line at a time, so piped answers work as typed
// ones do. Where the dialogue ends the process, these throw zv::Fatal after
// printing their message.
#pragma once

#include <string>

namespace genexample {

// The text of a generated rules file, and of a placeholder step script.
extern const std::string example_rulesift;
extern const std::string example_script;

// Asks for the area's directory, keys, runs directory and link tree, creates
// the directories that are missing and writes the area's two files. Ends
// with status 1 when the user declines to replace an existing zelvar.config
// or when the input ends before the last answer.
void mk_zelvar_config();

// Asks for the description, waitons, priority, steps and items of the test
// named testname and writes tests/<testname>/ of the area found at or up to
// three levels above the current directory. Ends with status 1 for a name
// that is not a plain directory name, when no area is found, when the user
// declines to replace an existing testconfig, or when the input ends before
// the step loop.
void mk_zelvar_test(const std::string& testname);

}  // namespace genexample
