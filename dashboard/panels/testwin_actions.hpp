// The "Actions" of the test examination window: viewing the test's log,
// opening a terminal in its run directory, harness command lines put into
// the command box (re-run the test, remove it, kill the run's running
// tests), and running a command line through the shell inside the area's
// [dashboard] pre-command and post-command.
//
// Every value put into a command line is one shell word. The configured
// pre-command, post-command and viewer command run as they are; the command
// text between them is escaped for the quoting that the pre-command leaves
// open, so that what the wrapper runs is exactly the command box's text.
#pragma once

#include <optional>
#include <string>

#include "common/zelvar.hpp"
#include "dashboard/panels/testwin.hpp"

namespace dtests {

// [dashboard] pre-command of the area; else default_override when given;
// else the xterm wrapper's opening, which leaves a double quote open.
std::string get_pre_command(const zelvar::area& area_dat,
                            const std::optional<std::string>& default_override = std::nullopt);
// [dashboard] post-command, with the same fall-backs; by default it waits
// for a key, closes the quote and puts the terminal in the background.
std::string get_post_command(const zelvar::area& area_dat,
                             const std::optional<std::string>& default_override = std::nullopt);

// The command text written so that, placed after pre, the shell hands it on
// unchanged: with a double quote left open \, $, ` and " are escaped; with a
// single quote left open each ' becomes '\''; otherwise it is unchanged.
std::string escape_for_wrapper(const std::string& pre, const std::string& text);

// The buttons that fill the command box ("Run Test", "Clean Test",
// "Kill All Jobs").
void run_test(const window_values& w);
void remove_test(const window_values& w);
void kill_jobs(const window_values& w);
// "CleanRunExecute!": removes the test from the run and runs it again, in
// the wrapper, at once; the command box is not touched.
void clean_run_execute(const window_values& w);
// "Execute!": the command box's text in the wrapper, through the shell in
// the area's top directory; waits for the shell.
void execute(const window_values& w);

// "View Log": the window's log file.
void viewlog(const window_values& w);
// A log named relative to the run directory (the steps matrix's log cells).
void view_a_log(const window_values& w, const std::string& lfile);
// "Start Xterm": zv_xterm in the run directory, titled with the full name.
void xterm(const window_values& w);

}  // namespace dtests

namespace dashboard_tests {

// Shows the file: with [setup] htmlviewercmd V the shell runs
// "( V <file> ) &", else the desktop's opener gets it. Returns once started.
void run_html_viewer(const std::string& lfilename, const zelvar::area& area_dat);

}  // namespace dashboard_tests
