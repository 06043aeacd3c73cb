// A scratch run area in a fresh temporary directory, and a look at database
// files with the sqlite3 command.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/config_table.hpp"
#include "common/state.hpp"
#include "common/zelvar.hpp"
#include "db/files.hpp"
#include "db/records.hpp"
#include "db/state.hpp"
#include "testing/support.hpp"

namespace dbtest {

struct ScratchArea {
  zvtest::TempDir tmp;
  std::filesystem::path dir = tmp.path;
  zelvar::area area;

  explicit ScratchArea(const std::vector<std::string>& keys = {"release", "platform"}) {
    area.path = dir.string();
    area.configdat = std::make_shared<configf::ConfigTable>();
    area.configdat->set("setup", "linktree", (dir / "lt").string());
    if (!keys.empty()) area.configdat->ensure_section("fields");
    for (const auto& k : keys) area.configdat->set("fields", k, "TEXT");
  }

  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;

  std::string dbdir() const { return (dir / "lt" / ".db").string(); }
  std::string file(const std::string& name) const { return dbdir() + "/" + name; }
  std::string zelvar_db() const { return (dir / "zelvar.db").string(); }
};

// A scratch area with the keys SYSTEM and RELEASE whose files are made
// through a local handle set.
struct KeyArea : ScratchArea {
  explicit KeyArea(const std::vector<std::string>& keys = {"SYSTEM", "RELEASE"})
      : ScratchArea(keys) {}
  // A local handle set with main.db open.
  std::shared_ptr<db::dbstruct> local() {
    auto h = db::make_dbstruct(std::nullopt, true);
    db::open_main(*h, area);
    return h;
  }
  std::string main_db() const { return file("main.db"); }
};

// Sets the run this process serves (common::run_id) for the scope.
struct ServingRun {
  std::optional<int> saved = common::run_id.get();
  explicit ServingRun(std::optional<int> id) { common::run_id.set(id); }
  ~ServingRun() { common::run_id.set(saved); }
  ServingRun(const ServingRun&) = delete;
  ServingRun& operator=(const ServingRun&) = delete;
};

// Output of the sqlite3 command on a file (lines joined by "\n").
inline std::string sqlite3_cmd(const std::string& file, const std::string& sql) {
  std::string out =
      zvtest::sqlite3(file, sql).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace dbtest
