// Choosing the disk a test runs on: the [disks] entry with the most free
// space above [setup] minspace.
#pragma once

#include <optional>
#include <string>

#include "common/config_table.hpp"

namespace launch {

// get-best-disk: the directory of the chosen disk; nothing when there is no
// [disks] section. When the section exists and no disk qualifies, prints the
// no-disk ERROR line and throws zv::Fatal with status 1.
std::optional<std::string> get_best_disk(const configf::ConfigTable& configdat);

}  // namespace launch
