// Run listings and statistics on a scratch area with keys SYSTEM and
// RELEASE, and how a handle set reaches other runs' databases.
#include "db/runlist.hpp"

#include <gtest/gtest.h>

#include "common/state.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "db/state.hpp"
#include "fixture.hpp"

using dbtest::ScratchArea;
using dbtest::sqlite3_cmd;

namespace {

struct KeyArea : ScratchArea {
  // zelvar.db is opened once per process; each case here has its own area.
  KeyArea() : ScratchArea({"SYSTEM", "RELEASE"}) { forget_zelvar_db(); }
  ~KeyArea() { forget_zelvar_db(); }
  static void forget_zelvar_db() {
    db::zelvar_db.with([](db::dbdat& z) { z = {}; });
  }
  std::shared_ptr<db::dbstruct> local() {
    auto h = db::make_dbstruct(std::nullopt, true);
    db::open_main(*h, area);
    return h;
  }
  // A run row written directly, with a chosen event time.
  void add_run(int id, const std::string& name, const std::string& sys, const std::string& rel,
               int event_time, const std::string& state = "new") {
    sqlite3_cmd(file("main.db"),
                "INSERT INTO runs (id,runname,SYSTEM,RELEASE,state,status,event_time) VALUES (" +
                    std::to_string(id) + ",'" + name + "','" + sys + "','" + rel + "','" + state +
                    "','n/a'," + std::to_string(event_time) + ");");
  }
};

// Sets the run a server serves for the scope.
struct ServedRun {
  std::optional<int> saved = common::run_id.get();
  explicit ServedRun(std::optional<int> id) { common::run_id.set(id); }
  ~ServedRun() { common::run_id.set(saved); }
  ServedRun(const ServedRun&) = delete;
  ServedRun& operator=(const ServedRun&) = delete;
};

}  // namespace

TEST(RunList, AllRunIdsNewestFirstWithoutRemovedRuns) {
  KeyArea a;
  auto h = a.local();
  a.add_run(1, "r1", "x86", "a", 100);
  a.add_run(2, "r2", "x86", "b", 300);
  a.add_run(3, "r3", "x86", "c", 200);
  a.add_run(4, "r4", "x86", "d", 400, "deleted");
  auto ids = db::get_all_run_ids(*h, a.area);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{2, 3, 1}));
}

// A server's set holds the served run's copy in memory; every other run is
// read from its own file, while a local set always uses its own files.
TEST(RunList, OtherRunsDatabasesComeFromTheirFiles) {
  KeyArea a;
  {
    auto l = a.local();
    db::open_rundb(*l, a.area, 2)
        .db->exec("INSERT INTO tests (id,run_id,testname) VALUES (60001,2,'t2');");
    db::close_all(*l, a.area);
  }
  ServedRun served(1);
  auto h = db::setup(std::nullopt, a.area);
  db::dbdat own = db::get_run_db(*h, a.area, 1);
  EXPECT_FALSE(own.path);
  EXPECT_EQ(own.db, db::get_db(*h, a.area, 1).db);
  db::dbdat other = db::get_run_db(*h, a.area, 2);
  ASSERT_TRUE(other.path);
  EXPECT_EQ(*other.path, a.file("2.db"));
  EXPECT_EQ(other.db->query("SELECT testname FROM tests WHERE id=60001;").size(), 1u);
  EXPECT_EQ(db::get_run_db(*h, a.area, 2).db, other.db);  // kept open
  EXPECT_EQ(db::get_run_db(*h, a.area, 0).db, db::open_main(*h, a.area).db);

  auto l = a.local();
  db::dbdat mine = db::get_run_db(*l, a.area, 1);
  ASSERT_TRUE(mine.path);
  EXPECT_EQ(*mine.path, a.file("1.db"));

  db::close_all(*h, a.area);
  EXPECT_FALSE(other.db->is_open());
}
