// zelvar: the harness's command-line program.
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/keys.hpp"
#include "common/program.hpp"
#include "common/runconfig.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "harness/genexample.hpp"
#include "harness/wiring.hpp"
#include "launch/cached_config.hpp"
#include "launch/execute.hpp"
#include "launch/run_jobs.hpp"
#include "launch/setup.hpp"
#include "platform/crypto_lib.hpp"
#include "platform/fatal.hpp"
#include "remote/rmt.hpp"
#include "remote/rpc_transport.hpp"
#include "remote/server.hpp"
#include "remote/server_end.hpp"
#include "remote/server_select.hpp"
#include "runs/exit.hpp"
#include "runs/general_run_call.hpp"
#include "runs/operations.hpp"
#include "runs/run_process.hpp"
#include "runs/run_tests.hpp"
#include "stores/monitor.hpp"
#include "stores/stopping.hpp"

namespace {

std::string help_text() {
  return fmt::format(
      "zelvar, the regression-test harness, version {}\n"
      "\n"
      "Options:\n"
      "  -h                    : print this help and exit (also -help, --help)\n"
      "  -version              : print the version signature and exit\n"
      "  -runtests patt        : run the tests matching patt (test[/itempath],...)\n"
      "  -config file          : the run area's main configuration (default zelvar.config)\n"
      "  -target key1/key2/... : the run's target (a pattern for -lock and -unlock)\n"
      "  -reqtarg key1/key2/...: the target, which must be a section of runconfigs.config\n"
      "  -runname name         : the run's name (also :runname; a pattern for -lock, -unlock)\n"
      "  -preclean             : remove a test's old run directory before it runs again\n"
      "  -rerun status[,...]   : run again the tests whose status is one of these\n"
      "  -force                : run the tests whatever their state\n"
      "  -keepgoing            : keep going after a failed prerequisite\n"
      "  -setvars A=1,B=2,...  : with -runtests, variables set in each launched test's\n"
      "                          environment\n"
      "  -run-wait             : with -runtests, wait for the run's tests to finish; without,\n"
      "                          wait until no selected test is left (by default the RUNNING,\n"
      "                          LAUNCHED and REMOTEHOSTSTART ones)\n"
      "  -remove-runs          : remove the tests matching -testpatt (and -state, -status) of\n"
      "                          the runs matching -target and -runname, their work areas,\n"
      "                          and each run left without tests\n"
      "  -set-state-status S,T : set state S and status T of the selected tests\n"
      "  -archive what         : save, save-remove, keep-html or restore the selected tests'\n"
      "                          run directories\n"

      "  -print-run            : print the runs matching -target and -runname\n"
      "  -testpatt patt        : the tests to act on (test[/itempath],...; default %)\n"
      "  -state S1,S2,...      : only the tests in one of these states (also :state)\n"
      "  -status S1,S2,...     : only the tests with one of these statuses (also :status)\n"
      "  -lock                 : lock the runs matching -target and -runname\n"
      "  -unlock               : unlock them, asking for each\n"
      "  -debug N|N,M,...      : verbosity, a level or a list of levels (also ZV_DEBUG_MODE)\n"
      "  -server HOST|-        : serve the run given by -run-id (HOST: the address to advertise,\n"
      "                          -: this machine's)\n"
      "  -run-id N             : the run a server serves or a ping asks for (0: the main "
      "database)\n"
      "  -daemonize            : with -server, detach from the terminal first\n"
      "  -log file             : with -daemonize, the file the server's output goes to\n"
      "  -ping host:port       : log in to the run's server and print LOGIN_OK or LOGIN_FAILED\n"
      "  -v, -q                : more (level 2) or less (level 0) output\n"
      "  -execute word         : run a launched test (started by the launcher)\n"
      "  -m comment            : the comment recorded for a killed test\n"
      "  -xterm                : open a terminal in the test's work area instead of its "
      "run script\n"
      "  -genarea              : make a new run area, asking for its directories and keys\n"
      "  -gentest NAME         : make the files of a new test NAME in this run area, asking "
      "for its steps",
      common::version_signature());
}

namespace fs = std::filesystem;

// -runtests PATT: the run of the tests matching PATT, through the run-level
// call wrapper. An error that the scheduler could not get past ends the run
// with its task "killed" and status 1.
int run_tests(zelvar::area& area) {
  runs::general_run_call(
      "-runtests", "run tests",
      [&area](const std::string& target, const std::string& runname, const keys::KeyList&,
              const keys::KeyValList&) {
        // The main database is opened first: a damaged one ends the run
        // with its one ERROR line before anything is registered.
        {
          auto dbs = db::setup(std::nullopt, area, true);
          db::open_main(*dbs, area);
          db::close_all(*dbs, area);
        }
        args::ArgTable flags = args::arg_hash();
        try {
          runs::run_tests(target, runname, args::get_arg("-runtests"), runs::login_name(), flags,
                          area);
          runs::end_run_servers(flags, area);
          runs::forget_run_process(target, runname, area);
          // A signal during the end: its action ends the process.
          runs::hold_if_interrupted();
        } catch (const zv::Fatal& f) {
          // The run's own exit is on its way to main already.
          if (runs::run_exit_begun()) throw;
          // Its line is printed; the run's task and launched tests are left
          // as an ended run leaves them.
          runs::exit_run(f.status(), "killed");
        } catch (const std::exception& e) {
          debug::print(0, "ERROR: ", e.what());
          runs::exit_run(1, "killed");
        }
      },
      area);
  return 0;
}

// -lock / -unlock: the runs matching -target and -runname as patterns.
int lock_runs(zelvar::area& area) {
  runs::general_run_call(
      args::has_arg("-lock") ? "-lock" : "-unlock", "lock/unlock runs",
      [&area](const std::string& target, const std::string& runname, const keys::KeyList& keys,
              const keys::KeyValList&) {
        runs::handle_locking(target, keys, runname, args::has_arg("-lock"),
                             args::has_arg("-unlock"), runs::login_name(), area);
      },
      area);
  return 0;
}

// The run operations: the runs matching -target and -runname as patterns,
// their tests those of -testpatt (every test when absent) in the states and
// statuses of -state/:state and -status/:status.
int operate_on_runs(const std::string& action, zelvar::area& area) {
  runs::OperateOptions opts;
  opts.state = args::get_arg("-state");
  if (!opts.state) opts.state = args::get_arg(":state");
  opts.status = args::get_arg("-status");
  if (!opts.status) opts.status = args::get_arg(":status");
  // Waiting on every test would never end: by default, on those still going.
  if (action == "run-wait" && !opts.state && !opts.status)
    opts.state = "RUNNING,LAUNCHED,REMOTEHOSTSTART";
  if (action == "set-state-status") opts.new_state_status = args::get_arg("-set-state-status");
  const std::string desc = action == "remove-runs"        ? "remove runs"
                           : action == "set-state-status" ? "set state and status"
                           : action == "archive"          ? "archive runs"
                           : action == "print-run"        ? "print runs"
                                                          : "wait for runs";
  runs::general_run_call(
      "-" + action, desc,
      [&](const std::string& target, const std::string& runname, const keys::KeyList&,
          const keys::KeyValList&) {
        runs::operate_on(action, target, runname, args::get_arg("-testpatt", "%"), area, opts);
      },
      area);
  return 0;
}

// -run-id as a number; nothing when it is missing or not one.
std::optional<int> option_run_id() {
  const auto text = args::get_arg("-run-id");
  if (!text || text->empty()) return std::nullopt;
  int n = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, n);
  if (ec != std::errc() || p != end || n < 0) return std::nullopt;
  return n;
}

zelvar::area fresh_area() {
  zelvar::area area;
  area.name = "default";
  area.denoise = std::make_shared<std::unordered_map<std::string, zv::Value>>();
  return area;
}

// -server: this process serves one run until the server ends itself.
int serve() {
  const auto run_id = option_run_id();
  if (!run_id) {
    debug::print(0, "ERROR: -server needs -run-id N");
    return 1;
  }
  if (auto log = args::get_arg("-log")) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(*log, ec);
    common::alt_log_file.set(ec ? *log : absolute.string());
  }
  zelvar::area area = fresh_area();
  // INT and TERM run the server's shutdown, as the kill-server request does:
  // what the server acknowledged is in the run's files when it has ended.
  common::set_signal_action([](int signum) { server::request_stop(signum); });
  launch::setup_for_run(area);
  // Nothing: a transport without a launcher.
  return server::launch(*run_id, area).value_or(1);
}

int ping() {
  zelvar::area area = fresh_area();
  // The area is set up here: the remote layer takes it ready.
  launch::setup_for_run(area);
  server::ping(option_run_id(), args::get_arg("-ping", ""), area);
}

// -execute: the launched test process, `zelvar <signature> -execute word`.
int execute_test() {
  zelvar::area area = fresh_area();
  // INT and TERM (scancel, a preemption) are a kill request: the test's
  // processes go through the kill sequence and the test is recorded killed.
  common::set_signal_action([](int signum) { launch::request_kill(signum); });
  try {
    launch::execute(*args::get_arg("-execute"), area);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: ", e.what());
    return 1;
  }
  return 0;
}

int run(std::vector<std::string> words) {
  program::set_help(help_text());
  // The spellings a newcomer tries first.
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i] == "--help" || words[i] == "-help") words[i] = "-h";
  auto rest =
      args::get_args(words,
                     {"-debug", "-target", "-reqtarg", "-runname", ":runname", "-config",
                      "-runtests", "-rerun", "-server", "-run-id", "-log", "-ping",
                      "-transport", "-execute", "-m", "-set-state-status", "-archive",
                      "-testpatt", "-state", ":state", "-status", ":status", "-gentest",
                      "-setvars"},
                     {"-h", "-v", "-q", "-version", "-daemonize", "-logging", "-xterm",
                      "-preclean", "-force", "-keepgoing", "-run-wait", "-lock", "-unlock",
                      "-remove-runs", "-print-run", "-genarea"});
  debug::setup();
  if (args::has_arg("-h")) args::usage("");
  // The word "testsuite:NAME" of a server's command line names it for ps.
  if (rest)
    std::erase_if(*rest, [](const std::string& w) { return w.rfind("testsuite:", 0) == 0; });
  // A launched test carries its test's signature before -execute.
  if (rest && args::has_arg("-execute") && rest->size() == 1) rest->clear();
  if (rest && !rest->empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: unknown option %s\nUsage: %s ... \nUse -h for the options.\n",
                 rest->front().c_str(), program::name().c_str());
    return 2;
  }
  if (args::has_arg("-genarea")) {
    genexample::mk_zelvar_config();
    return 0;
  }
  if (auto name = args::get_arg("-gentest")) {
    genexample::mk_zelvar_test(*name);
    return 0;
  }
  if (args::has_arg("-execute")) return execute_test();
  if (args::has_arg("-runtests") || args::has_arg("-lock") || args::has_arg("-unlock")) {
    // The wrapper readies the area once the target and run name are known.
    zelvar::area area = fresh_area();
    if (args::has_arg("-runtests")) return run_tests(area);
    return lock_runs(area);
  }
  for (const char* action :
       {"remove-runs", "set-state-status", "archive", "print-run", "run-wait"}) {
    if (!args::has_arg(std::string("-") + action)) continue;
    zelvar::area area = fresh_area();
    return operate_on_runs(action, area);
  }
  if (args::has_arg("-server")) return serve();
  if (args::has_arg("-ping")) return ping();
  // The first line as scripts read it; then the libraries this process
  // runs with, which the system's updates change under the program.
  std::printf("zelvar %s\nSQLite %s\n%s\n", common::version_signature().c_str(),
              sqlite3_libversion(), zv::crypto::version_text().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A launched test's few threads take turns on the heap the start filled:
  // a heap of their own for each would be mapped and faulted in afresh, on
  // every test's start. The help's one thread likewise.
  if (std::find_if(argv + 1, argv + argc, [](const char* w) {
        const std::string_view word(w);
        return word == "-execute" || word == "-h" || word == "-help" || word == "--help";
      }) != argv + argc)
    ::mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> words(argv, argv + argc);
  // `zelvar -h` alone (each start of a run's tests costs at least one):
  // printing the help needs neither the layers' wiring nor the signal thread
  // nor a thread for the body.
  if (argc == 2 && (words[1] == "-h" || words[1] == "-help" || words[1] == "--help"))
    common::end_without_teardown(zv::run_main([&] { return run(words); }));
  wire_zelvar();
  const int status = common::run_program([&] { return run(words); });
  // An end handed over by a signal or another thread: the body may still be
  // inside the tables that static destruction would pull away.
  if (common::end_was_handed()) std::_Exit(status);
  // A launched test (one for each test of a run) and the help end here:
  // nothing of theirs is left to write, and the tear-down of the tables (and
  // the checkpoint of the run's log when a test's connection is its last)
  // cost each test more than a millisecond. They register no atexit handler.
  if (args::has_arg("-execute") || args::has_arg("-h")) common::end_without_teardown(status);
  return status;
}
