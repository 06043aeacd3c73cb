// A small program with one of the ^C handlers installed, for the tests:
//   zv_test_interrupt http|nmsg
// prints "ready" once the handler waits, then only waits for its end.
#include <cstdio>
#include <string>

#include "remote/daemon.hpp"
#include "remote/server_end.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "http";
  daemon_::install_interrupt_handler(mode == "nmsg" ? nmsg_transport::client_signal_handler
                                                    : http_transport::server_signal_handler);
  std::puts("ready");
  std::fflush(stdout);
  server::await_end();
}
