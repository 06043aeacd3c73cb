// The one way library code ends the process: it prints its own message and
// throws Fatal; only a program's main turns it into an exit with the status.
// A server thread catches it per request, so a failing command never ends a
// server.
#pragma once

#include <stdexcept>
#include <string>

namespace zv {

struct Fatal : std::runtime_error {
  int status;
  Fatal(const std::string& message, int status_) : std::runtime_error(message), status(status_) {}
};

}  // namespace zv
