/*
 * Frames the run-level commands: it checks the options, readies the run area, stores the target's
 * key values as options and then calls the command's procedure. Failures leave as zv::Fatal
 * carrying the exit status, so a step is reached only when those before it passed. Checks that
 * need only the options and the configuration come before the set-up, and the configuration is
 * cached after the last check. The locking command's work is here too: it looks up runs by pattern
 * and acts on each by its id.
 */
#include "runs/general_run_call.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/configf.hpp"
#include "common/debug.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "db/unusable_file.hpp"
#include "launch/cached_config.hpp"
#include "launch/setup.hpp"
#include "platform/fatal.hpp"
#include "remote/rmt_db.hpp"
#include "runs/fetch.hpp"
#include "runs/state.hpp"
#include "stores/identity.hpp"

namespace runs {

namespace {

// Prints the line and throws it with the status. Being noreturn, it lets callers go on to use what
// they have just tested, such as *target.
[[noreturn]] void fail(int status, const std::string& line) {
  debug::print(0, line);
  throw zv::Fatal(line, status);
}

// Takes an id as an integer or as text that is a number to its end.
std::optional<int> run_id_of(const zv::Value& v) {
  if (v.is_integer()) return static_cast<int>(v.as_integer());
  if (v.is_text()) {
    try {
      std::size_t used = 0;
      const int n = std::stoi(v.as_text(), &used);
      // For "42x" stoi stops after 2 of 3 characters, so the text is refused instead of being read
      // as 42. Empty or out-of-range text throws and also ends as no id.
      if (used == v.as_text().size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The commands that write a run's records (the rest only read them).
bool writes_runs(const std::string& switchname) {
  for (const char* w :
       {"-runtests", "-set-state-status", "-remove-runs", "-archive", "-lock", "-unlock"})
    if (switchname == w) return true;
  return false;
}

}  // namespace

std::string login_name() { return stores::login_name(); }

bool general_run_call(const std::string& switchname, const std::string& action_desc,
                      const RunCallProc& proc, zelvar::area& area) {
  // When both spellings are given, -runname wins.
  auto runname = args::get_arg("-runname");
  if (!runname) runname = args::get_arg(":runname");
  const auto target = common::args_get_target();
  // A missing option is a usage error: the way to the options follows it.
  if (!target) {
    debug::print(0, "ERROR: Missing required parameter for ", switchname,
                 ", you must specify the target with -target");
    fail(3, "Use -h for the options.");
  }
  if (!runname) {
    debug::print(0, "ERROR: Missing required parameter for ", switchname,
                 ", you must specify the run name with -runname runname");
    fail(3, "Use -h for the options.");
  }
  // Before anything is made: the names become directories of the run.
  if (!keys::check_run_path_parts(*target, *runname)) throw zv::Fatal("bad run path", 1);
  // Nor with a target that does not give each key its value: the run would
  // be registered under padded or cut values.
  {
    // The table already loaded for the area is preferred to reading the configuration again. If
    // neither gives one, the count check is passed over here and the set-up below decides.
    std::shared_ptr<configf::ConfigTable> conf = area.configdat;
    if (!conf) {
      try {
        if (const auto info = launch::read_zelvar_config()) conf = info->table;
      } catch (const std::exception&) {
        // The set-up reports an unreadable configuration.
      }
    }
    if (conf && !keys::target_fits_keys(keys::config_get_fields(*conf), *target))
      throw zv::Fatal("wrong number of target values", 1);
  }

  const std::string top = launch::setup_for_run(area);
  if (top.empty()) fail(1, "Failed to setup, exiting");
  // A command that writes the run's records says at once that it cannot,
  // before its first write fails (and is tried again) somewhere below.
  if (writes_runs(switchname)) {
    // The directory is what gets tested; main.db is named for the message.
    const std::string dbdir = db::dbfile_path(std::nullopt, area);
    if (db::directory_read_only(dbdir)) {
      const db::unusable_file why(dbdir + "/main.db", db::unusable_file::why::read_only);
      fail(1, std::string("ERROR: ") + why.what());
    }
  }

  // Without a table the key list is empty, and the steps down to the have_config test must cope
  // with that.
  const keys::KeyList keys =
      area.configdat ? keys::config_get_fields(*area.configdat) : keys::KeyList{};
  // -reqtarg goes before -target and is stricter: its value must be a section of
  // runconfigs.config. A file that cannot be read leaves runconfig null and so ends in the same
  // error as a missing section.
  if (const auto reqtarg = args::get_arg("-reqtarg")) {
    const std::string path = top + "/runconfigs.config";
    std::shared_ptr<configf::ConfigTable> runconfig;
    try {
      runconfig = configf::read_config(path, nullptr, configf::AllowSystem::yes);
    } catch (const std::system_error&) {
    }
    if (!runconfig || !runconfig->has_section(*reqtarg))
      fail(1, "ERROR: [" + *reqtarg + "] not found in " + path);
    if (!keys::target_set_args(keys, *reqtarg)) throw zv::Fatal("wrong number of target values", 1);
  } else if (const auto tgt = args::get_arg("-target")) {
    if (!keys::target_set_args(keys, *tgt)) throw zv::Fatal("wrong number of target values", 1);
  }
  // Either form of the loaded configuration is enough.
  const bool have_config = (area.configinfo && area.configinfo->table) || area.configdat;
  if (!have_config)
    fail(1, "ERROR: Attempted to " + action_desc + " but run area config file not found");
  // Only a command that passed its checks leaves its run directory behind.
  launch::cache_config(area);

  const keys::KeyValList keyvals = keys::target_to_keyval(keys, *target);
  proc(*target, *runname, keys, keyvals);
  // Reached only when proc returns; if it throws, the flag is left as it was.
  didsomething = true;
  return true;
}

void handle_locking(const std::string& target, const keys::KeyList& keys,
                    const std::string& runname, bool lock, bool unlock, const std::string& user,
                    const zelvar::area& area) {
  // The form for the command line: questions go to standard output and answers come from standard
  // input.
  handle_locking(target, keys, runname, lock, unlock, user, area, std::cin, std::cout);
}

void handle_locking(const std::string& target, const keys::KeyList& keys,
                    const std::string& runname, bool lock, bool unlock, const std::string& user,
                    const zelvar::area& area, std::istream& in, std::ostream& out) {
  // The whole list is fetched before the first question, so waiting for an answer never falls
  // between two pages.
  const db::header_rows runs = zv::get_runs_by_patt(keys, runname, target, area);
  for (const auto& row : runs.rows) {
    const auto id_value = db::get_value_by_header(row, runs.header, "id");
    const auto run_id = id_value ? run_id_of(*id_value) : std::nullopt;
    // A row without a usable id cannot be addressed, so it is passed over without a message.
    if (!run_id) continue;
    // With lock set nothing is asked, even if unlock is set too. With neither set, act stays false
    // and the run is reported as skipped.
    bool act = lock;
    if (!lock && unlock) {
      out << "Do you really wish to unlock run " << *run_id << "?\n   y/n: \n";
      out.flush();
      std::string answer;
      // Just "y" agrees; "Y" or "yes" does not. At the end of input getline fails, so this run and
      // those after it are skipped.
      act = static_cast<bool>(std::getline(in, answer)) && answer == "y";
    }
    if (act)
      rmt::lock_unlock_run(*run_id, zv::Value(lock), zv::Value(unlock), zv::Value(user), area);
    else
      debug::print_info(0, "Skipping lock/unlock on ", *run_id);
  }
}

}  // namespace runs
