#include <iostream>

#include "tools/feeder/fanrun.hpp"

int main() { return fanrun::run_passes(0, fanrun::last_counter, fanrun::server_host(), std::cout); }
