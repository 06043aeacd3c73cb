/*
 * Looks for a named file from the current directory upwards and reads it with the process
 * temporarily inside the directory that holds it. find_config only tests paths;
 * find_and_read_config acts on its result. The starting directory is taken before anything
 * changes, because both the absolute path and the way back depend on it.
 */
#include "common/find_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/environment.hpp"
#include "common/utils.hpp"

namespace configf {

namespace {

using common::file_exists;
std::optional<std::string> current_dir() { return common::current_directory(); }

// Goes back to the directory it was made in, also when the read throws.
class DirRestorer {
 public:
  explicit DirRestorer(std::string dir) : dir_(std::move(dir)) {}
  ~DirRestorer() {
    // A destructor must not throw, so a failed return is only printed and the process stays where
    // it is.
    if (::chdir(dir_.c_str()) != 0) debug::print(0, "ERROR: could not return to directory ", dir_);
  }
  DirRestorer(const DirRestorer&) = delete;
  DirRestorer& operator=(const DirRestorer&) = delete;

 private:
  std::string dir_;
};

}  // namespace

std::optional<FoundConfig> find_config(const std::string& configname,
                                       const std::optional<std::string>& toppath) {
  if (toppath) {
    std::string path = *toppath + "/" + configname;
    if (file_exists(path)) return FoundConfig{*toppath, path, configname};
    return std::nullopt;
  }
  auto cwd = current_dir();
  if (!cwd) return std::nullopt;
  std::vector<std::string> names;
  std::size_t pos = 0;
  // Empty pieces are skipped, so "/a//b/" gives a and b.
  while (pos <= cwd->size()) {
    std::size_t slash = cwd->find('/', pos);
    if (slash == std::string::npos) slash = cwd->size();
    if (slash > pos) names.push_back(cwd->substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (names.empty()) {
    std::string path = "//" + configname;
    if (file_exists(path)) return FoundConfig{"/", path, configname};
    return std::nullopt;
  }
  // The root itself is never a candidate.
  for (std::size_t n = names.size(); n >= 1; --n) {
    // From /a/b this tries /a/b and then /a, so the deepest match wins.
    std::string dir;
    for (std::size_t i = 0; i < n; ++i) dir += "/" + names[i];
    std::string path = dir + "/" + configname;
    if (file_exists(path)) return FoundConfig{dir, path, configname};
  }
  return std::nullopt;
}

ConfigInfo find_and_read_config(const std::string& fname, const FindReadOptions& opts) {
  ConfigInfo info;
  info.filename = fname;
  auto start = current_dir();
  auto found = find_config(fname, opts.given_toppath);
  if (!found) return info;
  // The very file the search found, also when its directory was relative.
  std::string path = found->path;
  // Made absolute because the read happens after the chdir: from /w, "area/x" becomes "/w/area/x",
  // where the relative form would be looked up as /w/area/area/x.
  if (path.front() != '/' && start) path = *start + "/" + path;
  {
    std::optional<DirRestorer> back;
    if (start) back.emplace(*start);
    if (::chdir(found->toppath.c_str()) != 0)
      debug::print(0, "ERROR: could not change to directory ", found->toppath);
    // Set before the read so that commands run by it can see the variable, which stays set
    // afterwards.
    if (opts.pathenvvar)
      common::safe_setenv(zv::Value(*opts.pathenvvar), zv::Value(found->toppath));
    ReadOptions ropts;
    ropts.environ_patt = opts.environ_patt;
    info.table = read_config(path, nullptr, AllowSystem::yes, ropts);
  }
  info.toppath = found->toppath;
  // Keeps the path as found, which may be relative, unlike the one given to the reader.
  info.filepath = found->path;
  return info;
}

}  // namespace configf
