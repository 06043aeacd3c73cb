#include "remote/server.hpp"

#include <charconv>
#include <string>

#include "common/config_table.hpp"

namespace server {

double get_timeout(const zelvar::area& area) {
  const auto text = configf::lookup(area.configdat.get(), "server", "timeout");
  if (!text || text->empty()) return 60;
  double hours = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, hours);
  if (ec != std::errc() || p != end) return 60;
  return hours * 60 * 60;
}

}  // namespace server
