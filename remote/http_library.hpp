// The HTTP library is loaded when a program first uses it, not when the
// program starts: most runs of a program (a launched test, -version, a
// dashboard that reads the databases) never make an HTTP request, and
// loading the library with its TLS and compression libraries, and the TLS
// set-up it does on load, cost more than the rest of such a start.
//
// The calls that the programs make into the library are defined here as
// stubs that load it on their first call and jump to its own code from then
// on. A program that links the library itself calls it directly.
#pragma once

namespace http_library {

// Loads the library now, when it is not loaded yet. Throws
// std::runtime_error with the loader's message when it cannot be loaded or
// lacks a call. A stub called before loading loads the library itself and
// ends the program with that message when it cannot.
void load();

}  // namespace http_library
