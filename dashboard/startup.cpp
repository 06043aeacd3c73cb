#include "dashboard/startup.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/keys.hpp"
#include "common/program.hpp"
#include "common/utils.hpp"
#include "dashboard/message_window.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/examine_test.hpp"
#include "dashboard/panels/monitor_window.hpp"
#include "db/files.hpp"
#include "db/multi_sync.hpp"
#include "db/runkeys.hpp"
#include "gui/gui.hpp"
#include "launch/setup.hpp"
#include "platform/fatal.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/server_select.hpp"
#include "runs/startup.hpp"

// The hooks the dashboard installs into lower layers, in the order main and
// run_program install them:
//  - common::set_signal_action (main, after gui::open): INT and TERM end the
//    event loop with status 0 instead of ending the process from the signal
//    thread;
//  - the library start-ups of every program (db::install_process_hooks,
//    runs::startup with the remote layer, nmsg_transport::install_client,
//    server::startup);
//  - keys::startup: the option parser's usage report prints nothing and
//    does not end the program;
//  - program::set_message_window: the library's messages to the user become
//    dashboard::message_window pop-ups.
//  - with -guimonitor, monitor::gui_monitor sets the task queue's handlers
//    (tasks::set_handler "run", "remove", "rollup") before its first tick.
namespace dashboard {

namespace {

// A base-10 whole number and nothing else ("3.5" and "3x" are none).
std::optional<std::int64_t> whole_number(const std::string& text) {
  std::int64_t n = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // A sign is part of a number's text; from_chars takes only the minus.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') ++begin;
  const auto [p, ec] = std::from_chars(begin, end, n, 10);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

struct TestIds {
  int run_id = 0;
  std::int64_t test_id = 0;
};

// run-id,test-id: at least two parts (empty ones dropped), a number first
// and a number of 0 or more second; further parts are ignored.
std::optional<TestIds> parse_test_ids(const std::string& value) {
  const std::vector<std::string> parts = common::split_commas(value);
  if (parts.size() < 2) return std::nullopt;
  const auto run = whole_number(parts[0]);
  const auto test = whole_number(parts[1]);
  if (!run || !test || *test < 0) return std::nullopt;
  if (*run < std::numeric_limits<int>::min() || *run > std::numeric_limits<int>::max())
    return std::nullopt;
  return TestIds{static_cast<int>(*run), *test};
}

// A signal that arrived during the start-up ends it here, with status 0.
bool ending() { return exit_started.load(); }

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  db::install_process_hooks();
  runs::startup();  // starts the remote layer first
  nmsg_transport::install_client();
  server::startup();
  keys::startup();
  program::set_name(argv.empty() ? "dashboard" : argv[0]);
  program::set_message_window(message_window);
  if (ending()) return 0;

  args::get_args(argv, {"-rows", "-run", "-test", "-debug", "-host", "-transport"},
                 {"-h", "-use-server", "-guimonitor", "-main", "-v", "-q"});
  if (ending()) return 0;

  launch::setup_for_run(area_dat);
  if (ending()) return 0;

  dbstruct_local = db::make_dbstruct(db::dbfile_path(std::nullopt, area_dat), true);
  keys = db::get_keys(*dbstruct_local, area_dat);
  if (ending()) return 0;

  debug::setup();

  tim = gui::timer();
  gui::set(tim, "TIME", "300");
  gui::set(tim, "RUN", "YES");
  if (ending()) return 0;

  if (const auto value = args::get_arg("-test")) {
    const std::optional<TestIds> ids = parse_test_ids(*value);
    if (!ids) {
      const std::string line = "INFO: tried to open test with invalid run-id,test-id. " + *value;
      debug::print(3, line);
      throw zv::Fatal(line, 1);
    }
    dtests::examine_test(ids->run_id, ids->test_id, area_dat);
  } else if (args::get_arg("-guimonitor")) {
    monitor::gui_monitor(*dbstruct_local, area_dat);
  } else {
    debug::fatal(
        "ERROR: this dashboard opens only test windows for now: dashboard -test "
        "run-id,test-id");
  }
  if (ending()) return 0;
  return gui::main_loop();
}

}  // namespace dashboard
