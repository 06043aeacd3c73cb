// The harness programs' wiring functions, each called first in its
// program's main: every seam a program fills is installed there and nowhere
// else (docs/architecture.md lists the seams).
#pragma once

// zelvar: the signal thread, the database, remote and run layers' seams
// (wiring::wire_harness_layers) and the database migration's needs.
void wire_zelvar();

// The helpers install no seam: what they call of the libraries runs in
// their own process, on the libraries' defaults. Their functions keep the
// place where one would be installed.
void wire_oprelay();
void wire_rulesift();
void wire_zv_ezstep();
void wire_zv_xterm();
