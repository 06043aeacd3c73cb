// Detaching a server from its terminal, and the ^C handlers a process may
// choose for itself. (The unit's namespace carries a trailing underscore:
// the C library declares a function daemon.)
#pragma once

#include <functional>

namespace daemon_ {

// The variable that marks the detached copy of a server process.
inline constexpr const char* detached_marker = "ZV_SERVER_DETACHED";

// daemon:ize. In the first process: starts the same program again with the
// same arguments, in a new session, in "/", with descriptors 0 to 2 on
// /dev/null and the marker set, then ends this process with status 0
// (zv::Fatal). In the copy (the marker is set) it returns at once, so the
// code after it runs only there. A failure to start the copy throws.
void ize();

// Whether this process is the detached copy.
bool is_detached_copy();

// Blocks INT in the calling thread (call it first in main, before other
// threads exist) and starts the thread that waits for it and runs
// `handler` with the signal number, never in signal context.
// test seam: daemon_::install_interrupt_handler
void install_interrupt_handler(std::function<void(int)> handler);

}  // namespace daemon_

namespace http_transport {
// The HTTP server's ^C: blocks further INT, prints the ERROR line, and 3 s
// later "       Done." and the end of the process with status 4.
void server_signal_handler(int signum);
}  // namespace http_transport

namespace nmsg_transport {
// The nanomsg client's ^C: as the server's, without blocking INT; beside it
// a thread takes a reply still under way off the run-0 connection's socket
// (at most 3 s), unless a response was received already.
void client_signal_handler(int signum);
}  // namespace nmsg_transport
