// A process that takes INT and TERM the way every program does: the signal
// thread first, the orderly exit registered with a scratch area (argument 1),
// then "ready" on standard output and a wait for the signal; with a second
// argument "return" it records run 0 as used in-process and returns from
// main instead. Its pauses are reported on standard error instead of slept;
// its exit steps report what they were asked to do.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "common/config_table.hpp"
#include "common/exit.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"

namespace {

int body(int argc, char** argv) {
  zelvar::area area;
  area.path = argc > 1 ? argv[1] : ".";
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "zelvar-db", "yes");
  zv::clock::set_hooks(
      {[] { return 1.7e9; }, [](double s) { std::fprintf(stderr, "slept %g\n", s); }});
  common::set_exit_steps({
      [](const std::vector<int>&, const zelvar::area&) { std::fprintf(stderr, "write-back\n"); },
      [](const zelvar::area&) { std::fprintf(stderr, "closed handle sets\n"); },
      nullptr,
      nullptr,
  });
  common::register_exit_procedure(area);
  if (argc > 2 && std::string(argv[2]) == "return") {
    std::lock_guard lock(common::db_multi_sync_mutex);
    common::db_local_sync[0] = zv::Value(true);
    return 0;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Bounded: a signal that never comes ends the child with status 3.
  for (int i = 0; i < 600; ++i) ::usleep(100000);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  common::install_signal_handling();
  const int status = common::run_program([&] { return body(argc, argv); });
  if (common::end_was_handed()) std::_Exit(status);
  return status;
}
