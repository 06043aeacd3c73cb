/*
 * Brings up the remote layer, then hooks the trigger procedure into the database library, once per
 * process.
 */
#include "runs/startup.hpp"

#include <mutex>

#include "db/test_state.hpp"
#include "launch/orchestration.hpp"
#include "remote/rmt.hpp"
#include "runs/triggers.hpp"

namespace runs {

void startup() {
  // Concurrent callers block until the first one finishes; if it throws, the next call tries
  // again.
  static std::once_flag once;
  std::call_once(once, [] {
    rmt::startup();
    db::set_process_triggers_fn(
        [](int run_id, std::int64_t test_id, const std::optional<std::string>& newstate,
           const std::optional<std::string>& newstatus, const zelvar::area& area) {
          zv::process_triggers(run_id, test_id, newstate, newstatus, area);
        });
  });
}

}  // namespace runs
