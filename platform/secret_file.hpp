// Files that hold a secret of 64 hexadecimal digits (32 random bytes): the
// area's server key, a user's task secret. Such a file is only taken when it
// is a regular file of this user that nobody else may read or write; a new
// one is written whole under a temporary name and linked into place, so a
// reader never sees half of it and two processes making it at once end up
// with one.
//
// A secret kept for a group (`sharing::dir_group`) in a set-group-id
// directory, the way a team shares a run area, is the group's: the file is
// made readable by the directory's group (0640), a file of another user is
// taken when it is of that group and nobody but its owner may write it and
// no other user read it, and a file of this user that is still 0600 is
// opened to the group. Elsewhere such a secret is its owner's only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::secret {

inline constexpr std::size_t digits = 64;

enum class sharing { owner_only, dir_group };

// The secret in the file at path, made in path's directory when there is no
// file yet (and `make` is set). Nothing when it cannot be had; `why` then
// says why (never the content).
std::optional<std::string> load(const std::string& path, bool make, std::string& why,
                                sharing share = sharing::owner_only);

// HMAC-SHA256 of the message under the secret, as 64 hexadecimal digits.
std::string mac(const std::string& secret, std::string_view message);
// Whether two macs are the same, in a time that does not tell where they
// differ.
bool same_mac(std::string_view a, std::string_view b);

}  // namespace zv::secret
