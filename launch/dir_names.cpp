/*
 * Tests names for use as directories, leaving the verdict on each piece to keys::is_path_part.
 */
#include "launch/dir_names.hpp"

#include "common/keys.hpp"

namespace launch {

bool is_usable_item_path(std::string_view path) {
  if (path.empty()) return true;
  while (true) {
    auto slash = path.find('/');
    // With no slash left, find gives npos and substr takes the whole rest, so "a/" still has its
    // empty last piece checked.
    if (!keys::is_path_part(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::string> first_unusable_dir_name(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!keys::is_path_part(n)) return n;
  return std::nullopt;
}

}  // namespace launch
