// Server-side procedures shared by the transports and the call path.
#pragma once

#include "common/zelvar.hpp"

namespace server {

// server:get-timeout: [server] timeout in hours as seconds; 60 when unset
// or not a number.
double get_timeout(const zelvar::area& area);

}  // namespace server
