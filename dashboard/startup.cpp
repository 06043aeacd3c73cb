#include "dashboard/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/args.hpp"
#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/keys.hpp"
#include "common/program.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "dashboard/dashboardrc.hpp"
#include "dashboard/main_window.hpp"
#include "dashboard/menu.hpp"
#include "dashboard/message_window.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "dashboard/panels/dcommon.hpp"
#include "dashboard/panels/examine_test.hpp"
#include "dashboard/panels/monitor_window.hpp"
#include "dashboard/refresh.hpp"
#include "dashboard/run_controls.hpp"
#include "dashboard/run_summary.hpp"
#include "dashboard/seams.hpp"
#include "dashboard/state.hpp"
#include "dashboard/summary_tab.hpp"
#include "db/files.hpp"
#include "db/multi_sync.hpp"
#include "db/runkeys.hpp"
#include "db/runlist.hpp"
#include "gui/gui.hpp"
#include "launch/setup.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/server_select.hpp"
#include "stores/monitor.hpp"

#ifndef ZV_DOC_URL
#define ZV_DOC_URL "share/doc/zelvar/README.md"
#endif

// The hooks the dashboard installs into lower layers, in the order main and
// run_program install them:
//  - common::set_signal_action (main, after gui::open): INT and TERM end the
//    event loop with status 0 instead of ending the process from the signal
//    thread;
//  - wire_dashboard (dashboard/wiring.hpp, first in main): the seams of the
//    libraries, the usage report, the message window and the menu bar;
//  - program::set_help: the help text;
//  - dashboard::main_tabs: the Summary tab (dashboard::summary) and the Run
//    Summary tab (dashboard::one_run), unless already set, before the main
//    window is built;
//  - dashboard::tim's ACTION_CB: the test window's, the run-control
//    window's or the main window's timer_action, by the options;
//  - in main-window mode, dashboard::main_tabs().run_controls becomes
//    dashboard::run_controls (unless a test set its own) before the window
//    is built;
//  - with -guimonitor, monitor::gui_monitor sets the task queue's handlers
//    (tasks::set_handler "run", "remove", "rollup") before its first tick.
// The seams of dashboard/seams.hpp: make_dashboard_buttons is built in
// dashboard/main_window.cpp, update_rundat in dashboard/grid_data.cpp and
// run_update in dashboard/refresh.cpp. The tab builders make_dashboard_buttons
// takes (dashboard::main_tabs: Summary, Run Summary, Run Control) are empty
// tabs until their units install theirs before the window is built;
// run_program installs the Run Control tab's dashboard::run_controls.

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

zelvar::area new_area() {
  zelvar::area a;
  a.name = "default";
  a.transport = "http";
  a.denoise = std::make_shared<std::unordered_map<std::string, zv::Value>>();
  return a;
}

// When the first tick may force a redraw; nothing once it did.
std::optional<std::int64_t> force_at_ms;

}  // namespace

std::string help_text() {
  return "Zelvar Dashboard, documentation at " ZV_DOC_URL
         "\n"
         "  version " +
         common::zelvar_version_text() +
         "\n"
         "\n"
         "Usage: dashboard [options]\n"
         "  -h                   : this help\n"
         "  -server host:port    : connect to host:port instead of db access\n"
         "  -test run-id,test-id : control test identified by testid\n"
         "  -guimonitor          : control panel for runs\n"
         "\n"
         "Misc\n"
         "  -rows N         : set number of rows\n";
}

int grid_rows(const std::optional<std::string>& rows_option,
              const std::optional<std::string>& rows_env, const std::function<int()>& load_runs) {
  const std::optional<std::string>& given = rows_option ? rows_option : rows_env;
  if (given) {
    int n = 0;
    const char* end = given->data() + given->size();
    const auto [p, ec] = std::from_chars(given->data(), end, n, 10);
    if (ec == std::errc() && p == end && n >= 1) {
      // The loading sees the count it will be drawn with.
      num_tests = n;
      load_runs();
      return n;
    }
    debug::print(0, "WARNING: ", rows_option ? "-rows" : "DASHBOARDROWS", " value ", *given,
                 " is not a positive whole number, sizing the grid from the runs");
  }
  const int most = load_runs();
  return std::min(std::max(most, 8), 20);
}

std::string resolve_program_path(const std::string& argv0, const std::string& cwd,
                                 const std::optional<std::string>& path) {
  namespace fs = std::filesystem;
  const auto absolute = [&](const fs::path& p) {
    return (p.is_absolute() ? p : fs::path(cwd) / p).lexically_normal().string();
  };
  if (argv0.find('/') != std::string::npos) return absolute(argv0);
  if (argv0.empty() || !path) return argv0;
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t colon = path->find(':', start);
    if (colon == std::string::npos) colon = path->size();
    // An empty entry is the current directory, as the shell has it.
    std::string dir = path->substr(start, colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = absolute(fs::path(dir) / argv0);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = colon + 1;
  }
  return argv0;
}

int timer_action(gui::Handle timer, const gui::Event&) {
  (void)timer;
  {
    std::lock_guard lock(update_mutex);
    if (update_is_running) return 1;
    update_is_running = true;
  }
  // The forced redraw a second after the start, made by this tick's pass.
  if (force_at_ms && zv::clock::now_ms() >= *force_at_ms) {
    force_at_ms.reset();
    please_update_buttons = true;
  }
  struct clear_guard {
    ~clear_guard() {
      std::lock_guard lock(update_mutex);
      update_is_running = false;
    }
  } guard;
  try {
    run_update(1);
  } catch (const zv::Fatal&) {
    // Its line is printed already; the window goes on.
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: ", e.what());
  } catch (...) {
    debug::print(0, "ERROR: unknown failure in a refresh pass");
  }
  return 1;
}

void install_timer_action() {
  force_at_ms = zv::clock::now_ms() + 1000;
  gui::set_callback(tim, "ACTION_CB", timer_action);
}

namespace {

// The state record and the Summary tab's updater slots.
void reset_program_state() {
  update_summary_tab = nullptr;
  update_servers_table = nullptr;
  reset_state();
}

// The command line; -h before anything of the area is read. The status to
// end with after -h.
std::optional<int> read_command_line(const std::vector<std::string>& argv) {
  program::set_help(help_text());
  args::get_args(argv, {"-rows", "-run", "-test", "-debug", "-host", "-transport"},
                 {"-h", "-use-server", "-guimonitor", "-main", "-v", "-q"});
  if (args::has_arg("-h")) {
    std::cout << help_text() << std::endl;
    return 0;
  }
  return std::nullopt;
}

// The run area (its set-up ends the process when there is none) and the
// local handle set over its files.
void open_area() {
  area_dat = new_area();
  launch::setup_for_run(area_dat);
  if (ending()) return;
  dbdir = db::dbfile_path(std::nullopt, area_dat);
  dbstruct_local = db::make_dbstruct(dbdir, true);
  db_file_path = db::dbfile_path(0, area_dat);
}

// The keys: nothing goes on without them. A failed read has printed its
// ERROR line, which names the database file; the file stays as it is.
void read_keys() {
  bool keys_ok = false;
  keys = db::get_keys(*dbstruct_local, area_dat, &keys_ok);
  if (!keys_ok)
    throw zv::Fatal("ERROR: cannot read the keys of the run area in " + db_file_path, 1);
  dbkeys = keys;
  dbkeys.push_back("runname");
}

// The grid and refresh values, the sort order from [dashboard] testsort
// (3 when absent or unknown), the verbosity, the program's own path, then
// the area's top directory as the working directory.
void set_program_values(const std::vector<std::string>& argv) {
  tot_run_count = db::get_num_runs(*dbstruct_local, area_dat, "%").value_or(0);
  last_update = zv::clock::now_seconds();
  num_tests = 15;
  tests_sort_reverse =
      sort_index_of(configf::lookup(area_dat.configdat.get(), "dashboard", "testsort"));
  debug::setup();
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  program_path =
      resolve_program_path(argv.empty() ? "dashboard" : argv[0], cwd, zv::env::get("PATH"));
  if (const auto top = zv::env::get("ZV_RUN_AREA_HOME")) zv::env::change_directory(*top);
}

// The one timer, the baseline of the change test and the monitor database.
void start_refresh_values() {
  tim = gui::timer();
  gui::set(tim, "TIME", "300");
  gui::set(tim, "RUN", "YES");
  set_db_update_time();
  last_recalc_ended_time = 0;
  monitor_db_path = tasks::get_task_db_path(area_dat) + "/monitor.db";
  last_monitor_update_time = 0;
  tasks::open_db(area_dat);
}

// The window the options ask for: a test window, the run-control window or
// the main window; the status to end with for -run, which shows nothing.
std::optional<int> open_window() {
  if (const auto value = args::get_arg("-run")) {
    if (!common::text_to_number(*value)) {
      const std::string line = "ERROR: runid is not a number " + *value;
      std::cout << line << std::endl;
      throw zv::Fatal(line, 1);
    }
    return 0;
  }
  if (const auto value = args::get_arg("-test")) {
    const std::optional<TestIds> ids = parse_test_ids(*value);
    if (!ids) {
      const std::string line = "INFO: tried to open test with invalid run-id,test-id. " + *value;
      debug::print(3, line);
      throw zv::Fatal(line, 1);
    }
    if (hooks.examine_test)
      hooks.examine_test(ids->run_id, ids->test_id, area_dat);
    else
      dtests::examine_test(ids->run_id, ids->test_id, area_dat);
  } else if (args::has_arg("-guimonitor")) {
    if (hooks.gui_monitor)
      hooks.gui_monitor(*dbstruct_local, area_dat);
    else
      monitor::gui_monitor(*dbstruct_local, area_dat);
  } else {
    tab_builders& tabs = main_tabs();
    if (!tabs.summary) tabs.summary = summary;
    if (!tabs.one_run) tabs.one_run = one_run;
    if (!tabs.run_controls) tabs.run_controls = run_controls;
    uidat = make_dashboard_buttons(*dbstruct_local, num_runs, num_tests, dbkeys, area_dat);
    install_timer_action();
  }
  return std::nullopt;
}

}  // namespace

// Each step ends the start-up with status 0 when a signal began the end
// meanwhile.
std::optional<int> start_up(const std::vector<std::string>& argv) {
  // The program's name (its seams are installed by wire_dashboard).
  program::set_name(argv.empty() ? "dashboard" : argv[0]);
  if (ending()) return 0;
  reset_program_state();
  if (const auto status = read_command_line(argv)) return status;
  if (ending()) return 0;
  open_area();
  if (ending()) return 0;
  read_keys();
  if (ending()) return 0;
  set_program_values(argv);
  if (ending()) return 0;
  // The grid's rows (the fold state starts empty, reset above).
  num_tests = grid_rows(args::get_arg("-rows"), zv::env::get("DASHBOARDROWS"),
                        [] { return update_rundat("%", num_runs, "%/%", {}); });
  if (ending()) return 0;
  start_refresh_values();
  if (ending()) return 0;
  // The user's start-up file.
  if (const auto home = common::home.get()) load_dashboardrc(*home);
  if (ending()) return 0;
  if (const auto status = open_window()) return status;
  if (ending()) return 0;
  return std::nullopt;
}

int run_program(const std::vector<std::string>& argv) {
  if (const std::optional<int> status = start_up(argv)) return *status;
  return gui::main_loop();
}

}  // namespace dashboard
