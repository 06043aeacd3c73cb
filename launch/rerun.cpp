#include "launch/rerun.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>

#include "common/args.hpp"
#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/helper_program.hpp"
#include "common/process.hpp"
#include "common/program.hpp"
#include "common/utils.hpp"
#include "launch/completion.hpp"
#include "launch/exit_info.hpp"
#include "launch/runstep.hpp"
#include "launch/summaries.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/thread_name.hpp"
#include "remote/rmt_db.hpp"

namespace ezsteps {

namespace {

namespace fs = std::filesystem;
using launch::StepStatus;
using zv::Value;

// The run directory once it is there: up to five more checks, 3 s apart.
// Nothing when it never appears; the re-run then goes on with paths relative
// to the process's directory.
std::optional<std::string> wait_for_run_directory(const std::string& rundir) {
  for (int count = 5;; --count) {
    std::error_code ec;
    if (!rundir.empty() && fs::is_directory(rundir, ec)) return rundir;
    if (count <= 0) return std::nullopt;
    debug::print(0, "WARNING: ezsteps attempting to run but test run directory ", rundir,
                 " is not there. Waiting and trying again ", count, " more times");
    zv::clock::sleep(3);
  }
}

std::string code_text(const std::optional<int>& code) {
  return code ? std::to_string(*code) : "#t";
}

// The steps of re-runs now running, each by its process group, and the
// comment of their stop once the process has begun to end.
struct Reruns {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<pid_t> running;
  std::optional<std::string> stop_comment;
};

Reruns& reruns() {
  static Reruns r;
  return r;
}

std::optional<std::string> stop_comment() {
  Reruns& r = reruns();
  std::lock_guard lock(r.mutex);
  return r.stop_comment;
}

// A running step's entry, from its start until its end row is written.
class RunningStep {
 public:
  explicit RunningStep(pid_t pid) {
    Reruns& r = reruns();
    std::lock_guard lock(r.mutex);
    it_ = r.running.insert(r.running.end(), pid);
    // Started while the process ends: stopped at once.
    if (r.stop_comment) ::kill(-pid, SIGTERM);
  }
  ~RunningStep() {
    Reruns& r = reruns();
    {
      std::lock_guard lock(r.mutex);
      r.running.erase(it_);
    }
    r.changed.notify_all();
  }
  RunningStep(const RunningStep&) = delete;
  RunningStep& operator=(const RunningStep&) = delete;

 private:
  std::list<pid_t>::iterator it_;
};

}  // namespace

std::string thread_name(const std::string& step_name, bool run_one) {
  return (run_one ? "ezstep run single step " : "ezstep run from step ") + step_name;
}

int run_from(const db::test& testdat, const std::optional<std::string>& start_step_name,
             bool run_one, const zelvar::area& area_dat) {
  const int run_id = static_cast<int>(testdat.run_id);
  const int id = static_cast<int>(testdat.id);
  const std::string& rundir = testdat.rundir;

  configf::ReadOptions opts;
  opts.environ_patt = "pre-launch-env-vars";
  const auto conf =
      configf::read_config(rundir + "/testconfig", nullptr, configf::AllowSystem::yes, opts);
  const configf::EntryList steps =
      conf ? configf::get_section(*conf, "ezsteps") : configf::EntryList{};

  launch::ExitState exit;
  const std::optional<std::string> dir = wait_for_run_directory(rundir);
  // The place of the step files: the run directory, or the process's own.
  const auto here = [&](const std::string& file) { return dir ? *dir + "/" + file : file; };
  debug::print_info(0, "Running in directory ", rundir);
  // The test runs again, in this process: a run that finds it running must
  // not take it for one whose process died.
  if (dir) process::write_test_process_file(*dir);
  {
    std::error_code ec;
    if (!common::name_exists(here(".ezsteps"))) fs::create_directory(here(".ezsteps"), ec);
  }
  if (steps.empty()) {
    program::message_window("ERROR: You can only re-run steps defined via ezsteps");
    return exit.info.status;
  }

  bool runflag = false;
  std::optional<std::string> prevstep;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (stop_comment()) return exit.info.status;
    const std::string& name = steps[i].first;
    const std::optional<std::string> value = steps[i].second.resolve();
    if (!exit.info.normal_exit) {
      debug::print(4, "WARNING: a prior step failed, stopping at (", name, " ", value, ")");
      break;
    }
    const launch::StepText parts = launch::parse_step_text(value.value_or(""));
    if (start_step_name && !runflag) {
      if (name != *start_step_name) {
        prevstep = name;
        continue;
      }
      runflag = true;
    }
    debug::print(4, "ezsteps:\n stepname: ", name, " stepinfo: ", value, " stepparts: (",
                 parts.params ? "{" + *parts.params + "} " : std::string(), parts.cmd,
                 ") stepparms: ", parts.params, " stepcmd: ", parts.cmd);
    const bool rules_used = value && common::name_exists(here(name + ".rulesift"));
    const std::string page = name + ".html";

    common::SpawnRequest req;
    req.argv = {common::helper_program("zv_ezstep"), name, prevstep.value_or("-"), parts.cmd};
    req.in = common::Stream::inherit;
    req.cwd = dir;
    // A group of its own, so that a stop at exit reaches the step's children.
    req.new_session = true;
    std::string script;
    for (const auto& word : req.argv)
      script += (script.empty() ? "" : " ") + common::shell_quote(word);
    debug::print(4, "script: ", script);

    rmt::teststep_set_status(run_id, id, name, "start", "-", Value(false), Value(false), area_dat);
    if (!value) {
      // Nothing to run: the step counts as a command that exited 1.
      debug::print(0, "ERROR: step ", name, " has no command");
      std::lock_guard lock(exit.mutex);
      exit.info.normal_exit = true;
      exit.info.exit_code = 1;
    }
    std::optional<RunningStep> running;
    if (value) {
      if (const auto pid = launch::start_child(req, exit)) {
        running.emplace(*pid);
        launch::poll_child(*pid, exit, 1.0);
      }
    }
    std::optional<int> code;
    {
      std::lock_guard lock(exit.mutex);
      code = exit.info.exit_code;
    }
    const std::optional<std::string> stopped = stop_comment();
    rmt::teststep_set_status(run_id, id, name, "end", code_text(code),
                             stopped ? Value(*stopped) : Value(false), rules_used ? page : "",
                             area_dat);
    // The process is ending: the step has its end, nothing more is run.
    if (stopped) return exit.info.status;
    running.reset();
    if (rules_used) rmt::test_set_log(run_id, id, page, area_dat);

    const int rollup = exit.info.status;
    const auto [this_step, overall, next] = launch::step_outcome(code, rules_used, rollup);
    debug::print(4, "Exit value received: ", code, " rulesift-used: ", rules_used,
                 " this-step-status: ", launch::name_of(this_step),
                 " overall-status: ", launch::name_of(overall),
                 " next-status: ", launch::name_of(next), " rollup-status: ", rollup);
    switch (next) {
      case StepStatus::warn:
        exit.info.status = 2;
        tests::test_set_status(run_id, id, "RUNNING", "WARN",
                               this_step == StepStatus::warn
                                   ? std::optional<std::string>("Rulesift warning found")
                                   : std::nullopt,
                               nullptr, area_dat);
        break;
      case StepStatus::pass:
        tests::test_set_status(run_id, id, "RUNNING", "PASS", std::nullopt, nullptr, area_dat);
        break;
      case StepStatus::fail:
        exit.info.status = 1;
        tests::test_set_status(run_id, id, "RUNNING", "FAIL", "Failed at step " + name, nullptr,
                               area_dat);
        break;
    }
    if (!launch::steprun_good(rules_used, code) || i + 1 == steps.size() || run_one) break;
    prevstep = name;
  }

  if (const std::optional<db::test> record = rmt::test_record(run_id, id, area_dat)) {
    const db::test& now = *record;
    if (now.state == "RUNNING") {
      const std::string final_status =
          launch::final_status(exit.info.normal_exit, exit.info.status, now.status);
      debug::print_info(2, "Test NOT logged as COMPLETED, (state=", now.state,
                        "), updating result, rollup-status is ", exit.info.status);
      tests::test_set_status(run_id, id, "COMPLETED", final_status, args::get_arg("-m"), nullptr,
                             area_dat);
      if (!testdat.item_path.empty())
        rmt::roll_up_pass_fail_counts(run_id, testdat.testname, testdat.item_path, final_status,
                                      area_dat);
    }
  }
  if (!testdat.item_path.empty())
    tests::summarize_items(run_id, id, testdat.testname, false, area_dat);
  return exit.info.status;
}

std::thread start_run_from(const db::test& testdat, const std::string& step_name, bool run_one,
                           const zelvar::area& area_dat) {
  return std::thread([testdat, step_name, run_one, &area_dat] {
    const std::string name = thread_name(step_name, run_one);
    // The system keeps 15 bytes of a thread's name.
    zv::name_thread(name);
    // Nothing of a re-run ends the process: a fatal error has printed its
    // line already and is shown to the user as well.
    try {
      run_from(testdat, step_name, run_one, area_dat);
    } catch (const zv::Fatal& f) {
      program::message_window(f.what());
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: ", name, " failed: ", e.what());
    } catch (...) {
      debug::print(0, "ERROR: ", name, " failed");
    }
  });
}

void stop_reruns(const std::string& comment) {
  using std::chrono::steady_clock;
  Reruns& r = reruns();
  std::unique_lock lock(r.mutex);
  r.stop_comment = comment;
  if (r.running.empty()) return;
  // Known by their leaders' starts too: a group that has ended may give
  // its id to another program's group before the pause is over.
  std::vector<process::Group> groups;
  for (const pid_t pid : r.running)
    if (const auto g = process::group_of(pid)) groups.push_back(*g);
  for (const auto& g : groups) ::kill(-g.id, SIGTERM);
  const auto group_alive = [](const process::Group& g) {
    return !process::group_members(g).empty();
  };
  const auto all_gone = [&] {
    return r.running.empty() && std::none_of(groups.begin(), groups.end(), group_alive);
  };
  // Real time: the steps are real processes. Nothing reports the end of a
  // group's last member, so the wait looks again every 100 ms.
  const auto pause_end =
      steady_clock::now() + std::chrono::milliseconds(static_cast<int>(rerun_kill_pause * 1000));
  while (!all_gone() && steady_clock::now() < pause_end)
    r.changed.wait_for(lock, std::chrono::milliseconds(100));
  for (const auto& g : groups)
    if (group_alive(g)) ::kill(-g.id, SIGKILL);
  // Each stopped re-run writes its end row once its step is collected.
  r.changed.wait_for(lock, std::chrono::seconds(10), [&] { return r.running.empty(); });
}

std::size_t reruns_running() {
  Reruns& r = reruns();
  std::lock_guard lock(r.mutex);
  return r.running.size();
}

}  // namespace ezsteps
