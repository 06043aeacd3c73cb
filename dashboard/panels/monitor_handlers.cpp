#include "dashboard/panels/monitor_handlers.hpp"

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "common/debug.hpp"
#include "common/helper_program.hpp"
#include "common/keys.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"
#include "db/runkeys.hpp"
#include "runs/rollup.hpp"
#include "stores/identity.hpp"
#include "stores/task_proof.hpp"

namespace tasks {

namespace {

// Whether this process may carry out the task: one its own user queued,
// with the proof of it and params a task may carry (the claim hands out no
// other; a handler called otherwise leaves the task as it is). One without a
// target or run name is killed.
bool runnable(db::dbstruct& h, const zelvar::area& area, const task& t) {
  const std::string user = stores::login_name();
  if (t.owner != user || !has_valid_proof(t)) {
    debug::print(0, "WARNING: task ", t.id, " carries no proof that ", user, " queued it, not run");
    return false;
  }
  if (auto bad = refused_param(t.params)) {
    debug::print(0, "WARNING: task ", t.id, ": a task's params may not carry ", *bad, ", not run");
    return false;
  }
  if (t.target.empty() || t.name.empty()) {
    debug::print(0, "WARNING: task ", t.id, " has no ", t.target.empty() ? "target" : "run name",
                 ", not run");
    set_state(h, area, t.id, "killed");
    return false;
  }
  return true;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Starts the harness program with the arguments in the background; the task
// is "done" once it runs, "killed" when it cannot start.
zv::Value start_harness(db::dbstruct& h, const zelvar::area& area, const task& t,
                        std::vector<std::string> args) {
  common::SpawnRequest request;
  const std::string program = common::helper_program("zelvar");
  request.argv.push_back(program);
  for (auto& a : args) request.argv.push_back(std::move(a));
  for (auto& w : words(t.params)) request.argv.push_back(std::move(w));
  if (!area.path.empty()) request.cwd = area.path;
  request.in = common::Stream::null;
  request.out = common::Stream::inherit;
  request.err = common::Stream::inherit;
  // The run goes on by itself: an interrupt of the monitor's terminal, or a
  // `kill 0` in the run, stays on its own side of a group of its own.
  request.new_group = true;
  try {
    common::run_in_background(request);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: task ", t.id, ": could not start ", program, ": ", e.what());
    set_state(h, area, t.id, "killed");
    return zv::Value(false);
  }
  set_state(h, area, t.id, "done");
  return zv::Value(true);
}

}  // namespace

zv::Value start_run(db::dbstruct& h, const zelvar::area& area, const task& t) {
  if (!runnable(h, area, t)) return zv::Value(false);
  return start_harness(h, area, t,
                       {"-runtests", t.testpatt, "-target", t.target, "-runname", t.name});
}

zv::Value remove_runs(db::dbstruct& h, const zelvar::area& area, const task& t) {
  if (!runnable(h, area, t)) return zv::Value(false);
  return start_harness(
      h, area, t,
      {"-remove-runs", "-target", t.target, "-runname", t.name, "-testpatt", t.testpatt});
}

zv::Value rollup_runs(db::dbstruct& h, const zelvar::area& area, const task& t) {
  if (!runnable(h, area, t)) return zv::Value(false);
  const keys::KeyList keys = db::get_keys(h, area);
  const keys::KeyValList keyvals = keys::target_to_keyval(keys, t.target);
  for (const auto& [key, value] : keyvals) {
    if (value.empty()) {
      debug::print(0, "ERROR: task ", t.id, ": the target ", t.target, " gives no value for key ",
                   key, "; no roll-up run made");
      set_state(h, area, t.id, "killed");
      return zv::Value(false);
    }
  }
  try {
    runs::rollup_run(keys, t.name, t.owner, keyvals, area);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: task ", t.id, ": the roll-up of ", t.target, "/", t.name,
                 " failed: ", e.what());
    set_state(h, area, t.id, "killed");
    return zv::Value(false);
  }
  set_state(h, area, t.id, "done");
  return zv::Value(true);
}

void set_monitor_handlers(const zelvar::area& area) {
  const zelvar::area kept = area;
  set_handler("run", [kept](db::dbstruct& h, const task& t) { return start_run(h, kept, t); });
  set_handler("remove", [kept](db::dbstruct& h, const task& t) { return remove_runs(h, kept, t); });
  set_handler("rollup", [kept](db::dbstruct& h, const task& t) { return rollup_runs(h, kept, t); });
}

void clear_monitor_handlers() {
  for (const char* action : {"run", "remove", "rollup"}) set_handler(action, nullptr);
}

}  // namespace tasks
