// Each test's own database, testdat.db in its work area: run-time samples,
// data values, step records and free metadata of that one test. A handle is
// opened per use and closed by its caller, or by the operation that says so.
// When the work area cannot hold the file the caller gets a private
// in-memory database with the same tables, and is told so.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"

namespace tdb {

inline constexpr int testdb_busy_timeout_ms = 136000;

// A test database handle: the connection, and whether it is the in-memory
// fallback rather than the work area's testdat.db.
struct handle {
  db::ConnPtr db;
  bool fallback = false;
  explicit operator bool() const { return db != nullptr; }
};

// open-test-db: the work area's testdat.db, created with its tables when
// missing and the area may be written; the in-memory fallback when the work
// area is false, not a readable directory, or the file cannot be opened.
// A file that fails the first read is reported and returned all the same.
handle open_test_db(const std::optional<std::string>& work_area, const zelvar::area& area);

// tdb:testdb-initialize: the four tables, in one transaction.
void testdb_initialize(db::Connection& c);

// tdb:open-test-db-by-test-id-local: the work area, or the test's run
// directory from the run database.
handle open_test_db_by_test_id_local(db::dbstruct& h, const zelvar::area& area, int run_id,
                                     std::int64_t test_id,
                                     const std::optional<std::string>& work_area = std::nullopt);

// tdb:open-test-db-by-test-id: needs the work area, since without a run id
// the run directory cannot be looked up; without one the error is printed
// and the in-memory fallback returned.
handle open_test_db_by_test_id(std::int64_t test_id, const zelvar::area& area,
                               const std::optional<std::string>& work_area = std::nullopt);

// The run directory of the work area argument of the test-id openers.
std::optional<std::string> test_work_area(db::dbstruct& h, const zelvar::area& area, int run_id,
                                          std::int64_t test_id,
                                          const std::optional<std::string>& work_area);

// tdb:open-run-close-db-by-test-id-local: opens the test's database and
// gives proc(handle, args...). The procedure owns the handle.
template <class F, class... Args>
auto open_run_close_db_by_test_id_local(db::dbstruct& h, const zelvar::area& area, int run_id,
                                        std::int64_t test_id,
                                        const std::optional<std::string>& work_area, F&& proc,
                                        Args&&... args) {
  handle t = open_test_db(test_work_area(h, area, run_id, test_id, work_area), area);
  return std::forward<F>(proc)(std::move(t), std::forward<Args>(args)...);
}

// tdb:read-test-data: the test's rows whose category is LIKE the pattern,
// by category and variable; closes the handle.
std::vector<db::test_data> read_test_data(handle t, std::int64_t test_id,
                                          const std::string& category_pattern);

// tdb:remote-update-testdat-meta-info: appends one run-time sample to the
// test's file and closes it. Nothing is written into an in-memory fallback.
void remote_update_testdat_meta_info(int run_id, std::int64_t test_id,
                                     const std::optional<std::string>& work_area, double cpuload,
                                     double diskfree, double minutes, const zelvar::area& area);

// tdb:load-test-data: each line of `in` goes to the run database as CSV
// test data of the test, then the test's data is rolled up once; gives the
// roll-up's result.
zv::Value load_test_data(int run_id, std::int64_t test_id, const zelvar::area& area,
                         std::istream& in = std::cin);

// The requests that the remote layer serves. An empty member runs in this
// process on the in-process handle set of the area.
struct remote_calls {
  // The test's database by run and test id: the work area when given, else
  // the run directory that the run database holds; "TEST PATH: " at level 3.
  std::function<handle(int run_id, std::int64_t test_id, const zelvar::area& area,
                       const std::optional<std::string>& work_area)>
      open_test_db_by_test_id;
  // Stores one CSV text as test data of the test.
  std::function<zv::Value(int run_id, std::int64_t test_id, const std::string& csv,
                          const zelvar::area& area)>
      csv_to_test_data;
  // Rolls the test's data up into the test.
  std::function<zv::Value(int run_id, std::int64_t test_id, const zv::Value& status,
                          const zelvar::area& area)>
      test_data_rollup;
};
remote_calls remote();
// seam: tdb::set_remote
void set_remote(remote_calls calls);

// Installs calls for the life of the guard, restoring the earlier ones.
class ScopedRemote {
 public:
  explicit ScopedRemote(remote_calls calls) : saved_(remote()) { set_remote(std::move(calls)); }
  ~ScopedRemote() { set_remote(std::move(saved_)); }
  ScopedRemote(const ScopedRemote&) = delete;
  ScopedRemote& operator=(const ScopedRemote&) = delete;

 private:
  remote_calls saved_;
};

}  // namespace tdb
