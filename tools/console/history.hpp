// The consoles' history files, in the GNU History format.
#pragma once

#include <string>

namespace console {

// Lines kept in memory and in the file.
inline constexpr int history_lines = 1000;

// promptel-old's file: $HOME/.zelvar_history, or .zelvar_history in the
// start directory when HOME is unset.
std::string old_history_file();
// promptel's file: .quarn.history in the home directory (HOME, else the
// account's home directory, else the start directory).
std::string home_history_file();

// Makes the file's lines available for recall. A missing file is an empty
// history; one that cannot be read is reported on standard error and the
// console goes on without it.
void load_history(const std::string& path);
// Writes the history back, keeping the last history_lines lines. A failure
// is reported on standard error.
void save_history(const std::string& path);

}  // namespace console
