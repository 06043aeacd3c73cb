// Names that the launcher turns into directories (test, run and key names,
// item paths) must each stay one directory below their parent; the check is
// the one the run's own directory is made with (keys::is_path_part).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launch {

// Names that can each stand as one directory, joined by single "/"; the
// empty path (no item) is usable too.
bool is_usable_item_path(std::string_view path);

// The first value that cannot stand as one directory, for the error line.
std::optional<std::string> first_unusable_dir_name(const std::vector<std::string>& names);

}  // namespace launch
