// A small CSV reader for single-line records: fields separated by commas,
// each trimmed of surrounding white space; a field in double quotes may hold
// commas, and a doubled quote inside it stands for one quote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::csv {

// The fields of one line; nothing when a quoted field is not closed.
std::optional<std::vector<std::string>> parse_line(std::string_view line);

}  // namespace zv::csv
