// The database layer's part of the programs' wiring (docs/architecture.md).
#pragma once

namespace wiring {

// Installs the run database's part of the orderly exit (write-back, closing
// the handles) into common/exit and the event log as debug's log hook.
// Installing again does no harm.
void wire_db_layer();

}  // namespace wiring
