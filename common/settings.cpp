/*
 * Checks word-valued settings against the accepted words and reports the ones that do not match,
 * naming the file they came from.
 */
#include "common/settings.hpp"

#include "common/debug.hpp"

namespace configf {

void warn_not_understood(const std::string& file, std::string_view section, std::string_view key,
                         std::string_view value, std::string_view instead) {
  // A run reads its settings again for every test and pass.
  debug::print_once(0, debug::concat("WARNING: ", file, ": [", section, "] ", key, " \"", value,
                                     "\" is not understood, using ", instead));
}

// A recorded file path wins over the area's directory; an empty directory gives "./zelvar.config".
std::string area_config_file(const zelvar::area& area) {
  if (area.configinfo && area.configinfo->filepath) return *area.configinfo->filepath;
  return (area.path.empty() ? std::string(".") : area.path) + "/zelvar.config";
}

std::optional<std::string> setting_one_of(const ConfigTable* conf, std::string_view section,
                                          std::string_view key,
                                          std::initializer_list<std::string_view> accepted,
                                          std::string_view fallback, const std::string& file) {
  auto value = lookup(conf, section, key);
  // An unset key returns nothing and prints no warning, so the caller can tell it from a rejected
  // value, which yields the fallback.
  if (!value) return std::nullopt;
  // The comparison is exact, so "Yes" does not match "yes". The fallback itself is not checked
  // against the accepted words.
  for (std::string_view a : accepted)
    if (*value == a) return value;
  warn_not_understood(file, section, key, *value, fallback);
  return std::string(fallback);
}

}  // namespace configf
