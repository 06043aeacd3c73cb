#include "dashboard/panels/run_files.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <tuple>

#include "common/debug.hpp"
#include "dashboard/panels/dashboard_state.hpp"
#include "db/files.hpp"

namespace dashboard {

namespace {

// What identifies a state of a file: its times and size.
using file_state = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

std::optional<file_state> state_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_state{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

std::map<std::string, std::optional<file_state>>& unreadable() {
  static std::map<std::string, std::optional<file_state>> files;
  return files;
}

}  // namespace

bool run_file_unreadable(int run_id) {
  const std::string path = db::dbfile_path(run_id, area_dat);
  const auto it = unreadable().find(path);
  if (it == unreadable().end()) return false;
  if (it->second == state_of(path)) return true;
  // Changed (mended, replaced or removed): it is tried again, through a new
  // handle. The kept one would still read a file replaced since, or keep
  // the empty schema it read from a file emptied since.
  unreadable().erase(it);
  if (dbstruct_local) db::close_run_db(*dbstruct_local, area_dat, run_id);
  return false;
}

void note_unreadable_run_file(int run_id, const std::exception& failure) {
  const std::string path = db::dbfile_path(run_id, area_dat);
  const auto now = state_of(path);
  const auto [it, fresh] = unreadable().try_emplace(path, now);
  if (!fresh && it->second == now) return;
  it->second = now;
  debug::print(0, "ERROR: cannot read the file of run ", run_id, " (", path,
               "), shown as unreadable: ", failure.what());
}

void forget_unreadable_run_files() { unreadable().clear(); }

}  // namespace dashboard
