// The HTTP module (remote/http_module.hpp) is loaded when a program first
// makes or serves an HTTP request, not when it starts: most runs of a
// program (a launched test, -version, a dashboard that reads the databases)
// never make one, and loading the HTTP library with its TLS and compression
// libraries, and the TLS set-up it does on load, cost more than the rest of
// such a start.
#pragma once

#include "remote/http_module.hpp"

namespace http_library {

// The module, loaded on the first call: from where this build put it for a
// program run from the build tree, else only from the installed library
// directory. Throws std::runtime_error with the loader's message when it
// cannot be loaded or is not this build's module (each call tries again).
const http_module::Module& module();

}  // namespace http_library
