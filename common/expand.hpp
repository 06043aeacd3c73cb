// Inline expansions in configuration lines: #{scheme ...}, #{system ...},
// #{shell ...}, #{getenv ...}, #{get ...}, #{runconfigs-get ...}, #{rget ...}.
#pragma once

#include <string>

#include "common/config_table.hpp"

namespace configf {

// Finds the last inline form of a line: before (1), type (2), argument (3),
// after (4).
inline constexpr const char* var_expand_regex =
    "^(.*)#\\{(scheme|system|shell|getenv|get|runconfigs-get|rget)\\s+([^\\}\\{]*)\\}(.*)";

// A line whose expansions keep producing new forms stops after this many.
inline constexpr int max_expansion_passes = 1000;

// configf:process-line: l with every inline form replaced, the last form of
// the line first. ht is the table being built; allow_system false forbids the
// system and shell forms (they stay as inert text). A form that fails prints
// "ERROR: failed to process config input" with the line and becomes #f.
std::string process_line(const std::string& l, ConfigTable& ht, bool allow_system);

}  // namespace configf
