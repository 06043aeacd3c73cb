// A scratch run area for the dashboard's Runs grid: keys arch and os, runs
// with chosen event times, tests with items, states and statuses, all made
// through the run-database layer on a local handle set. Tests and the grid
// benchmark share it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/files.hpp"
#include "db/records.hpp"
#include "db/runs.hpp"
#include "db/test_state.hpp"
#include "db/tests/fixture.hpp"

namespace gridtest {

// One test row of a run: name, item path (empty for the test's own row),
// state, status.
struct test_row {
  std::string name, item, state = "NOT_STARTED", status = "n/a";
};

struct GridArea : dbtest::ScratchArea {
  std::shared_ptr<db::dbstruct> h;

  GridArea() : dbtest::ScratchArea({"arch", "os"}) {
    h = db::make_dbstruct(db::dbfile_path(std::nullopt, area), true);
    db::open_main(*h, area);
  }
  ~GridArea() { db::close_all(*h, area); }

  // A run of that name and key values whose event time is event_time; its id.
  int add_run(const std::string& runname, const std::string& arch, const std::string& os,
              std::int64_t event_time) {
    const auto id =
        db::register_run(*h, area, {{"arch", arch}, {"os", os}}, runname, "new", "n/a", "me");
    if (!id) return -1;
    db::with_db(*h, area, 0, db::rw::mod, [&](db::Connection& c) {
      c.run("UPDATE runs SET event_time=? WHERE id=?;",
            {zv::sqlite::Cell(event_time), zv::sqlite::Cell(*id)});
    });
    return static_cast<int>(*id);
  }

  // The tests of a run, in one transaction; each row gets event time
  // 1000 + its index, so that the time order is the given one.
  void add_tests(int run_id, const std::vector<test_row>& rows) {
    std::vector<std::string> keys;
    for (const auto& r : rows) {
      keys.push_back(r.name);
      keys.push_back(r.item);
    }
    db::register_tests(*h, area, run_id, keys);
    db::with_db(*h, area, run_id, db::rw::mod, [&](db::Connection& c) {
      zv::sqlite::Transaction tx(c);
      auto st = c.prepare(
          "UPDATE tests SET state=?, status=?, event_time=? WHERE run_id=? AND testname=? AND "
          "item_path=?;");
      std::int64_t n = 1000;
      for (const auto& r : rows) {
        st.reset();
        st.bind_all({zv::sqlite::Cell(r.state), zv::sqlite::Cell(r.status), zv::sqlite::Cell(n++),
                     zv::sqlite::Cell(std::int64_t{run_id}), zv::sqlite::Cell(r.name),
                     zv::sqlite::Cell(r.item)});
        st.step();
      }
      tx.commit();
    });
  }

  // Sets one test's state and status through the same layer.
  void set_test(int run_id, const std::string& name, const std::string& item,
                const std::string& state, const std::string& status) {
    db::with_db(*h, area, run_id, db::rw::mod, [&](db::Connection& c) {
      c.run(
          "UPDATE tests SET state=?, status=? WHERE run_id=? AND testname=? AND item_path=?;",
          {zv::sqlite::Cell(state), zv::sqlite::Cell(status),
           zv::sqlite::Cell(std::int64_t{run_id}), zv::sqlite::Cell(name), zv::sqlite::Cell(item)});
    });
  }

  std::string run_file(int run_id) const { return file(std::to_string(run_id) + ".db"); }

  // main.db's bytes and modification time.
  std::string main_db_bytes() const {
    struct stat st {};
    ::stat(file("main.db").c_str(), &st);
    return zvtest::read_file(file("main.db")) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }
  // The files of the area and of the working directory, but the -wal and
  // -shm files that SQLite keeps beside a database.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    const auto skip = [](const std::string& n) {
      return n.ends_with("-wal") || n.ends_with("-shm");
    };
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (!skip(e.path().string())) out.insert(e.path().string());
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
      if (!skip(e.path().string())) out.insert(e.path().string());
    return out;
  }
};

}  // namespace gridtest
