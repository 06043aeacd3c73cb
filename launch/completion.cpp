#include "launch/completion.hpp"

#include <mutex>
#include <thread>

#include "common/args.hpp"
#include "common/debug.hpp"
#include "launch/rundb_calls.hpp"
#include "launch/summaries.hpp"
#include "launch/test_status.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"

namespace launch {

std::string final_status(bool normal_exit, int rollup_status, const std::string& current_status) {
  if (!normal_exit) return "FAIL";
  const bool automatic = current_status == "AUTO";
  switch (rollup_status) {
    case 0:
      return automatic ? "AUTO" : "PASS";
    case 2:
      return automatic ? "AUTO-WARN" : "WARN";
    default:
      return "FAIL";
  }
}

void complete_test(const LaunchedTest& t, ExitState& exit, const zelvar::area& area) {
  // The run and monitor jobs have ended and written what they write before
  // this is called: the pause that let them finish is only a yield here.
  std::this_thread::yield();
  ExitInfo info;
  {
    std::lock_guard lock(exit.mutex);
    info = exit.info;
    const auto row = rundb::get_testinfo_state_status(t.run_id, t.test_id, area);
    const zv::Value state = row ? (*row)[3] : zv::Value(false);
    const zv::Value status = row ? (*row)[4] : zv::Value(false);
    const auto is = [&](const char* s) { return state.is_text() && state.as_text() == s; };
    // Any other state was set after the run: the last step's COMPLETED, or a
    // kill request that came after the monitor's last look.
    if (is("REMOTEHOSTSTART") || is("RUNNING")) {
      const std::string current = status.is_text() ? status.as_text() : status.display();
      const std::string next = final_status(info.normal_exit, info.status, current);
      debug::print_info(1, "Test exited in state=", state,
                        ", setting state/status based on exit code of ", info.normal_exit,
                        " and rollup-status of ", info.status);
      tests::test_set_status(t.run_id, t.test_id, "COMPLETED", next, args::get_arg("-m"), nullptr,
                             area);
    }
    tests::summarize_items(t.run_id, t.test_id, t.test_name, false, area);
    tests::summarize_test(t.run_id, t.test_id, area);
  }
  const std::string pid = info.pid ? std::to_string(*info.pid) : "#t";
  const std::string code = info.exit_code ? std::to_string(*info.exit_code) : "#t";
  debug::print(2, "Output from running ", t.runscript.value_or("#f"), ", pid ", pid,
               " in work area ", t.work_area.value_or("#f"), ":\n====\n exit code ", code,
               "\n====\n");
  if (!info.normal_exit) throw zv::Fatal("the test's last process was ended by a signal", 4);
}

}  // namespace launch
