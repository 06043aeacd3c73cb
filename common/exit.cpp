#include "common/exit.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"

namespace common {

namespace {

std::mutex hooks_mutex;
ExitSteps exit_steps;
std::function<void(const zelvar::area&)> print_db_stats;

std::mutex action_mutex;
SignalAction signal_action;

std::mutex registered_mutex;
std::optional<zelvar::area> registered_area;
bool registered = false;

// Thread names are cut to what the kernel keeps (15 characters).
void name_thread(const char* name) {
  char cut[16] = {};
  for (int i = 0; i < 15 && name[i]; ++i) cut[i] = name[i];
  pthread_setname_np(pthread_self(), cut);
}

// A line that must not end the thread that prints it.
void report(const std::string& line) noexcept {
  try {
    debug::print(0, line);
  } catch (...) {
  }
}

void run_registered_exit() {
  try {
    std::optional<zelvar::area> area;
    {
      std::lock_guard lock(registered_mutex);
      area = registered_area;
    }
    if (area) std_exit_procedure(*area);
  } catch (...) {
    // The process is ending; nothing is left to report to.
  }
}

}  // namespace

void std_signal_handler(int signum) {
  time_to_exit = true;
  try {
    debug::print(0, "ERROR: Received signal ", signum, " exiting promptly");
  } catch (...) {
  }
  std::exit(0);
}

void install_signal_handling() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      name_thread("signal wait");
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        SignalAction action;
        {
          std::lock_guard lock(action_mutex);
          action = signal_action;
        }
        if (!action) {
          std_signal_handler(sig);
          continue;
        }
        try {
          action(sig);
        } catch (const std::exception& e) {
          report(std::string("ERROR: the signal action failed: ") + e.what());
        } catch (...) {
        }
      }
    }).detach();
  });
}

void set_signal_action(SignalAction action) {
  std::lock_guard lock(action_mutex);
  signal_action = std::move(action);
}

void set_exit_steps(ExitSteps steps) {
  std::lock_guard lock(hooks_mutex);
  exit_steps = std::move(steps);
}

void set_print_db_stats(std::function<void(const zelvar::area&)> print) {
  std::lock_guard lock(hooks_mutex);
  print_db_stats = std::move(print);
}

void std_exit_procedure(const zelvar::area& area) {
  const bool first = !time_to_exit.exchange(true);
  std::vector<int> run_ids;
  {
    std::lock_guard lock(db_multi_sync_mutex);
    for (const auto& [id, v] : db_local_sync) run_ids.push_back(id);
  }
  ExitSteps steps;
  std::function<void(const zelvar::area&)> stats;
  {
    std::lock_guard lock(hooks_mutex);
    steps = exit_steps;
    stats = print_db_stats;
  }
  debug::print_info(4, "starting exit process, finalizing databases.");
  if (first && debug::debug_mode(18) && stats) {
    try {
      stats(area);
    } catch (const std::exception& e) {
      report(std::string("ERROR: printing the database statistics failed: ") + e.what());
    }
  }

  std::thread pause([first] {
    name_thread("clean exit");
    try {
      debug::print(4, "Attempting clean exit. Please be patient and wait a few seconds...");
      zv::clock::sleep(first ? 5 : 1);
      debug::print(0, "       Done.");
    } catch (...) {
    }
  });
  // An error here ends this thread only. It is waited for all the same: a
  // process that ended under it would lose the write-back half-done.
  auto clean_up = [&] {
    name_thread("Cleanup db exit thread");
    try {
      if (first && !run_ids.empty() && steps.write_back &&
          configf::lookup(area.configdat.get(), "setup", "zelvar-db"))
        steps.write_back(run_ids, area);
      if (steps.close_handle_sets) steps.close_handle_sets(area);
      if (steps.close_zelvar_db) steps.close_zelvar_db();
      if (steps.close_task_db) steps.close_task_db();
    } catch (const std::exception& e) {
      report(std::string("ERROR: database clean-up at exit failed: ") + e.what());
    } catch (...) {
      report("ERROR: database clean-up at exit failed");
    }
  };
  std::thread cleanup;
  try {
    cleanup = std::thread(clean_up);
  } catch (...) {
    pause.join();
    throw;
  }
  pause.join();
  cleanup.join();
}

void register_exit_procedure(const zelvar::area& area) {
  std::lock_guard lock(registered_mutex);
  registered_area = area;
  if (!registered) {
    registered = true;
    std::atexit(run_registered_exit);
  }
}

}  // namespace common
