// Settings whose values are not understood: the WARNING that says so, once
// per process for each file, key and value, and what is used instead.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"

namespace configf {

// "WARNING: FILE: [SECTION] KEY \"VALUE\" is not understood, using INSTEAD",
// printed at level 0 the first time this process meets it.
void warn_not_understood(const std::string& file, std::string_view section, std::string_view key,
                         std::string_view value, std::string_view instead);

// The file the area's own settings come from.
std::string area_config_file(const zelvar::area& area);

// A setting that takes one of a few words: the value when it is one of
// `accepted`, else (with the WARNING) `fallback`; nothing when it is not set.
std::optional<std::string> setting_one_of(const ConfigTable* conf, std::string_view section,
                                          std::string_view key,
                                          std::initializer_list<std::string_view> accepted,
                                          std::string_view fallback, const std::string& file);

}  // namespace configf
