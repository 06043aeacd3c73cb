// Names that the launcher turns into directories (test, run and key names,
// item paths) must each stay one directory below their parent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launch {

// Not empty, not "." or "..", and holding no "/" and no NUL byte.
bool is_usable_dir_name(std::string_view name);

// Usable names joined by single "/"; the empty path (no item) is usable too.
bool is_usable_item_path(std::string_view path);

// The first value that cannot stand as one directory, for the error line.
std::optional<std::string> first_unusable_dir_name(const std::vector<std::string>& names);

}  // namespace launch
