#include "launch/execute.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/args.hpp"
#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/environment.hpp"
#include "common/process.hpp"
#include "common/state.hpp"
#include "common/utils.hpp"
#include "launch/completion.hpp"
#include "launch/meta_info.hpp"
#include "launch/orchestration.hpp"
#include "launch/run_jobs.hpp"
#include "launch/rundb_calls.hpp"
#include "launch/setup.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/machine.hpp"
#include "platform/text.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"

namespace launch {

namespace {

namespace fs = std::filesystem;
using zv::Value;

std::mutex stage_mutex;
RunStageFn stage_fn;

RunStageFn run_stage() {
  std::lock_guard lock(stage_mutex);
  return stage_fn;
}

// Ends the launched test with its line and status.
template <class... Parts>
[[noreturn]] void quit_with(int status, const Parts&... parts) {
  std::string line = debug::concat(parts...);
  debug::print(0, line);
  throw zv::Fatal(line, status);
}

// Without a failure status: the launcher's caller must not take a test that
// was not ours to run as a broken launch.
template <class... Parts>
[[noreturn]] void quit(const Parts&... parts) {
  quit_with(0, parts...);
}

std::optional<Value> entry(const Value& info, const char* key) {
  return common::assoc_default(Value::symbol(key), info);
}
std::optional<std::string> text_entry(const Value& info, const char* key) {
  auto v = entry(info, key);
  if (!v || v->is_false()) return std::nullopt;
  return v->is_text() ? v->as_text() : v->display();
}
std::string text_or_empty(const Value& info, const char* key) {
  return text_entry(info, key).value_or("");
}
std::optional<std::int64_t> number_entry(const Value& info, const char* key) {
  auto v = entry(info, key);
  if (v && v->is_integer()) return v->as_integer();
  return std::nullopt;
}

// The (name value) pairs of a list value; a pair with a false or missing
// value keeps nothing as its value.
std::vector<std::pair<std::string, std::optional<std::string>>> pairs(const Value& list) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (!list.is_list()) return out;
  for (const auto& e : list.items()) {
    if (!e.is_list() || e.items().empty()) continue;
    std::optional<std::string> value;
    if (e.items().size() > 1 && !e.items()[1].is_false()) value = e.items()[1].display();
    out.emplace_back(e.items()[0].display(), value);
  }
  return out;
}

LaunchedTest values_of(const Value& info) {
  LaunchedTest t;
  t.testpath = text_or_empty(info, "testpath");
  t.toppath = text_or_empty(info, "toppath");
  t.work_area = text_entry(info, "work-area");
  t.test_name = text_or_empty(info, "test-name");
  t.runscript = text_entry(info, "runscript");
  const auto ez = entry(info, "ezsteps");
  t.ezsteps = ez && ez->is_true();
  t.run_id = static_cast<int>(number_entry(info, "run-id").value_or(0));
  t.test_id = number_entry(info, "test-id").value_or(0);
  t.target = text_or_empty(info, "target");
  const auto items = entry(info, "itemdat");
  t.has_itemdat = items && items->is_list() && !items->is_null();
  if (items)
    for (const auto& [var, val] : pairs(*items)) t.itemdat.emplace_back(var, val.value_or("#f"));
  for (std::size_t i = 0; i < t.itemdat.size(); ++i)
    t.item_path += (i ? "/" : "") + t.itemdat[i].second;
  if (const auto ovrd = entry(info, "env-ovrd"))
    for (const auto& [var, val] : pairs(*ovrd))
      t.env_ovrd.emplace_back(var, val ? configf::ConfigValue(*val) : configf::ConfigValue());
  t.set_vars = text_entry(info, "set-vars");
  t.runname = text_or_empty(info, "runname");
  t.zelvar = text_or_empty(info, "zelvar");
  t.runtlim = number_entry(info, "runtlim");
  t.zv_bindir_path = text_entry(info, "zv-bindir-path");
  t.runscript = resolve_runscript(t.runscript, t.testpath, &t.runscript_resolved);
  return t;
}

// The one place the set-up moves the process: before any thread of the
// test exists, under the environment lock all the same.
void change_dir(const std::string& dir) {
  auto held = zv::env::lock();
  std::error_code ec;
  fs::current_path(dir, ec);
  if (ec) throw std::system_error(ec, "cannot change to " + dir);
}

// What the shell's echo gives back for a value; a plain word comes back
// unchanged, so it needs no shell.
std::string expanded(const std::string& value) {
  const bool plain =
      (value.empty() || value[0] != '-') && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '/' || c == ':' || c == ',' || c == '+' || c == '@' ||
               c == '%' || c == '=';
      });
  return plain ? value : config::eval_string_in_environment(value);
}

void set_run_config_vars(const std::string& top, const std::string& target) {
  auto table = configf::read_config(top + "/runconfigs.config", nullptr, configf::AllowSystem::yes);
  if (!table) return;
  for (const std::string& section : {std::string("default"), target}) {
    for (const auto& [var, value] : configf::get_section(*table, section)) {
      if (!value.is_text()) {
        debug::print(0, "ERROR: bad variable spec, ", var, "=", value.resolve());
        continue;
      }
      zv::env::set(var, expanded(value.text()));
    }
  }
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void set_extra_vars(const std::string& set_vars) {
  const auto pieces = split(set_vars, ',');
  debug::print(4, "varpairs: ", pieces);
  for (const auto& piece : pieces) {
    const auto parts = split(piece, '=');
    if (parts.size() != 2) continue;
    debug::print(1, "Adding pre-var/val ", parts[0], " = ", parts[1], " to the environment");
    zv::env::set(parts[0], parts[1]);
  }
}

std::string item_info_text(const LaunchedTest& t) {
  if (!t.has_itemdat) return "#f";
  zv::ValueList l;
  for (const auto& [var, val] : t.itemdat) l.push_back(Value::list({var, val}));
  return Value::list(std::move(l)).display();
}

// The nine variables every test relies on; a test without one of them would
// run in the wrong place or under the wrong name, so it is failed instead.
void set_required_vars(const LaunchedTest& t, const zelvar::area& area) {
  const std::pair<const char*, std::optional<std::string>> vars[] = {
      {"ZV_TEST_RUN_DIR", t.work_area},
      {"ZV_TEST_NAME", t.test_name},
      {"ZV_ITEM_INFO", item_info_text(t)},
      {"ZV_ITEMPATH", t.item_path},
      {"ZV_RUNNAME", t.runname},
      {"ZV_ZELVAR", t.zelvar},
      {"ZV_TARGET", t.target},
      {"ZV_LINKTREE", configf::lookup(area.configdat.get(), "setup", "linktree")},
      {"ZV_TESTSUITENAME", common::get_testsuite_name(area)},
  };
  for (const auto& [name, value] : vars) {
    if (!value) {
      const std::string comment = std::string("Required variable ") + name + " has no value";
      tests::test_set_status(t.run_id, t.test_id, "COMPLETED", "FAIL", comment, nullptr, area);
      quit("ERROR: required variable ", name, " does not have a valid value. Exiting");
    }
    zv::env::set(name, *value);
  }
}

bool may_execute(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A run script that is not executable yet: user and group may run it.
void make_executable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP) != 0)
    debug::print(0, "WARNING: could not make the run script ", path, " executable");
}

}  // namespace

std::string ExitInfo::display() const {
  return debug::concat("(", pid ? std::to_string(*pid) : "#t", " ", normal_exit, " ",
                       exit_code ? std::to_string(*exit_code) : "#t", " ", status, ")");
}

void set_run_stage(RunStageFn fn) {
  std::lock_guard lock(stage_mutex);
  stage_fn = std::move(fn);
}

std::optional<std::string> resolve_runscript(const std::optional<std::string>& runscript,
                                             const std::string& testpath, bool* resolved) {
  if (resolved) *resolved = false;
  if (!runscript || runscript->find('/') != std::string::npos) return runscript;
  const std::string full = testpath + "/" + *runscript;
  if (may_execute(full)) {
    if (resolved) *resolved = true;
    return full;
  }
  return runscript;
}

void execute(const std::string& encoded, zelvar::area& area) {
  const Value info = common::read_encoded_string(encoded);
  zv::env::set("ZV_CMDINFO", encoded);
  if (!info.is_list()) return;
  LaunchedTest t = values_of(info);

  change_dir(t.toppath);
  // The record reaches the run's database only through the area's
  // configuration, so the set-up comes before the state check.
  const std::string top = setup_for_run(area, true);

  // A test that cannot see the state its launcher wrote (no record, or
  // NOT_STARTED from a file that lags behind the run's server) has not
  // reached the run: it ends non-zero, so that its launcher's status fails
  // the test instead of leaving it LAUNCHED. Any other state is a test
  // taken over since (killed, started by another launch): nothing to do.
  // A record that cannot be read ends the test with that failure (status 1).
  const auto row = rundb::get_testinfo_state_status(t.run_id, t.test_id, area);
  if (!row)
    quit_with(1, "ERROR: no record for test-id=", t.test_id, " in run-id=", t.run_id,
              ", cannot proceed");
  const Value state = (*row)[3];
  if (state.is_text() && state.as_text() == "NOT_STARTED")
    quit_with(1, "ERROR: test state is ", state, ", cannot proceed");
  if (!(state.is_text() && state.as_text() == "LAUNCHED"))
    quit("ERROR: test state is ", state, ", cannot proceed");
  // One test process per work area: one that still runs there (the test
  // launched again by a second run of the same target and run name, or by
  // -force) is not joined by a second, which would run the same steps into
  // the same files beside it. It records the test's end itself. (A window
  // that re-ran steps there leaves its own record: it holds nothing.)
  const auto runs_a_test = [](pid_t pid) {
    const auto words = process::command_words(pid);
    return std::find(words.begin(), words.end(), "-execute") != words.end();
  };
  if (t.work_area)
    if (const auto held = process::read_test_process_file(*t.work_area))
      if (held->pid != ::getpid() && zv::is_this_machine(held->host, held->machine) &&
          !process::gone(*held) && runs_a_test(held->pid))
        quit("ERROR: test ", t.test_name, " is running already in ", *t.work_area, " (process ",
             static_cast<long long>(held->pid), "), not running it again");
  // Before the test counts as started, so that a run that finds it started
  // can tell whether it died; a record left by an earlier start is replaced.
  if (t.work_area) process::write_test_process_file(*t.work_area);
  const Value names = rmt::get_keys(t.run_id, area);
  if (names.is_list())
    for (const auto& n : names.items()) t.key_names.push_back(n.display());
  // The start and the meta record: one call. The environment's set-up
  // between them may run commands, so nothing is held open on the run's
  // file meanwhile: the writes are kept and sent together.
  std::optional<rmt::FoldedWrites> start_fold;
  start_fold.emplace(t.run_id, area, rmt::FoldedWrites::mode::kept);
  tests::test_force_state_status(t.run_id, t.test_id, "REMOTEHOSTSTART", "n/a", area);
  debug::print(2, "Exectuing ", t.test_name, " (id: ", t.test_id, ") on ", zv::host_name());

  change_dir(top);
  set_run_config_vars(top, t.target);
  // Without a work area the test cannot run: the required variables below
  // fail it.
  if (t.work_area) change_dir(*t.work_area);
  t.key_values = keys::target_to_keyval(t.key_names, t.target);
  if (t.set_vars) set_extra_vars(*t.set_vars);
  set_required_vars(t, area);
  if (t.zv_bindir_path)
    zv::env::set("PATH", zv::env::get("PATH").value_or("") + ":" + *t.zv_bindir_path);
  common::EnvList overrides;
  for (const auto& [var, value] : t.env_ovrd) overrides.emplace_back(var, value.resolve());
  // A variable that cannot be set is reported and skipped; the test runs.
  common::safe_setenv_all(overrides);
  orchestration::set_zelvar_env_vars(t.run_id, area, t.key_names, t.key_values);
  orchestration::set_item_env_vars(t.itemdat);
  common::save_environment_as_files("zelvar");
  tests::set_full_meta_info(nullptr, t.test_id, t.run_id, 0, *t.work_area, 10, area);
  start_fold.reset();
  t.meta_written = true;
  // The meta information is written before this returns and no thread of
  // the test runs yet: nothing to wait for, so the pause is a yield.
  std::this_thread::yield();

  if (args::has_arg("-xterm")) {
    t.runscript = "xterm";
    t.runscript_resolved = false;
  } else if (t.runscript && !t.runscript_resolved) {
    if (!may_execute(*t.runscript)) make_executable(*t.runscript);
    // A bare name is the work area's file, this directory's.
    struct stat st;
    t.runscript_in_work_area = t.runscript->find('/') == std::string::npos &&
                               ::stat(t.runscript->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  ExitState exit;
  if (auto stage = run_stage()) {
    stage(t, exit, area);
    return;
  }
  run_jobs(t, exit, area);
  complete_test(t, exit, area);
}

}  // namespace launch
