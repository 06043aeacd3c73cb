#include "stores/identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/text.hpp"

namespace stores {

std::string login_name() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  return std::to_string(uid);
}

std::string host_name() { return zv::host_name(); }

}  // namespace stores
