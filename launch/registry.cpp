/*
 * Finds test directories along a search path and loads their configurations. The registry maps
 * names to directories; get_testconfig turns a name into a file through it, and testconfig_trouble
 * resolves the name the same way to explain a failed load. Tables already read are shared
 * process-wide by file, while the latest result for each test name also goes into the area's
 * state.
 */
#include "launch/registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>

#include "common/state.hpp"
#include "common/utils.hpp"
#include "platform/guarded.hpp"

namespace tests {

namespace {

// The last non-empty component of a path.
std::string last_component(const std::string& path) {
  // Trailing slashes are ignored: "/x/tests/a/" gives "a", and a path of slashes alone gives an
  // empty string.
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  std::size_t begin = path.rfind('/', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return path.substr(begin, end + 1 - begin);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Registry get_all(const zelvar::area& area_dat) {
  Registry registry;
  get_valid_tests(registry, get_tests_search_path(area_dat.configdat.get(), area_dat));
  return registry;
}

std::vector<std::string> get_tests_search_path(const configf::ConfigTable* cfgdat,
                                               const zelvar::area& area_dat) {
  std::vector<std::string> paths;
  // A null table leaves just the area's own directory. Values that resolve to nothing are skipped.
  if (cfgdat)
    for (const auto& [key, value] : configf::get_section(*cfgdat, "tests-paths"))
      if (auto dir = value.resolve()) paths.push_back(*dir);
  // Coming last, this directory loses to [tests-paths] when both hold a test of the same name,
  // since the first entry found is kept.
  paths.push_back(area_dat.path + "/tests");
  return paths;
}

Registry& get_valid_tests(Registry& test_registry, const std::vector<std::string>& tests_paths) {
  for (const auto& dir : tests_paths) {
    if (!common::is_directory(dir)) continue;
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      // Besides hidden entries this passes over "." and "..", which readdir also returns.
      if (e->d_name[0] == '.') continue;
      std::string entry = dir + "/" + e->d_name;
      std::string name = last_component(entry);
      if (test_registry.count(name) || !common::file_exists(entry + "/testconfig")) continue;
      test_registry.emplace(name, entry);
    }
  }
  return test_registry;
}

namespace {

// A testconfig file as it was when it was read, and how.
struct ReadFile {
  // The mode is part of the comparison because the same file gives different tables when commands
  // are refused, run or returned as procedures. The inode catches a file replaced by another of
  // equal size and time.
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  ino_t inode = 0;
  configf::AllowSystem allowed = configf::AllowSystem::no;
  bool operator==(const ReadFile&) const = default;
};
// The tables read, by file.
zv::Guarded<std::unordered_map<std::string,
                               std::pair<ReadFile, std::shared_ptr<configf::ConfigTable>>>>
    read_files;

}  // namespace

namespace {

std::string testconfig_file(const std::string& test_name, const Registry& test_registry,
                            const zelvar::area& area_dat) {
  // A name the registry lacks is looked for in the area's own tests directory, so a test can be
  // read without being registered.
  auto it = test_registry.find(test_name);
  const std::string dir =
      it != test_registry.end() ? it->second : area_dat.path + "/tests/" + test_name;
  return dir + "/testconfig";
}

}  // namespace

std::string testconfig_trouble(const std::string& test_name, const Registry& test_registry,
                               const zelvar::area& area_dat) {
  const std::string file = testconfig_file(test_name, test_registry, area_dat);
  struct stat st;
  // A missing file or directory on the way is no trouble and gives the empty string; other
  // failures, such as a directory that may not be searched, are reported.
  if (::stat(file.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? "" : file + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return file + ": not a regular file";
  // Opening the file asks the system itself whether reading is permitted. O_NONBLOCK keeps the
  // call from waiting should the path have become a pipe since the stat.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return file + ": " + std::strerror(errno);
  ::close(fd);
  return "";
}

std::shared_ptr<configf::ConfigTable> get_testconfig(const std::string& test_name,
                                                     const Registry& test_registry,
                                                     configf::AllowSystem system_allowed,
                                                     const zelvar::area& area_dat) {
  const std::string file = testconfig_file(test_name, test_registry, area_dat);
  std::shared_ptr<configf::ConfigTable> config;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), R_OK) == 0) {
    // A file read before and not changed since (same time and size) is not
    // read again: a run's later passes take the tables of its first.
    const ReadFile seen{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(st.st_size), st.st_ino, system_allowed};
    // The file's stamp is taken before the read, so a change made during the read shows as a
    // difference at the next call. A hit returns the same shared table, not a copy. The lock is
    // not held while a file is read, so two threads may read it at once, and the later store
    // stays.
    config = read_files.with([&](auto& t) -> std::shared_ptr<configf::ConfigTable> {
      const auto it = t.find(file);
      return it != t.end() && it->second.first == seen ? it->second.second : nullptr;
    });
    if (!config) {
      configf::ReadOptions opts;
      if (system_allowed != configf::AllowSystem::no) opts.environ_patt = "pre-launch-env-vars";
      try {
        config = configf::read_config(file, nullptr, system_allowed, opts);
      } catch (const std::system_error&) {
        // Unreadable after all: the test has no configuration.
      }
      // A table whose reading exports variables is read each time, so that
      // each read exports them again.
      if (config && (system_allowed == configf::AllowSystem::no ||
                     configf::get_section(*config, "pre-launch-env-vars").empty()))
        read_files.with([&](auto& t) { t[file] = {seen, config}; });
    }
  }
  // Null is stored as well, so a test whose file has gone does not keep its earlier table in the
  // area's state.
  common::area_state(area_dat)->testconfigs.with([&](auto& table) { table[test_name] = config; });
  return config;
}

}  // namespace tests
