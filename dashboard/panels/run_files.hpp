// Run files that cannot be read. One damaged run file must not stop the
// dashboard: its views leave the run out or mark it, the file is named once
// on standard error, and it is not opened again (each try costs the open's
// retries) until it changes on disk. The dashboard only reads such a file;
// it never writes it.
//
// GUI thread.
#pragma once

#include <exception>
#include <string>

namespace dashboard {

// Whether the run's file failed to open or read and has not changed since.
bool run_file_unreadable(int run_id);

// Records that the run's file could not be read (failure says why); the
// first time for this state of the file an ERROR line names it.
void note_unreadable_run_file(int run_id, const std::exception& failure);

// Forgets every file recorded (tests).
void forget_unreadable_run_files();

}  // namespace dashboard
