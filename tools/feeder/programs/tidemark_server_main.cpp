#include <cstdio>
#include <cstdlib>

#include "tools/feeder/tidemark_server.hpp"

int main(int argc, char** argv) {
  int status = tidemark_server::run(argc, argv);
  // The queue checker may still be reading its command's output (holding
  // that stream): flush only standard output, and end without running
  // static destructors under its feet.
  std::fflush(stdout);
  std::_Exit(status);
}
