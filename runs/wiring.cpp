#include "runs/wiring.hpp"

#include "db/test_state.hpp"
#include "db/wiring.hpp"
#include "launch/orchestration.hpp"
#include "remote/wiring.hpp"
#include "runs/remove.hpp"
#include "runs/triggers.hpp"

namespace wiring {

void wire_runs_layer() {
  db::set_process_triggers_fn(
      [](const db::test& record, const std::optional<std::string>& newstate,
         const std::optional<std::string>& newstatus, const zelvar::area& area) {
        zv::run_triggers(record, newstate, newstatus, area);
      });
  // The launcher's pre-clean and the archiver's removal reach the test
  // directory removal, and its own state writes the triggers, through
  // these hooks.
  launch::orchestration::Hooks hooks = launch::orchestration::hooks();
  hooks.process_triggers = [](int run_id, std::int64_t test_id, const std::string& state,
                              const std::string& status, const zelvar::area& area) {
    zv::process_triggers(run_id, test_id, state, status, area);
  };
  hooks.remove_test_directory = [](const db::test& row, const std::string& mode,
                                   const zelvar::area& area) {
    runs::remove_test_directory(row, mode, area);
  };
  launch::orchestration::set_hooks(std::move(hooks));
}

void wire_harness_layers() {
  wire_db_layer();
  wire_remote_layer();
  wire_runs_layer();
}

}  // namespace wiring
