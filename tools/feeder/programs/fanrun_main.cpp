#include <iostream>

#include "platform/fatal.hpp"
#include "tools/feeder/fanrun.hpp"

namespace {
// The program's wiring function: it installs no seam, the libraries'
// defaults serve it (docs/architecture.md).
void wire_fanrun() {}
}  // namespace

int main() {
  wire_fanrun();
  return zv::run_main(
      [] { return fanrun::run_passes(0, fanrun::last_counter, fanrun::server_host(), std::cout); });
}
