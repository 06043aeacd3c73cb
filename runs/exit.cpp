#include "runs/exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "common/debug.hpp"
#include "remote/rmt_db.hpp"
#include "runs/state.hpp"

namespace runs {

void exit_run(int status, const std::string& task_state) {
  // Each step is attempted whatever the one before it did: the process ends
  // with the status it was asked for in any case.
  try {
    if (auto task = current_task.get())
      rmt::tasks_set_state_given_param_key(task->key, task_state, task->area);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: could not set the run's task to ", task_state, ": ", e.what());
  } catch (...) {
  }
  try {
    if (auto done = orderly_exit.get()) done();
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: the orderly exit failed: ", e.what());
  } catch (...) {
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace runs
