// The two ways out of a process: INT and TERM end it promptly, and the
// orderly exit, run at a normal end, writes the runs changed in-process back
// to zelvar.db when the area asks for it and closes the database handles.
//
// common/ does not reach the database layer or the remote layer: their part
// of the exit comes through functions they install once at start-up. With
// nothing installed the exit only prints and pauses.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"

namespace common {

// std-signal-handler: sets time_to_exit, prints "ERROR: Received signal N
// exiting promptly" at level 0 and hands status 0 to main (request_end), which
// runs the registered orderly exit and ends the process. Should main not have
// ended it 10 s later, the line is printed again and the process ends with
// status 0 from here. Called on the signal thread, never from signal context.
[[noreturn]] void std_signal_handler(int signum);

// The hand-off to main. Whatever thread decides that the process is done (a
// signal, a Fatal on a thread main does not join) hands its status here; the
// first status handed wins and wakes main. Returns at once.
void request_end(int status);
// The status handed so far, nothing before the first.
std::optional<int> end_requested();

// A program's main: runs body (through zv::run_main) on a thread of its own
// while the main thread waits for it to return or for an end to be handed
// over. Returns body's status; or, for a handed end, runs the registered
// orderly exit, flushes the output and returns the handed status with
// end_was_handed() true: the body and other threads may still be inside the
// process's tables, so main must then end with _Exit, not return.
int run_program(std::function<int()> body);
bool end_was_handed();
// Whether run_program's main thread is waiting for a handed end.
bool main_is_waiting();

// Ends the process with `status` once the output is flushed, without the
// static tear-down and the atexit handlers. For a program whose body has
// returned with every file and commit written: what the tear-down would do
// (free the tables, close the database connections, the last connection's
// checkpoint of a write-ahead log) the end itself makes needless, and a log
// left for the next opener is safe.
[[noreturn]] void end_without_teardown(int status);

// The outermost edge of a thread that nobody joins: a Fatal is handed to main
// (request_end with its status, its message having been printed); any other
// exception is printed "ERROR: <name> failed: <what>" and ends the thread.
void thread_edge(const char* name, const std::function<void()>& body) noexcept;

// The run's bound on its own signal handling: after `seconds`, prints `line`
// at level 0 and ends the process with `status`, whatever the orderly path is
// doing by then. Its purpose is to end a process that is stuck.
void arm_exit_watchdog(double seconds, int status, std::string line);

// Blocks INT and TERM and starts the one thread that waits for them. Call it
// first in main, before any other thread exists, so that every later thread
// inherits the blocked mask. Children start with the signals unblocked (the
// spawn routine resets the mask). Calls after the first do nothing.
void install_signal_handling();

// Holds SIGPIPE back on the calling thread while it writes to a connection
// whose peer may be gone (an HTTP client whose server ended, a server whose
// client went away): the write fails with EPIPE and the caller reports it,
// instead of the signal ending the whole process. A SIGPIPE raised meanwhile
// is taken before the thread's mask is put back. The process's own
// disposition stays, so a command writing to a closed pipe ends as before.
class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  bool was_blocked_ = false;
};

// Replaces what the signal thread does with INT and TERM (std_signal_handler
// until then; an empty action restores it). The action runs on the signal
// thread; while it runs, further signals wait.
using SignalAction = std::function<void(int signum)>;
// handler: common::set_signal_action
void set_signal_action(SignalAction action);

// What the orderly exit needs of the database layer.
struct ExitSteps {
  // The write-back of the runs used in-process (multi-db-sync new2old).
  std::function<void(const std::vector<int>& run_ids, const zelvar::area& area)> write_back;
  // Closes the in-process handle set and a server's handle set, when set.
  std::function<void(const zelvar::area& area)> close_handle_sets;
  // Closes zelvar.db and the monitor database, when open.
  std::function<void()> close_zelvar_db;
  std::function<void()> close_task_db;
};
// seam: common::set_exit_steps
void set_exit_steps(ExitSteps steps);
// The remote layer's statistics printer (rmt:print-db-stats), called on a
// first exit at verbosity 18. Without one, nothing is printed.
// seam: common::set_print_db_stats
void set_print_db_stats(std::function<void(const zelvar::area& area)> print);

// std-exit-procedure. On a first call (time_to_exit was false): the
// statistics at verbosity 18, the write-back when [setup] zelvar-db has a
// value and runs were used in-process, the handles closed and a 5 s pause.
// A hurried call (something else began the exit) only closes the handles and
// pauses 1 s. Returns once both the pause and the clean-up have finished.
void std_exit_procedure(const zelvar::area& area);

// Registers std_exit_procedure to run at normal exit with a copy of `area`
// (and on a handed end, by run_program). Registering again only replaces the
// area: the exit runs once.
void register_exit_procedure(const zelvar::area& area);

}  // namespace common
