// The common frame of the harness's run-level commands (running tests,
// locking runs): a target and a run name are insisted on, the run area is
// readied, the target becomes key values, and the command's own procedure
// is called. Locking and unlocking runs is one such command.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "common/keys.hpp"
#include "common/zelvar.hpp"

namespace runs {

// A command procedure: (target, run name, key names, key/value list).
using RunCallProc = std::function<void(const std::string& target, const std::string& runname,
                                       const keys::KeyList& keys,
                                       const keys::KeyValList& keyvals)>;

// general-run-call: the run name from -runname, else :runname; the target
// from -reqtarg, else -target, else ZV_TARGET. Ends the process (zv::Fatal)
// with status 3 without a target or a run name, and with status 1 when the
// area cannot be readied, when -reqtarg names no section of the area's
// runconfigs.config, or when the area has no configuration; each after its
// ERROR line. Otherwise stores the target's key values in the option table
// (":KEY"), calls proc, sets runs::didsomething and returns true.
bool general_run_call(const std::string& switchname, const std::string& action_desc,
                      const RunCallProc& proc, zelvar::area& area);

// runs:handle-locking: locks (lock true) or unlocks every run matching the
// target and run-name patterns. An unlock alone asks on `out` "Do you
// really wish to unlock run N?" / "   y/n: " and goes ahead only on the
// answer "y" read from `in`; any other answer, or the end of input, gives
// "Skipping lock/unlock on N".
void handle_locking(const std::string& target, const keys::KeyList& keys,
                    const std::string& runname, bool lock, bool unlock, const std::string& user,
                    const zelvar::area& area);
void handle_locking(const std::string& target, const keys::KeyList& keys,
                    const std::string& runname, bool lock, bool unlock, const std::string& user,
                    const zelvar::area& area, std::istream& in, std::ostream& out);

// The account's login name, looked up for the effective user id (the
// numeric id as text when the account has no entry). The run's owner, the
// task owner and the user of the lock log.
std::string login_name();

}  // namespace runs
