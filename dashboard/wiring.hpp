// The dashboard's wiring function, called first in its main: every seam the
// dashboard fills is installed there and nowhere else (docs/architecture.md
// lists the seams).
#pragma once

// The signal thread (before any other thread exists), then
// wire_dashboard_seams.
void wire_dashboard();

// The seams alone: the database, remote and run layers'
// (wiring::wire_harness_layers), the option parser's usage report that
// neither prints nor ends the program, the library's messages to the user
// as dashboard::message_window pop-ups and the views' menu bar as
// dashboard::main_menu. Tests of the start-up install these through it.
void wire_dashboard_seams();
