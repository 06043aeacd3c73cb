#include <cstdio>
#include <cstdlib>

#include "platform/fatal.hpp"
#include "tools/feeder/tidemark_server.hpp"

namespace {
// The program's wiring function: it installs no seam, the libraries'
// defaults serve it (docs/architecture.md).
void wire_tidemark_server() {}
}  // namespace

int main(int argc, char** argv) {
  wire_tidemark_server();
  int status = zv::run_main([&] { return tidemark_server::run(argc, argv); });
  // The queue checker may still be reading its command's output (holding
  // that stream): flush only standard output, and end without running
  // static destructors under its feet.
  std::fflush(stdout);
  std::_Exit(status);
}
