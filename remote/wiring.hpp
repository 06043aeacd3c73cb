// The remote layer's part of the programs' wiring: the seams of the layers
// below that the remote call path, the server selection and the nanomsg
// client fill. Called by the programs' wiring functions (wire_zelvar,
// wire_dashboard) after the database layer's part; tests that need the call
// path as a program has it call it too. See docs/architecture.md.
#pragma once

namespace wiring {

// The two parts below in their order. Installing again does no harm.
void wire_remote_layer();

// Starts the remote layer (rmt::startup) and points the layers below at the
// remote call path: the exit's statistics, the registry's server start (to
// the call path's kind_run seam), the synchash client, the task queue's
// look-up, the test database's remote calls and the paths matching
// look-up. Tests that drive the call path with stand-in servers wire this
// part alone.
void wire_remote_call_path();

// Points the registry's server start, the call path's seams (server start,
// client set-up, nanomsg exchange) and the transports' "already running"
// checks at the server selection and the nanomsg client.
void wire_server_selection();

}  // namespace wiring
