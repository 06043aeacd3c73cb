/*
 * Installs the process-wide hooks the dashboard depends on: signal handling first, then the shared
 * harness layers, and after them the callbacks for usage errors, user messages and the menu.
 */
#include "dashboard/wiring.hpp"

#include <string>

#include "common/args.hpp"
#include "common/exit.hpp"
#include "common/program.hpp"
#include "dashboard/menu.hpp"
#include "dashboard/message_window.hpp"
#include "dashboard/panels/dcommon.hpp"
#include "runs/wiring.hpp"

void wire_dashboard() {
  common::install_signal_handling();
  wire_dashboard_seams();
}

void wire_dashboard_seams() {
  wiring::wire_harness_layers();
  args::set_usage_hook([](const std::string&) { return false; });
  program::set_message_window(dashboard::message_window);
  dcommon::set_main_menu(dashboard::main_menu);
}
