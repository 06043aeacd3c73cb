// A run of a scratch area with its file and handle set, tests added through
// the named statements, and a look at the file with the sqlite3 command.
#pragma once

#include <memory>
#include <string>

#include "db/files.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "fixture.hpp"

namespace dbtest {

struct TestRun {
  ScratchArea a;
  int run_id;
  bool unsynced;
  std::shared_ptr<db::dbstruct> h;
  db::dbdat d;

  // local: the run's file is the connection; otherwise a server-style set
  // whose connection is the in-memory working copy.
  explicit TestRun(int run = 1, bool local = true)
      : run_id(run),
        // Without a sync per statement the many small writes of a test stay fast.
        unsynced((a.area.configdat->set("setup", "sychronous", "0"), true)),
        h(db::make_dbstruct(db::dbfile_path(std::nullopt, a.area), local)),
        d(db::get_db(*h, a.area, run)) {}
  ~TestRun() { db::close_all(*h, a.area); }
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;

  std::string file() const { return a.file(std::to_string(run_id) + ".db"); }
  std::string q(const std::string& sql) const { return sqlite3_cmd(file(), sql); }
  void call(const std::string& name, const zv::ValueList& params) {
    db::general_call(d, name, params, a.area);
  }
  // Registers a test and sets its state and status; gives its id.
  std::int64_t add(const std::string& name, const std::string& item, const std::string& state,
                   const std::string& status, const std::string& uname = "n/a") {
    call("register-test", {run_id, name, item});
    auto rows = d.db->query("SELECT id FROM tests WHERE testname=? AND item_path=?;",
                            {zv::sqlite::Cell(name), zv::sqlite::Cell(item)});
    const zv::Value id(static_cast<long long>(std::get<std::int64_t>(rows.at(0).at(0))));
    call("state-status", {state, status, id});
    call("update-uname-host", {uname, "host1", id});
    return id.as_integer();
  }
  // A value of the working connection as text.
  std::string value(const std::string& sql) const {
    auto rows = d.db->query(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>")
                                           : zv::sqlite::to_text(rows[0][0]);
  }
};

}  // namespace dbtest
