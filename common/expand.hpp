// Inline expansions in configuration lines: #{scheme ...}, #{system ...},
// #{shell ...}, #{getenv ...}, #{get ...}, #{runconfigs-get ...}, #{rget ...}.
#pragma once

#include <string>

#include "common/config_table.hpp"

namespace configf {

// configf:process-line: l with every inline form replaced, the last form of
// the line first. ht is the table being built; allow_system false forbids the
// system and shell forms (they stay as inert text).
std::string process_line(const std::string& l, ConfigTable& ht, bool allow_system);

}  // namespace configf
