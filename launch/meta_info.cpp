/*
 * Records a test's CPU load, free disk space, run time in minutes and host identity, and reads
 * back whether the test is to be killed. The partial update measures load and disk and hands them
 * to a registered per-test store function. When that function is absent or throws, the full update
 * measures again and sends the figures through rmt calls instead. The registered function is
 * shared by the whole process and guarded by a mutex, so it has to be set before partial updates
 * can use the store.
 */
#include "launch/meta_info.hpp"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/debug.hpp"
#include "common/hostinfo.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "remote/rmt_db.hpp"

namespace tests {

namespace {

using zv::Value;

std::mutex testdat_mutex;
TestdatMetaUpdateFn testdat_fn;

// An absent number travels as false, not as 0, so an unknown disk figure stays distinct from a
// full disk.
Value opt(const std::optional<std::int64_t>& n) {
  return n ? Value(static_cast<long long>(*n)) : Value(false);
}

// Measures the file system of the process's current directory, so the result depends on where the
// caller stands. If that directory can't be resolved, the figure is absent.
std::optional<std::int64_t> free_space_here() {
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return common::get_df(here.string());
}

}  // namespace

void update_central_meta_info(int run_id, std::int64_t test_id, double cpuload,
                              std::optional<std::int64_t> diskfree,
                              std::optional<std::int64_t> minutes,
                              const std::optional<std::string>& uname,
                              const std::optional<std::string>& hostname,
                              const zelvar::area& area_dat) {
  const Value id(static_cast<long long>(test_id));
  // One write where the figures go together.
  if (minutes && uname && hostname) {
    rmt::general_call(Value::symbol("update-meta-info"), run_id, area_dat,
                      {cpuload, opt(diskfree), opt(minutes), *uname, *hostname, id});
    return;
  }
  // A name without its partner is not sent: minutes 12 with a uname but no hostname writes load,
  // disk and 12 only.
  if (minutes && !(uname && hostname)) {
    rmt::general_call(Value::symbol("update-cpuload-diskfree-duration"), run_id, area_dat,
                      {cpuload, opt(diskfree), opt(minutes), id});
    return;
  }
  rmt::general_call(Value::symbol("update-cpuload-diskfree"), run_id, area_dat,
                    {cpuload, opt(diskfree), id});
  if (minutes)
    rmt::general_call(Value::symbol("update-run-duration"), run_id, area_dat, {opt(minutes), id});
  if (uname && hostname)
    rmt::general_call(Value::symbol("update-uname-host"), run_id, area_dat,
                      {*uname, *hostname, id});
}

void set_full_meta_info(db::dbstruct*, std::int64_t test_id, int run_id,
                        std::optional<std::int64_t> minutes, const std::string&, int,
                        const zelvar::area& area_dat) {
  const double cpuload = common::get_cpu_load_1min();
  const auto diskfree = free_space_here();
  const std::string uname = common::get_uname("-srvpio");
  update_central_meta_info(run_id, test_id, cpuload, diskfree, minutes, uname, zv::host_name(),
                           area_dat);
}

bool test_get_kill_request(const zv::Value& run_id, const zv::Value& test_id,
                           const zelvar::area& area_dat) {
  if (!run_id.is_integer() || !test_id.is_integer()) {
    rmt::get_test_info_by_id(run_id, test_id, area_dat);  // its WARNING names the bad data
    return false;
  }
  // A test without a record counts as not asked to stop.
  const auto row = rmt::test_record(static_cast<int>(run_id.as_integer()), test_id.as_integer(),
                                    area_dat);
  return row && row->state == "KILLREQ";
}

void set_testdat_meta_update_fn(TestdatMetaUpdateFn fn) {
  std::lock_guard lock(testdat_mutex);
  testdat_fn = std::move(fn);
}

// Hands out a copy, so the caller runs the function without holding the lock and a concurrent
// replacement can't destroy it mid-call.
TestdatMetaUpdateFn testdat_meta_update_fn() {
  std::lock_guard lock(testdat_mutex);
  return testdat_fn;
}

void set_partial_meta_info(std::int64_t test_id, int run_id, std::optional<std::int64_t> minutes,
                           const std::string& work_area, int, const zelvar::area& area_dat) {
  const double cpuload = common::get_cpu_load_1min();
  const auto diskfree = free_space_here();
  int tries = 10;
  try {
    const auto update = testdat_meta_update_fn();
    // Thrown to be caught just below, so a missing function takes the same fallback as a failing
    // one.
    if (!update) throw std::runtime_error("the per-test store is not available in this program");
    update(run_id, test_id, work_area, cpuload, diskfree, minutes, area_dat);
    return;
  } catch (const std::exception& e) {
    debug::print(0, "  failed in tests:set-partial-meta-info: ", e.what());
  }
  debug::print_info(0, "WARNING: failed to set meta info. Will try ", tries, " more times");
  --tries;
  // The pause blocks the calling thread.
  zv::clock::sleep(10);
  // Outside the try, so an exception from this fallback reaches the caller. Load and disk are
  // measured afresh, but minutes is still the value from before the pause.
  set_full_meta_info(nullptr, test_id, run_id, minutes, work_area, tries - 1, area_dat);
}

}  // namespace tests
