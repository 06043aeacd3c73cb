#include "runs/test_meta.hpp"

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/state.hpp"
#include "launch/registry.hpp"
#include "platform/guarded.hpp"
#include "remote/rmt_db.hpp"
#include "runs/lazy.hpp"

namespace runs {

namespace {

// The fields written, with their column in a test_meta row. Fixed texts:
// the field name goes to the remote layer as a column name.
constexpr std::array<std::pair<const char*, std::size_t>, 6> fields{{
    {"author", 2},
    {"owner", 3},
    {"description", 4},
    {"reviewed", 5},
    {"tags", 9},
    {"jobgroup", 10},
}};

using Configured = std::array<std::optional<std::string>, fields.size()>;

// The values this process last found or wrote in each test's row: a test
// whose configuration gives the same again (the later passes of a run, the
// launch after the run's start) needs no read of its row.
zv::Guarded<std::unordered_map<std::string, Configured>> in_line;

}  // namespace

void update_test_meta(const std::string& test_name, const configf::ConfigTable& test_conf,
                      const zelvar::area& area) {
  Configured configured;
  for (std::size_t i = 0; i < fields.size(); ++i)
    configured[i] = configf::lookup(&test_conf, "test_meta", fields[i].first);
  const std::string key = common::area_key(area) + '\n' + test_name;
  if (in_line.with([&](const auto& t) {
        const auto it = t.find(key);
        return it != t.end() && it->second == configured;
      }))
    return;
  zv::Value row = rmt::testmeta_get_record(test_name, area);
  if (!(row.is_vector() || row.is_proper_list()) || row.size() < 11) {
    row = zv::Value::vector(zv::ValueList(11, zv::Value(false)));
    rmt::testmeta_add_record(test_name, area);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [field, pos] = fields[i];
    const auto& value = configured[i];
    if (!value || zv::Value(*value) == row[pos]) continue;
    std::cout << "Updating " << test_name << " " << field << " to " << *value << "\n";
    rmt::testmeta_update_field(test_name, field, *value, area);
  }
  std::cout.flush();
  in_line.with([&](auto& t) { t[key] = configured; });
}

bool test_meta_in_line(const std::string& test_name, const zelvar::area& area) {
  const std::string key = common::area_key(area) + '\n' + test_name;
  return in_line.with([&](const auto& t) { return t.count(key) > 0; });
}

void update_all_test_meta(const zelvar::area& area) {
  for (const auto& [test_name, dir] : tests::get_all(area)) {
    (void)dir;
    if (auto conf = zv::lazy_read_test_config(test_name, area))
      update_test_meta(test_name, *conf, area);
  }
}

}  // namespace runs
