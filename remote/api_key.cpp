// Each run area's shared key: the secret that clients send in the form field
// `key` and servers compare before running anything.
#include <map>
#include <mutex>

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "platform/rpc.hpp"
#include "platform/secret_file.hpp"
#include "remote/api.hpp"

namespace api {

namespace {

std::mutex key_mutex;
// Area (by its absolute top path) to its key, or nothing when its file
// was refused.
std::map<std::string, std::optional<std::string>> keys;

std::optional<std::string> load_key(const zelvar::area& area) {
  const std::string dir = db::dbfile_path(std::nullopt, area);
  const std::string path = dir + "/.server-key";
  std::string why;
  // A team's area (a set-group-id directory) shares its key with the group,
  // so that each member's commands reach the servers of the others' runs.
  auto key = zv::secret::load(path, true, why, zv::secret::sharing::dir_group);
  if (!key) debug::print(0, "ERROR: unusable server key file ", path, ": ", why);
  return key;
}

}  // namespace

std::optional<std::string> server_key(const zelvar::area& area) {
  {
    std::lock_guard lock(key_mutex);
    auto it = keys.find(common::area_key(area));
    if (it != keys.end()) return it->second;
  }
  // Read outside the lock: making the database directory may take a while.
  auto key = load_key(area);
  std::lock_guard lock(key_mutex);
  return keys.emplace(common::area_key(area), std::move(key)).first->second;
}

bool keys_equal(std::string_view a, std::string_view b) { return zv::rpc::same_key(a, b); }

void forget_server_keys() {
  std::lock_guard lock(key_mutex);
  keys.clear();
}

}  // namespace api
