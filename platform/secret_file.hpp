// Files that hold a secret of 64 hexadecimal digits (32 random bytes): the
// area's server key, a user's task secret. Such a file is only taken when it
// is a regular file of this user that nobody else may read or write; a new
// one is written whole under a temporary name and linked into place, so a
// reader never sees half of it and two processes making it at once end up
// with one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::secret {

inline constexpr std::size_t digits = 64;

// The secret in the file at path, made in path's directory when there is no
// file yet (and `make` is set). Nothing when it cannot be had; `why` then
// says why (never the content).
std::optional<std::string> load(const std::string& path, bool make, std::string& why);

// HMAC-SHA256 of the message under the secret, as 64 hexadecimal digits.
std::string mac(const std::string& secret, std::string_view message);
// Whether two macs are the same, in a time that does not tell where they
// differ.
bool same_mac(std::string_view a, std::string_view b);

}  // namespace zv::secret
