// The facts a launched test keeps current in its own row while it runs: the
// machine's load, the free space where it writes, the system's name, the
// host and the time it has been running; and whether somebody asked for the
// test to be killed. Every access is a remote call to the test's run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"

namespace tests {

// tests:set-full-meta-info: measures load, free space of the current
// directory, "uname -srvpio" and the host name and stores them with
// minutes. db, work_area and remtries are not used.
void set_full_meta_info(db::dbstruct* db, std::int64_t test_id, int run_id,
                        std::optional<std::int64_t> minutes, const std::string& work_area,
                        int remtries, const zelvar::area& area_dat);

// tests:update-central-meta-info: cpuload and diskfree always; minutes when
// given; uname and host only when both are given.
void update_central_meta_info(int run_id, std::int64_t test_id, double cpuload,
                              std::optional<std::int64_t> diskfree,
                              std::optional<std::int64_t> minutes,
                              const std::optional<std::string>& uname,
                              const std::optional<std::string>& hostname,
                              const zelvar::area& area_dat);

// test-get-kill-request: whether the test's state is exactly "KILLREQ";
// false without a record or for ids that are not numbers.
bool test_get_kill_request(const zv::Value& run_id, const zv::Value& test_id,
                           const zelvar::area& area_dat);

// The per-test store's meta update (run id, test id, work area, cpuload,
// diskfree, minutes, area). The per-test store installs its own; until then
// the update throws, so set_partial_meta_info takes its fallback.
using TestdatMetaUpdateFn =
    std::function<void(int run_id, std::int64_t test_id, const std::string& work_area,
                       double cpuload, std::optional<std::int64_t> diskfree,
                       std::optional<std::int64_t> minutes, const zelvar::area& area)>;
// test seam: tests::set_testdat_meta_update_fn
void set_testdat_meta_update_fn(TestdatMetaUpdateFn fn);
TestdatMetaUpdateFn testdat_meta_update_fn();

// tests:set-partial-meta-info: the per-test store first; when that fails,
// one warning, a 10 s pause and set_full_meta_info instead.
void set_partial_meta_info(std::int64_t test_id, int run_id, std::optional<std::int64_t> minutes,
                           const std::string& work_area, int remtries,
                           const zelvar::area& area_dat);

}  // namespace tests
