#include <iostream>

#include "platform/fatal.hpp"
#include "tools/feeder/fanrun.hpp"

int main() {
  return zv::run_main(
      [] { return fanrun::run_passes(0, fanrun::last_counter, fanrun::server_host(), std::cout); });
}
