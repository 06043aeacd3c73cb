// The dashboard program. The start-up is dashboard::run_program; main only
// readies the signals and the GUI thread first, and ends the process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/exit.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/startup.hpp"
#include "dashboard/wiring.hpp"
#include "gui/gui.hpp"
#include "launch/rerun.hpp"
#include "platform/fatal.hpp"

namespace {

void flush_both() {
  std::cout.flush();
  std::fflush(stdout);
  std::cerr.flush();
  std::fflush(stderr);
}

// INT and TERM, on the signal thread, which has printed the signal's line:
// the event loop is asked to end with status 0 and main ends the process.
// Should it still run after 5 s (plus the re-runs' kill pause when a step
// re-run was going), the process ends here.
void on_signal(int) {
  dashboard::exit_started = true;
  gui::post([] { gui::quit(0); });
  double bound = 5.0;
  if (ezsteps::reruns_running() > 0) bound += ezsteps::rerun_kill_pause;
  // A bound in real time, not a pause: main normally ends the process first.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(bound * 1000)));
  flush_both();
  gui::close();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any other thread exists: the signal thread (every later
  // thread inherits the blocked INT and TERM) and the seams.
  wire_dashboard();
  // Then the GUI thread is this one before any library thread can post.
  gui::open();
  common::set_signal_action(on_signal);
  const std::vector<std::string> words(argv, argv + argc);
  const int status = zv::run_main([&] { return dashboard::run_program(words); });
  // No static destructor runs under a library thread: the process ends here,
  // once the step re-runs still going are stopped and have their end rows.
  ezsteps::stop_reruns("dashboard closed");
  flush_both();
  gui::close();
  std::_Exit(status);
}
