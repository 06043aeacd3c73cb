// The run orchestration's part of the programs' wiring: installs its
// procedures into the lower libraries that call back into it
// (docs/architecture.md).
#pragma once

namespace wiring {

// Installs zv::process_triggers as the run database's trigger function and
// as the launcher's, so that a state set by id on the database side or by a
// launch runs the test's triggers too, and runs::remove_test_directory as
// the launcher's and the archiver's removal. Called after the remote
// layer's part; installing again does no harm.
void wire_runs_layer();

// The three parts in their order, as every program that runs tests has
// them: the database layer, the remote layer, the run orchestration. Tests
// that need a program's wiring of these layers call it.
void wire_harness_layers();

}  // namespace wiring
