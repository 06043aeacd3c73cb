// A scratch run area in a fresh temporary directory, and a look at database
// files with the sqlite3 command.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"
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

  std::string dbdir() const { return (dir / "lt" / ".db").string(); }
  std::string file(const std::string& name) const { return dbdir() + "/" + name; }
  std::string zelvar_db() const { return (dir / "zelvar.db").string(); }
};

// Output of the sqlite3 command on a file (lines joined by "\n").
inline std::string sqlite3_cmd(const std::string& file, const std::string& sql) {
  std::string out =
      zvtest::run_command("sqlite3 " + zvtest::shell_quote(file) + " " + zvtest::shell_quote(sql))
          .out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace dbtest
