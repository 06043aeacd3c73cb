#include "launch/setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/utils.hpp"
#include "launch/cached_config.hpp"
#include "platform/env.hpp"

namespace launch {

namespace {

namespace fs = std::filesystem;

}  // namespace

std::string setup_for_run(zelvar::area& area, bool force) {
  if (!force && area.configdat) return area.path;

  std::shared_ptr<configf::ConfigInfo> cfg;
  try {
    cfg = read_cached_config();
    if (!cfg) cfg = read_zelvar_config();
  } catch (const std::exception& e) {
    // A configuration file that is there but cannot be read (an include
    // naming a directory, say) ends the set-up like its other failures.
    debug::fatal("ERROR: could not read the configuration of the run area: ", e.what());
  }
  area.configinfo = cfg;
  area.configdat = cfg->table;
  area.path = cfg->toppath.value_or(std::string());
  if (!area.path.empty() && area.path.front() != '/') {
    std::error_code ec;
    fs::path absolute = fs::absolute(area.path, ec);
    if (!ec) area.path = absolute.lexically_normal().string();
    if (area.path.size() > 1 && area.path.back() == '/') area.path.pop_back();
  }
  const configf::ConfigTable* table = area.configdat.get();

  std::string transport = configf::lookup(table, "server", "transport").value_or("http");
  if (transport != "http" && transport != "rpc" && transport != "nmsg") {
    // A set-up that stops must not look like success to the calling script.
    debug::fatal("ERROR: Unrecognised transport ", transport);
  }
  area.transport = transport;

  std::optional<std::string> linktree = configf::lookup(table, "setup", "linktree");
  if (!linktree) {
    // Outside a run area the missing linktree only follows from that.
    if (!cfg->toppath) {
      std::error_code ec;
      debug::print(0, "ERROR: no zelvar.config found in ", fs::current_path(ec).string(),
                   " or above");
    }
    debug::fatal("ERROR: linktree not defined in [setup] section of zelvar.config");
  }
  // Directories made on the way count as made when they are there afterwards,
  // whoever made them: several first runs of an area may start at once.
  struct stat st;
  if (::lstat(linktree->c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(*linktree, ec);
    if (!common::is_directory(*linktree)) {
      debug::print(0, "ERROR: Something went wrong when trying to create linktree dir at ",
                   *linktree);
      debug::fatal(" message: ", ec.message());
    }
  }

  std::string dbdir = *linktree + "/.db";
  if (!common::is_directory(dbdir) && ::mkdir(dbdir.c_str(), 0777) != 0 &&
      !common::is_directory(dbdir)) {
    int err = errno;
    debug::print(0, "ERROR: failed to create the ", dbdir, " area for your database files");
    debug::print(0, " message: ", std::strerror(err));
  }

  // Kept absolute, so that it names the same directory from any child's
  // working directory.
  std::error_code abs_ec;
  fs::path absolute = fs::absolute(*linktree, abs_ec);
  area.linktree = abs_ec ? *linktree : absolute.lexically_normal().string();
  if (area.linktree.size() > 1 && area.linktree.back() == '/') area.linktree.pop_back();
  zv::env::set("ZV_LINKTREE", area.linktree);

  if (area.path.empty() || !common::is_directory(area.path)) {
    debug::fatal("ERROR: failed to find the top path to your Zelvar area.");
  }
  zv::env::set("ZV_RUN_AREA_HOME", area.path);
  return area.path;
}

}  // namespace launch
