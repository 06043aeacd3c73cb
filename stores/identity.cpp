#include "stores/identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "common/state.hpp"
#include "platform/text.hpp"

namespace stores {

namespace {

// The field of the effective user's entry in the user database that `pick`
// takes; the empty text when there is no entry or the field is empty.
template <class Pick>
std::string own_entry(Pick pick) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  const char* value = pick(*found);
  return value ? value : "";
}

}  // namespace

std::string login_name() {
  std::string name = own_entry([](const passwd& p) { return p.pw_name; });
  return name.empty() ? std::to_string(::geteuid()) : name;
}

std::string host_name() { return zv::host_name(); }

std::string home_directory() {
  if (auto h = common::home.get(); h && !h->empty()) return *h;
  std::string dir = own_entry([](const passwd& p) { return p.pw_dir; });
  if (dir.empty())
    throw std::runtime_error("cannot find the home directory of user " +
                             std::to_string(::geteuid()));
  return dir;
}

}  // namespace stores
