#include "launch/dir_names.hpp"

namespace launch {

bool is_usable_dir_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool is_usable_item_path(std::string_view path) {
  if (path.empty()) return true;
  while (true) {
    auto slash = path.find('/');
    if (!is_usable_dir_name(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::string> first_unusable_dir_name(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!is_usable_dir_name(n)) return n;
  return std::nullopt;
}

}  // namespace launch
