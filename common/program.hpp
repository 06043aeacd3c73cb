// Definitions that the library reads but each program supplies: the help
// text printed with the usage line and the build's source revision.
#pragma once

#include <optional>
#include <string>

namespace program {

// The help text (`help`), when the program defines one.
std::optional<std::string> help();
void set_help(std::string text);
void clear_help();

// zelvar-fossil-hash: 40 hexadecimal digits of the build's revision (the
// source tree's at configuration time unless the program sets another).
std::string fossil_hash();
void set_fossil_hash(std::string hash);

// The program's name as invoked (argv[0]), for usage lines.
std::string name();
void set_name(std::string argv0);

}  // namespace program
