/*
 * Decides whether a test's waiver carries over by turning each configured waiver into a shell
 * command that must exit with 0. check_waiver_eligibility reads the waivers from the test's
 * configuration, picks a template for each, has waiver_command fill it in and hands the result to
 * run_in. The commands run one after another, and the first malformed rule or failed command ends
 * the check with false.
 */
#include "launch/waivers.hpp"

#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"
#include "launch/registry.hpp"
#include "platform/regex.hpp"

namespace tests {

namespace {

// Runs the command through the shell with dir as its working directory; its
// output goes where this process's goes. False when it cannot start or does
// not exit with 0.
bool run_in(const std::string& cmd, const std::string& dir) {
  common::SpawnRequest req;
  req.argv = common::shell_argv(cmd);
  req.cwd = dir;
  try {
    const common::Spawned child = common::spawn(req);
    const int status = common::wait_status(child.pid);
    // A command killed by a signal has no exit code to read, so WIFEXITED is tested first and such
    // a death counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::system_error& e) {
    debug::print(0, "ERROR: cannot run waiver command in ", dir, ": ", e.what());
    return false;
  }
}

}  // namespace

std::string waiver_command(std::string_view templ, const std::string& waiver_name,
                           const std::string& rundir, const std::string& prevdir,
                           const std::string& file_pattern) {
  const std::array<std::pair<std::string_view, std::string>, 3> subst{{
      {"%waivername%", common::shell_quote(waiver_name)},
      {"%file2%", common::shell_quote(prevdir) + "/" + file_pattern},
      {"%file1%", common::shell_quote(rundir) + "/" + file_pattern},
  }};
  std::string out;
  std::size_t i = 0;
  while (i < templ.size()) {
    bool replaced = false;
    if (templ[i] == '%') {
      for (const auto& [key, value] : subst) {
        if (templ.substr(i, key.size()) == key) {
          out += value;
          i += key.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += templ[i++];
  }
  return out;
}

bool check_waiver_eligibility(const db::test& testdat, const db::test& prev_testdat,
                              const zelvar::area& area_dat) {
  namespace fs = std::filesystem;
  const auto cfg = get_testconfig(testdat.testname, Registry{}, configf::AllowSystem::no, area_dat);
  // Without a readable configuration there are no waiver rules to apply.
  if (!cfg) return false;
  const std::string& rundir = testdat.rundir;
  const std::string& prevdir = prev_testdat.rundir;
  const std::vector<std::string> waivers = configf::section_vars(*cfg, "waivers");
  std::error_code ec;
  if (rundir.empty() || !fs::exists(rundir, ec)) {
    debug::print(0, "ERROR: test run directory is gone, cannot propagate waiver");
    return false;
  }
  if (waivers.empty()) return false;
  const auto spec = zv::regex::Pattern::get(R"(^(\S+)\s+(.*)$)");
  for (const std::string& waiver : waivers) {
    debug::print(0, "INFO: Applying waiver rule \"", waiver, "\"");
    const std::optional<std::string> value = configf::lookup(cfg.get(), "waivers", waiver);
    const auto m = value ? spec.match(*value) : std::nullopt;
    if (!m) {
      debug::print(0, "ERROR: bad waiver spec for ", waiver, ": \"", value.value_or(""),
                   "\", expected a rule name and a file pattern");
      return false;
    }
    const std::string rule = m->str(1);
    const std::string pattern = m->str(2);
    const std::string fname = waiver + ".rulesift";
    const bool has_rules_file = fs::exists(rundir + "/" + fname, ec);
    if (!has_rules_file) debug::print(0, "INFO: No rulesift file ", fname, " falling back to diff");
    std::string templ;
    // A template from the configuration wins even when a rules file exists.
    if (auto defined = configf::lookup(cfg.get(), "waiver_rules", rule)) {
      templ = *defined;
    } else if (has_rules_file) {
      // This template names the rules file without a directory, which works because the command
      // runs in rundir, where the file was looked for.
      templ = rulesift_rule;
    } else {
      debug::print(0, "INFO: No rulesift file ", fname, " found, using diff rule");
      templ = diff_rule;
    }
    const std::string cmd = waiver_command(templ, waiver, rundir, prevdir, pattern);
    debug::print(0, "INFO: waiver command is \"", cmd, "\"");
    if (!run_in(cmd, rundir)) return false;
  }
  return true;
}

}  // namespace tests
