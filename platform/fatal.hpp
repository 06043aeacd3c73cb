// The one way library code ends the process: it prints its own message and
// throws Fatal with the exit status; only a program's main turns that into
// an exit (through run_main). A server thread catches it per request, so a
// failing request never ends the server.
//
// Fatal is deliberately not a std::exception: a handler written for ordinary
// failures (`catch (const std::exception&)`) must not turn the end of the
// process into an ERROR line and go on. Only a thread's outermost edge
// catches it, and hands it on.
#pragma once

#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace zv {

class Fatal {
 public:
  // message: what was printed already (kept for callers and tests).
  explicit Fatal(std::string message, int status = 1)
      : message_(std::move(message)), status_(status) {}
  const char* what() const noexcept { return message_.c_str(); }
  int status() const { return status_; }

 private:
  std::string message_;
  int status_;
};

// A program's whole main: body's status; a Fatal's status; any other
// exception printed as "ERROR: <what>" on standard error with status 1.
template <class F>
int run_main(F&& body) noexcept {
  int status = 1;
  try {
    status = body();
  } catch (const Fatal& f) {
    status = f.status();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    status = 1;
  } catch (...) {
    std::cout.flush();
    std::fputs("ERROR: unknown failure\n", stderr);
    status = 1;
  }
  std::cout.flush();
  std::fflush(stdout);
  return status;
}

}  // namespace zv
