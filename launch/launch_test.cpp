#include "launch/launch_test.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/debug.hpp"
#include "common/helper_program.hpp"
#include "common/process.hpp"
#include "common/program.hpp"
#include "launch/cmdinfo.hpp"
#include "launch/disk.hpp"
#include "launch/orchestration.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "remote/rmt_db.hpp"

namespace launch {

namespace {

namespace fs = std::filesystem;
using zv::Value;

std::vector<std::string> split_words(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Value words_value(const std::vector<std::string>& words) {
  zv::ValueList l(words.begin(), words.end());
  return Value::list(std::move(l));
}

// A test that cannot be started is recorded as failed, and the run goes on.
bool not_launched(int run_id, std::int64_t test_id, const std::string& comment,
                  const zelvar::area& area) {
  tests::test_set_status(run_id, test_id, "COMPLETED", "FAIL", comment, nullptr, area);
  return true;
}

// The environment of the started command: the groups in order, a later
// value winning and false removing the variable.
zv::env::Changes launch_env(const configf::ConfigTable* areaconf,
                            const configf::ConfigTable* test_conf, const std::string& work_area,
                            const std::string& test_name, const items::Combination& itemdat,
                            const std::string& runname, const std::string& target,
                            const std::string& item_path) {
  zv::env::Changes env;
  const auto section = [&](const configf::ConfigTable* t, const char* name) {
    if (!t) return;
    for (const auto& [key, value] : configf::get_section(*t, name))
      env.emplace_back(key, value.resolve());
  };
  section(areaconf, "env-override");
  section(test_conf, "pre-launch-env-overrides");
  zv::ValueList info;
  for (const auto& [var, val] : itemdat) info.push_back(Value::list({var, val}));
  env.emplace_back("ZV_TEST_RUN_DIR", work_area);
  env.emplace_back("ZV_TEST_NAME", test_name);
  env.emplace_back("ZV_ITEM_INFO", Value::list(std::move(info)).display());
  env.emplace_back("ZV_RUNNAME", runname);
  env.emplace_back("ZV_TARGET", target);
  env.emplace_back("ZV_ITEMPATH", item_path);
  for (const auto& [var, val] : itemdat) env.emplace_back(var, val);
  return env;
}

void write_log(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

std::vector<std::string> LaunchWords::all() const {
  std::vector<std::string> out = launcher;
  if (workhost) out.push_back(*workhost);
  out.insert(out.end(), program.begin(), program.end());
  return out;
}

std::string launch_shell_text(const LaunchWords& words, const std::optional<std::string>& log,
                              bool background) {
  std::string text;
  const auto add = [&](const std::string& w) {
    if (!text.empty()) text += ' ';
    text += w;
  };
  for (const auto& w : words.launcher) add(w);
  if (words.workhost) add(*words.workhost);
  for (const auto& w : words.program) add(common::shell_quote(w));
  if (log) add(">> " + common::shell_quote(*log) + " 2>&1");
  if (background) add("&");
  return text;
}

bool launch_test(std::int64_t test_id, int run_id, const RunInfo& run_info,
                 const keys::KeyValList& keyvals, const std::string& runname,
                 const configf::ConfigTable* test_conf, const std::string& test_name,
                 const std::string& test_path, const items::Combination& itemdat,
                 const args::ArgTable* params, const zelvar::area& area) {
  const std::string top = area.path;
  const configf::ConfigTable* cfg = area.configdat.get();
  {
    // The lasting effects on this process, under the environment lock.
    auto held = zv::env::lock();
    fs::current_path(top);
  }
  zv::env::set("ZV_RUN_AREA_HOME", top);
  zv::env::set("ZV_TEST_NAME", test_name);
  zv::env::set("ZV_RUNNAME", runname);

  const bool useshell = configf::lookup(cfg, "jobtools", "useshell") != "no";
  const auto launcher = split_words(configf::lookup(cfg, "jobtools", "launcher"));
  const auto runscript = configf::lookup(test_conf, "setup", "runscript");
  const bool ezsteps = test_conf && !configf::get_section(*test_conf, "ezsteps").empty();
  const auto workhosts = split_words(configf::lookup(cfg, "jobtools", "workhosts"));
  const std::string program =
      configf::lookup(cfg, "setup", "executable").value_or(common::helper_program("zelvar"));
  const auto runtlim = cmdinfo_runtlim(test_conf, cfg);
  std::string item_path;
  for (std::size_t i = 0; i < itemdat.size(); ++i) item_path += (i ? "/" : "") + itemdat[i].second;
  const std::string signature = test_name + ":" + item_path;

  const Value row = rmt::get_test_info_by_id(run_id, test_id, area);
  std::string target;
  for (std::size_t i = 0; i < keyvals.size(); ++i) target += (i ? "/" : "") + keyvals[i].second;
  std::vector<std::string> debug_words;
  if (auto d = args::get_arg("-debug")) debug_words = {"-debug", *d};
  if (args::has_arg("-logging")) debug_words.push_back("-logging");
  zv::env::set("ZV_ITEMPATH", item_path);

  if (args::has_arg("-preclean") && row.is_vector()) {
    const db::test t = db::test::from_value(row);
    if (t.rundir != "n/a" && t.rundir != "/tmp/badname") {
      debug::print_info(0, "attempting to preclean directory ", t.rundir, " for test ", test_name,
                        "/", item_path);
      orchestration::remove_test_directory(t, "remove-data-only", area);
    }
  }
  tests::test_set_status(run_id, test_id, "LAUNCHED", "n/a", std::nullopt, nullptr, area);
  rmt::roll_up_pass_fail_counts(run_id, test_name, item_path, "LAUNCHED", area);

  std::optional<std::string> work_area;
  if (const auto disk = get_best_disk(*cfg)) {
    try {
      work_area = create_work_area(run_id, run_info, keyvals, test_id, test_path, *disk, test_name,
                                   itemdat, area)
                      .test_link_path;
    } catch (const std::exception& e) {
      debug::print(0, "ERROR: no work area for test ", signature, ", not launching it: ", e.what());
      return not_launched(run_id, test_id, "Failed to create work area", area);
    }
    if (!work_area) {
      debug::print(0, "ERROR: no work area for test ", signature, ", not launching it");
      return not_launched(run_id, test_id, "Failed to create work area", area);
    }
    debug::print_info(2, "Using work area ", *work_area);
  } else {
    work_area = test_path + "/tmp_run";
    fs::create_directories(*work_area);
    debug::print(0,
                 "WARNING: No disk work area specified - running in the test directory under "
                 "tmp_run");
  }

  CmdInfo info;
  info.testpath = test_path;
  info.transport = area.transport;
  info.toppath = top;
  info.work_area = work_area;
  info.test_name = test_name;
  info.runscript = runscript;
  info.run_id = run_id;
  info.test_id = test_id;
  info.itemdat = itemdat;
  info.zelvar = program;
  info.ezsteps = ezsteps;
  info.target = target;
  info.runtlim = runtlim;
  if (cfg) info.env_ovrd = configf::get_section(*cfg, "env-override");
  if (params) info.set_vars = args::get_arg_from(*params, "-setvars");
  info.runname = runname;
  info.zv_bindir_path = cmdinfo_bindir(program);
  const std::string encoded = encode_cmdinfo(info);

  const auto launchdir_setting = configf::lookup(cfg, "setup", "launchdir");
  std::string launchdir;
  std::error_code ec;
  if (!launchdir_setting) {
    launchdir = top + "/logs";
    fs::create_directory(launchdir, ec);
  } else {
    launchdir = *launchdir_setting == "legacy" ? *work_area : *launchdir_setting;
  }
  if (!fs::is_directory(launchdir, ec)) {
    debug::print(0, "ERROR: launch directory ", launchdir, " does not exist, not launching test ",
                 signature);
    return not_launched(run_id, test_id, "Launch directory missing", area);
  }

  LaunchWords words;
  if (!launcher.empty()) {
    words.launcher = launcher;
    if (!workhosts.empty()) words.workhost = workhosts.front();
  } else if (!useshell) {
    debug::print(0,
                 "WARNING: internal launching will not work well without \"useshell yes\" in "
                 "your [jobtools] section");
  }
  words.program = {program, signature, "-execute", encoded};
  words.program.insert(words.program.end(), debug_words.begin(), debug_words.end());
  if (args::has_arg("-xterm")) words.program.push_back("-xterm");
  const std::vector<std::string> all = words.all();
  debug::print(1, "Launching ", *work_area);
  debug::print(4, "fullcmd: ", words_value(all));

  const bool wait = configf::lookup(cfg, "setup", "launchwait") != "no";
  const std::string log = *work_area + "/zv_launch.log";
  common::SpawnRequest req;
  req.argv =
      useshell
          ? common::shell_argv(launch_shell_text(
                words, wait ? std::nullopt : std::optional<std::string>(log), launcher.empty()))
          : all;
  req.env = launch_env(cfg, test_conf, *work_area, test_name, itemdat, runname, target, item_path);
  req.cwd = launchdir;

  Value result(false);
  try {
    if (wait) {
      const common::Captured out = common::run_capture(req);
      std::string text;
      zv::ValueList lines;
      if (!out.err.empty()) lines.emplace_back(out.err);
      for (const auto& l : out.lines) lines.emplace_back(l);
      for (const auto& l : lines) text += l.as_text();
      write_log(log, text + "\n");
      result = Value::list(std::move(lines));
    } else {
      // The note first, so that the command's own lines follow it.
      write_log(log, "NOTE: launched \"" + words_value(all).display() +
                         "\"\n  but did not wait for it to proceed. Add the following to "
                         "zelvar.config \n[setup]\nlaunchwait yes\n  if you have problems with "
                         "this\n");
      result = Value(static_cast<long long>(common::run_in_background(req)));
      zv::clock::sleep(0.01);
    }
  } catch (const std::system_error& e) {
    debug::print(2, "launch failed: ", e.what());
    result = Value(false);
  }
  debug::print(2, "Launching completed, updating db");
  debug::print(2, "Launch results: ", result);
  if (result.is_false()) {
    std::string joined;
    for (const auto& w : all) joined += (joined.empty() ? "" : " ") + w;
    std::printf("ERROR: Failed to run %s, exiting now\n", joined.c_str());
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
  }
  return true;
}

}  // namespace launch
