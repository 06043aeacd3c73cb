// A scratch area with one registered run, reached through the remote
// procedures on the in-process path, and a quick way to fill its database.
#pragma once

#include <string>
#include <vector>

#include "common/tests/debug_lines.hpp"
#include "db/files.hpp"
#include "platform/sqlite.hpp"
#include "remote/rmt_db.hpp"
#include "remote/tests/fixture.hpp"

namespace runstest {

using zv::Value;

inline Value L(std::initializer_list<Value> v) { return Value::list(v); }
inline Value sym(const char* s) { return Value::symbol(s); }

struct RunArea {
  rtest::ScratchArea a;
  rtest::RemoteState state;
  int run_id = 0;

  explicit RunArea(const std::string& runname = "r1") { run_id = register_run(runname); }
  int register_run(const std::string& runname, const std::string& release = "1") {
    const Value id = rmt::register_run(L({L({"release", release}), L({"platform", "x"})}), runname,
                                       "new", "n/a", "me", a.area);
    return id.is_integer() ? static_cast<int>(id.as_integer()) : -1;
  }
  // Adds a test through the named statements; gives its id.
  std::int64_t add(const std::string& name, const std::string& item, const std::string& state,
                   const std::string& status, const std::string& uname = "n/a", int run = -1) {
    const int r = run < 0 ? run_id : run;
    rmt::general_call(sym("register-test"), r, a.area, {r, name, item});
    const Value id = rmt::get_test_id(r, name, item, a.area);
    rmt::general_call(sym("state-status"), r, a.area, {state, status, id});
    rmt::general_call(sym("update-uname-host"), r, a.area, {uname, "host1", id});
    return id.as_integer();
  }
  // Many tests at once, straight into the run's file: name prefix + number,
  // event times 1, 2, ... so that the order is known.
  void bulk(const std::string& prefix, int count, int run = -1) {
    const int r = run < 0 ? run_id : run;
    add(prefix + "-first", "", "NOT_STARTED", "n/a", "n/a", r);  // makes the file
    auto db = zv::sqlite::Connection::open(db::dbfile_path(r, a.area));
    db->exec("BEGIN IMMEDIATE;");
    for (int i = 0; i < count; ++i)
      db->run(
          "INSERT INTO tests (run_id,testname,item_path,state,status,event_time) "
          "VALUES (?,?,'','NOT_STARTED','n/a',?);",
          {zv::sqlite::Cell(std::int64_t{r}), zv::sqlite::Cell(prefix + std::to_string(i)),
           zv::sqlite::Cell(std::int64_t{i + 1})});
    db->run("DELETE FROM tests WHERE testname=?;", {zv::sqlite::Cell(prefix + "-first")});
    db->exec("COMMIT;");
  }
};

}  // namespace runstest
