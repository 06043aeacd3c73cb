// A run area with a [disks] directory and a link tree, and tests whose run
// directory is a link in the link tree to a work area on the disk, holding a
// sub-directory, a log and the test's data database.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_area.hpp"
#include "testing/support.hpp"

namespace runstest {

namespace fs = std::filesystem;

struct RemoveArea : RunArea {
  fs::path disk = a.dir / "disk";
  struct Made {
    std::int64_t id = 0;
    std::string wa;    // the work area on the disk
    std::string link;  // the run directory: a link in the link tree
  };

  RemoveArea() {
    a.area.configdat->ensure_section("disks");
    a.area.configdat->set("disks", "disk0", disk.string());
    fs::create_directories(disk);
  }

  std::string q(const std::string& sql, int run = -1) const {
    return dbtest::sqlite3_cmd(db::dbfile_path(run < 0 ? run_id : run, a.area), sql);
  }

  // The test's testconfig with the given [triggers] lines.
  void triggers(const std::string& name, const std::string& lines) const {
    zvtest::write_file(a.area.path + "/tests/" + name + "/testconfig", "[triggers]\n" + lines);
  }

  // Sets the test's run directory as the launcher records it.
  void set_rundir(const std::string& name, const std::string& item, const std::string& dir,
                  int run = -1) {
    const int r = run < 0 ? run_id : run;
    rmt::general_call(sym("test-set-rundir-shortdir"), r, a.area, {dir, dir, name, item});
  }

  Made make(const std::string& name, const std::string& item = "",
            const std::string& state = "COMPLETED", const std::string& status = "PASS",
            const std::string& runname = "r1", int run = -1) {
    Made m;
    const std::string rel = runname + "/" + name + (item.empty() ? "" : "/" + item);
    m.wa = (disk / "1" / "x" / rel).string();
    m.link = (a.dir / "lt" / "1" / "x" / rel).string();
    fs::create_directories(m.wa + "/sub/deeper");
    zvtest::write_file(m.wa + "/sub/deeper/f", "f\n");
    zvtest::write_file(m.wa + "/log.txt", "log\n");
    zvtest::write_file(m.wa + "/testdat.db", "");
    // An item's work area lies in its test's, reached through the test's link.
    if (!fs::exists(m.link)) {
      fs::create_directories(fs::path(m.link).parent_path());
      fs::create_directory_symlink(m.wa, m.link);
    }
    m.id = add(name, item, state, status, item.empty() ? "n/a" : "uname", run);
    set_rundir(name, item, m.link, run);
    return m;
  }

  // Adds step and data rows for the test, straight into the run's file.
  void steps_and_data(std::int64_t id, int n = 2, int run = -1) const {
    for (int i = 0; i < n; ++i) {
      const std::string s = std::to_string(i);
      q("INSERT INTO test_steps (test_id,stepname,state,status,event_time,comment) VALUES (" +
            std::to_string(id) + ",'step" + s + "','end','0'," + s + ",'c" + s + "');",
        run);
      q("INSERT INTO test_data (test_id,category,variable,value,expected,tol,units,comment) "
        "VALUES (" +
            std::to_string(id) + ",'cat','var" + s + "'," + s + ",1,0.5,'s','d" + s + "');",
        run);
    }
  }
  int count_rows(const std::string& table, std::int64_t id, int run = -1) const {
    return std::stoi(
        q("SELECT count(*) FROM " + table + " WHERE test_id=" + std::to_string(id) + ";", run));
  }
  // The rows that the run database does not hold as deleted (a removed
  // test's steps and data keep their rows with status DELETED until the old
  // deleted records are purged).
  int live_rows(const std::string& table, std::int64_t id, int run = -1) const {
    return std::stoi(q("SELECT count(*) FROM " + table + " WHERE test_id=" + std::to_string(id) +
                           " AND status!='DELETED';",
                       run));
  }
  std::string state_status(std::int64_t id, int run = -1) const {
    return q("SELECT state||'/'||status FROM tests WHERE id=" + std::to_string(id) + ";", run);
  }
  db::test row(std::int64_t id, int run = -1) const {
    return db::test::from_value(
        rmt::get_test_info_by_id(Value(run < 0 ? run_id : run), Value(id), a.area));
  }
};

// The keys of the TRIGGERED lines, in order.
inline std::vector<std::string> triggered(const DebugLines& log) {
  std::vector<std::string> keys;
  for (const auto& l : log.lines) {
    const std::string pre = "INFO: (0) TRIGGERED on ";
    if (l.rfind(pre, 0) == 0) keys.push_back(l.substr(pre.size(), l.find(',') - pre.size()));
  }
  return keys;
}

// Whether anything, a dangling link included, stands at p.
inline bool present(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace runstest
