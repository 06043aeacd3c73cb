#include "launch/rundb_calls.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/test_queries.hpp"

namespace launch::rundb {

namespace {

// One in-process handle set per database directory.
std::shared_ptr<db::dbstruct> handle_set(const zelvar::area& area) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<db::dbstruct>> sets;
  const std::string dir = db::dbfile_path(std::nullopt, area);
  std::lock_guard lock(m);
  auto& h = sets[dir];
  if (!h) h = db::make_dbstruct(dir, true);
  return h;
}

}  // namespace

void general_call(std::string_view statement, int run_id, const zelvar::area& area,
                  const zv::ValueList& values) {
  auto h = handle_set(area);
  db::general_call(db::get_db(*h, area, run_id), statement, values, area);
}

std::optional<db::test> get_test_info_by_id(int run_id, std::int64_t test_id,
                                            const zelvar::area& area) {
  return db::get_test_info_by_id(*handle_set(area), area, run_id, test_id);
}

std::optional<std::int64_t> get_test_id(int run_id, const std::string& testname,
                                        const std::string& item_path, const zelvar::area& area) {
  return db::get_test_id(*handle_set(area), area, run_id, testname, item_path);
}

std::optional<zv::Value> get_testinfo_state_status(int run_id, std::int64_t test_id,
                                                   const zelvar::area& area) {
  return db::get_testinfo_state_status(*handle_set(area), area, run_id, test_id);
}

}  // namespace launch::rundb
