#include "runs/lazy.hpp"

#include <unistd.h>

#include <filesystem>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/state.hpp"
#include "launch/registry.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "remote/rmt_db.hpp"

namespace zv {

namespace {

bool readable_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0;
}

std::shared_ptr<configf::ConfigTable> read_one(const std::string& path, const zelvar::area& area) {
  const auto linktree = configf::lookup(area.configdat.get(), "setup", "linktree");
  if (!linktree) return configf::read_config(path, nullptr, configf::AllowSystem::no);
  // The expansions of the file see the link tree; the variable is back as
  // it was afterwards, also when the read throws.
  zv::env::ScopedVar linktree_var("ZV_LINKTREE", *linktree);
  return configf::read_config(path, nullptr, configf::AllowSystem::no);
}

}  // namespace

std::shared_ptr<configf::ConfigTable> lazy_read_test_config(
    const std::string& test_name, const zelvar::area& area,
    const std::optional<std::string>& base) {
  // Kept per area: the same test name may stand for another test elsewhere.
  auto state = common::area_state(area);
  if (auto cached = state->testconfigs.with([&](auto& t) {
        auto it = t.find(test_name);
        return it == t.end() ? nullptr : it->second;
      }))
    return cached;
  for (const auto& dir : tests::get_tests_search_path(area.configdat.get(), area)) {
    const std::string from = base && !dir.empty() && dir.front() != '/' ? *base + "/" + dir : dir;
    const std::string path = from + "/" + test_name + "/testconfig";
    if (!readable_file(path)) continue;
    auto table = read_one(path, area);
    // A file that gives no table is searched for again next time.
    if (table) state->testconfigs.with([&](auto& t) { t[test_name] = table; });
    return table;
  }
  debug::print_info(0, "No readable testconfig found for ", test_name);
  return nullptr;
}

Value lazy_get_prereqs_not_met(int run_id, const Value& waitons, const Value& ref_item_path,
                               const zelvar::area& area, const Value& mode,
                               const Value& /*itemmap*/) {
  // The area comes first in the key: run ids of two areas are not the same
  // runs.
  const Value key =
      Value::list({Value(common::area_key(area)), Value(run_id), waitons, ref_item_path, mode});
  const std::int64_t now = zv::clock::now_seconds();
  std::optional<Value> cached = common::pre_reqs_met_cache.with([&](auto& c) {
    auto it = c.find(key);
    if (it == c.end() || now >= it->second.time + prereqs_cache_seconds)
      return std::optional<Value>();
    return std::optional<Value>(it->second.result);
  });
  if (cached) {
    debug::print(4, "Using lazy value res: ", *cached);
    return *cached;
  }
  // Asked without the cache's lock: the query may take a while.
  Value result = rmt::get_prereqs_not_met(run_id, waitons, ref_item_path, area, mode);
  const std::int64_t stored = zv::clock::now_seconds();
  common::pre_reqs_met_cache.with([&](auto& c) { c[key] = common::PreReqsEntry{stored, result}; });
  return result;
}

}  // namespace zv
