#include "launch/cached_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/args.hpp"
#include "common/config_write.hpp"
#include "common/debug.hpp"
#include "common/find_config.hpp"
#include "common/keys.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"

namespace launch {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> option_runname() {
  if (auto r = args::get_arg("-runname")) return r;
  return args::get_arg(":runname");
}

bool name_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves `from` over `to` in one step, so that a reader sees the old file or
// the new one and never a part of either.
void replace(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(from.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + to);
  }
}

// After a failed snapshot: the link must not name an earlier run's
// configuration, or the run's tests would read that one instead of the main
// file. A directory of ours that we may not write is opened for the removal
// and closed again.
void remove_stale_link(const std::string& link) {
  if (!name_exists(link)) return;
  if (::unlink(link.c_str()) != 0 && (errno == EACCES || errno == EPERM)) {
    const std::string dir = fs::path(link).parent_path().string();
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
        ::chmod(dir.c_str(), st.st_mode | S_IWUSR | S_IXUSR) == 0) {
      ::unlink(link.c_str());
      ::chmod(dir.c_str(), st.st_mode & 07777);
    }
  }
  if (name_exists(link))
    debug::print(0, "ERROR: could not remove ", link, ", which names an older snapshot: ",
                 "the run's tests would read that configuration; remove it by hand");
  else
    debug::print(0, "ERROR: removed ", link,
                 ", which named an older snapshot; the run's tests read the main configuration");
}

std::string temp_name(const std::string& path) {
  return path + ".tmp" + std::to_string(::getpid());
}

}  // namespace

void cache_config(const zelvar::area& area) {
  if (!area.configdat || !args::has_arg("-runtests")) return;
  // The set-up's own link tree; ZV_LINKTREE only in a process whose area
  // was set up by its parent.
  std::optional<std::string> linktree =
      area.linktree.empty() ? common::getenv("ZV_LINKTREE") : std::optional(area.linktree);
  std::optional<std::string> target = common::args_get_target();
  std::optional<std::string> runname = option_runname();
  std::string fulldir = debug::concat(linktree, "/", target, "/", runname);
  debug::print_info(0, "Have -runtests with target=", target, ", runname=", runname,
                    ", fulldir=", fulldir);
  // A directory named after a missing target or run name would serve no run.
  if (!linktree || !name_exists(*linktree) || !target || !runname) return;
  // Nor may a name take the directory out of its place in the link tree.
  if (!keys::check_run_path_parts(*target, *runname)) return;

  std::error_code ec;
  // Another process starting the same run may make it at the same moment:
  // what counts is that it is there afterwards.
  if (!name_exists(fulldir)) fs::create_directories(fulldir, ec);
  if (!fs::is_directory(fulldir, ec)) {
    debug::print(0, "ERROR: could not create the run directory ", fulldir,
                 ", message: ", ec.message());
    return;
  }

  std::string snapshot = fulldir + "/.zelvar.cfg." + std::to_string(zv::clock::now_seconds());
  std::string link = fulldir + "/.zelvar.cfg";
  debug::print_info(0, "Caching zelvar.config in ", fulldir, "/.zelvar.cfg");
  try {
    std::string tmp = temp_name(snapshot);
    // The table holds the [env-override] values: the snapshot is the
    // user's alone, as zelvar.sh is. Made so before anything is in it.
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp);
    ::close(fd);
    try {
      configf::write_alist(*area.configdat, tmp);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
    replace(tmp, snapshot);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: could not write the configuration snapshot ", snapshot,
                 ", message: ", e.what());
    remove_stale_link(link);
    return;
  }
  // The link holds the snapshot's path as built; below a relative link tree
  // that path would not resolve from the link's own directory, so there it
  // names the snapshot by its file name.
  std::string content =
      fs::path(*linktree).is_absolute() ? snapshot : fs::path(snapshot).filename().string();
  std::string tmp_link = temp_name(link);
  ::unlink(tmp_link.c_str());
  try {
    if (::symlink(content.c_str(), tmp_link.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot make the link " + tmp_link);
    replace(tmp_link, link);
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: could not point ", link, " at the snapshot ", snapshot,
                 ", message: ", e.what());
    remove_stale_link(link);
  }
}

std::shared_ptr<configf::ConfigInfo> read_cached_config() {
  if (!common::getenv("ZV_CMDINFO")) return nullptr;
  auto linktree = common::getenv("ZV_LINKTREE");
  auto target = common::getenv("ZV_TARGET");
  auto runname = common::getenv("ZV_RUNNAME");
  if (!linktree || !target || !runname) return nullptr;
  // The names come from the environment: none may lead out of the link tree.
  if (!keys::check_run_path_parts(*target, *runname)) return nullptr;
  std::string file = *linktree + "/" + *target + "/" + *runname + "/.zelvar.cfg";
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  auto info = std::make_shared<configf::ConfigInfo>();
  try {
    info->table = configf::read_alist(file);
  } catch (const std::exception& e) {
    debug::print(0, "WARNING: ignoring the unreadable configuration snapshot ", file,
                 ", message: ", e.what());
    return nullptr;
  }
  info->toppath = common::getenv("ZV_RUN_AREA_HOME");
  return info;
}

std::shared_ptr<configf::ConfigInfo> read_zelvar_config() {
  if (auto runname = option_runname()) zv::env::set("ZV_RUNNAME", *runname);
  std::string fname = args::get_arg("-config", "zelvar.config");
  configf::FindReadOptions opts;
  opts.environ_patt = "env-override";
  opts.given_toppath = common::getenv("ZV_RUN_AREA_HOME");
  opts.pathenvvar = "ZV_RUN_AREA_HOME";
  return std::make_shared<configf::ConfigInfo>(configf::find_and_read_config(fname, opts));
}

}  // namespace launch
