/*
 * Keeps one process-wide set of hooks behind a mutex and passes launch events on to it. A new set
 * replaces the old one as a whole and is not altered once installed; callers take a shared
 * reference to it first and then run the hook.
 */
#include "launch/orchestration.hpp"

#include <memory>
#include <mutex>

#include "common/debug.hpp"

namespace launch::orchestration {

namespace {

std::mutex hooks_mutex;
std::shared_ptr<const Hooks> current = std::make_shared<const Hooks>();

std::shared_ptr<const Hooks> snapshot() {
  std::lock_guard lock(hooks_mutex);
  return current;
}

}  // namespace

Hooks hooks() { return *snapshot(); }

void set_hooks(Hooks h) {
  auto next = std::make_shared<const Hooks>(std::move(h));
  std::lock_guard lock(hooks_mutex);
  current = std::move(next);
}

void process_triggers(int run_id, std::int64_t test_id, const std::string& state,
                      const std::string& status, const zelvar::area& area) {
  // The local reference keeps this set alive until the hook returns, even if set_hooks replaces it
  // meanwhile.
  auto h = snapshot();
  if (h->process_triggers) h->process_triggers(run_id, test_id, state, status, area);
}

void remove_test_directory(const db::test& row, const std::string& mode, const zelvar::area& area) {
  auto h = snapshot();
  if (h->remove_test_directory)
    h->remove_test_directory(row, mode, area);
  else
    debug::print(0, "ERROR: test directory removal is not available in this program");
}

}  // namespace launch::orchestration
